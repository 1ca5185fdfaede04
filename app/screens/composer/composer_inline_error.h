#pragma once

#include <QtWidgets/QFrame>

#include <functional>

class QLabel;
class ToviraLocalizationsContext;

// The one error line above the composer, in the error colour, with a close
// button. Hidden while the text is blank.
class ComposerInlineError final : public QFrame {
    Q_OBJECT

public:
    static constexpr int kMaxWidth = 820;

    // `onDismiss` clears the error where it is kept; it is required.
    ComposerInlineError(QWidget *parent, const ToviraLocalizationsContext &l10n, std::function<void()> onDismiss);

    // The text as translated for the screen.
    void setText(const QString &text);
    QString text() const;

private:
    const std::function<void()> m_onDismiss;
    QLabel *m_label = nullptr;
};
