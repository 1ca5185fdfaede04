#pragma once

#include <QtCore/QElapsedTimer>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtWidgets/QWidget>

#include <functional>
#include <optional>
#include <vector>

class QEvent;

// One language on every screen: while the program runs, every widget it
// paints is drawn once more into a device that keeps only the texts, and a
// text of the language the user did not choose is a finding. Texts that
// come from outside the program are not its own and pass: what the user
// typed (as journey::type records it), an agent's reply (the thread's
// messages are not read, only its activity lines) and the few known texts
// of the cloud and the system listed in language_guard.cpp with their
// reasons.
namespace journey {

enum class Language { chinese, english };

// Remembers a text the user typed or a name the user chose (a dropped or
// picked file), for the rest of the test.
void rememberUserText(const QString &text);
void forgetUserTexts();

// Whether a shown line is a text of the program in the other language.
bool isOtherLanguage(const QString &line, Language language);

// The lines a widget draws itself (not its children), as the user reads
// them: the texts of one baseline joined.
QStringList drawnLines(QWidget *widget);

// The other language's texts a widget and its visible children show, each
// as "object path: text".
QStringList textsOfTheOtherLanguage(QWidget *within, Language language);

// Watches every paint of the program's widgets while it lives and keeps
// what it found.
class LanguageGuard : public QObject {
public:
    // The language of the program's interface, asked at each check; none
    // while the program is not running.
    explicit LanguageGuard(std::function<std::optional<Language>()> language);
    ~LanguageGuard() override;

    const QStringList &findings() const { return m_findings; }
    // Lets a test that planted a text take its finding back.
    void forget(const QString &finding) { m_findings.removeAll(finding); }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void checkPainted();
    void check(QWidget *widget, Language language);

    // How long the screens have to follow a change of language.
    static constexpr int kSettleMilliseconds = 300;

    std::function<std::optional<Language>()> m_language;
    std::optional<Language> m_lastLanguage;
    QElapsedTimer m_settling;
    std::vector<QPointer<QWidget>> m_deferred;
    bool m_deferredQueued = false;
    std::vector<QPointer<QWidget>> m_painted;
    QSet<QWidget *> m_queued;
    bool m_checkQueued = false;
    bool m_rendering = false;
    QStringList m_findings;
};

} // namespace journey
