#pragma once

#include "core/broadcast.h"
#include "screens/composer/tovira_composer_view.h"
#include "screens/thread/thread_view.h"

#include <QtCore/QHash>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtWidgets/QWidget>

#include <functional>
#include <memory>

class Clock;
class ComposerInlineError;
class DesktopEditingBanner;
class MessageProvider;
class QVBoxLayout;
class ActiveThreadPane;
class ThreadView;
class ToviraCentreColumn;
class ToviraCentreState;
class ToviraComposerState;
class ToviraLocalizationsContext;
class ToviraShellScreenState;

// The main screen's centre as it follows the selection: for the selected
// session a centre column (start canvas or thread, thinking indicator,
// approval panel) over that session's chat state, made again when the
// selection moves, and below it the editing banner, the inline error line
// and the one composer, which stay. How a thread is made is the caller's (it
// needs the program's services), the column only places it.
class ShellCentreColumn final : public QWidget {
    Q_OBJECT

public:
    // Makes the session's thread pane: the thread over its error line.
    using ThreadFactory = std::function<ActiveThreadPane *(MessageProvider &provider, QWidget *parent)>;

    // The clock drives the thinking indicator; it and the rest must outlive
    // the column.
    ShellCentreColumn(QWidget *parent, ToviraShellScreenState &shell, ToviraComposerState &composer,
                      const ToviraLocalizationsContext &l10n, Clock &clock, ThreadFactory makeThread,
                      ToviraComposerView::Joins composerJoins);
    ~ShellCentreColumn() override;

    ThreadView *thread() const;
    // The selected session's column (none only while being replaced).
    ToviraCentreColumn *centre() const;
    ToviraComposerView *composer() const { return m_composer; }
    DesktopEditingBanner *editingBanner() const { return m_banner; }
    ComposerInlineError *inlineError() const { return m_error; }
    // The thread shows the newest message of the session at once.
    void followLatest(const QString &sessionId);

private:
    void followSelection();
    void placeCentre(MessageProvider *provider);
    void refreshEditing();
    void refreshInlineError();
    void refreshNotes();

    ToviraShellScreenState &m_shell;
    ToviraComposerState &m_state;
    const ToviraLocalizationsContext &m_l10n;
    Clock &m_clock;
    ThreadFactory m_makeThread;
    QVBoxLayout *m_layout = nullptr;
    QPointer<ActiveThreadPane> m_pane;
    // The state goes with its column (its child).
    QPointer<ToviraCentreColumn> m_centre;
    QString m_threadSession;
    // The session the placed thread shows, and where the reader was in the
    // threads of the sessions shown before: a session shown again opens
    // where its reader left it.
    QString m_paneSession;
    QHash<QString, ThreadReadingPlace> m_readingPlaces;
    QWidget *m_notes = nullptr;
    DesktopEditingBanner *m_banner = nullptr;
    ComposerInlineError *m_error = nullptr;
    ToviraComposerView *m_composer = nullptr;
    BroadcastSubscription m_working;
};
