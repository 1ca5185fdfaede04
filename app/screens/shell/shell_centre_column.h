#pragma once

#include "core/broadcast.h"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <functional>
#include <memory>

class ComposerInlineError;
class DesktopEditingBanner;
class MessageProvider;
class QVBoxLayout;
class ThreadView;
class ToviraComposerState;
class ToviraComposerView;
class ToviraLocalizationsContext;
class ToviraShellScreenState;

// A plain centre column of the main screen: the selected session's thread
// above the composer, with the editing banner and the inline error line
// between them. The thread follows the selection; how a thread is made is
// the caller's (it needs the program's services), the column only places
// it.
class ShellCentreColumn final : public QWidget {
    Q_OBJECT

public:
    using ThreadFactory = std::function<ThreadView *(MessageProvider &provider, QWidget *parent)>;

    ShellCentreColumn(QWidget *parent, ToviraShellScreenState &shell, ToviraComposerState &composer,
                      const ToviraLocalizationsContext &l10n, ThreadFactory makeThread);
    ~ShellCentreColumn() override;

    ThreadView *thread() const;
    ToviraComposerView *composer() const { return m_composer; }
    DesktopEditingBanner *editingBanner() const { return m_banner; }
    ComposerInlineError *inlineError() const { return m_error; }
    // The thread shows the newest message of the session at once.
    void followLatest(const QString &sessionId);

private:
    void followSelection();
    void refreshEditing();
    void refreshInlineError();

    ToviraShellScreenState &m_shell;
    ToviraComposerState &m_state;
    const ToviraLocalizationsContext &m_l10n;
    ThreadFactory m_makeThread;
    QVBoxLayout *m_layout = nullptr;
    QPointer<ThreadView> m_thread;
    QWidget *m_placeholder = nullptr;
    QString m_threadSession;
    DesktopEditingBanner *m_banner = nullptr;
    ComposerInlineError *m_error = nullptr;
    ToviraComposerView *m_composer = nullptr;
    BroadcastSubscription m_working;
};
