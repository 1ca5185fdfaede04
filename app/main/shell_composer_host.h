#pragma once

#include "core/broadcast.h"
#include "core/lifetime.h"
#include "providers/composer/composer_model_selection.h"
#include "services/voice/voice_call.h"

#include <QtCore/QObject>

#include <qcoro/qcorotask.h>
#include <QtCore/QPointer>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class AccountContext;
struct FileDrop;
class AppContext;
class ToviraComposerState;
class ToviraLocalizationsContext;
class ToviraShellScreenState;
class QWidget;

// The composer of the signed-in account in the running program: its state
// over the account's drafts, uploads, suggestion sources, model lists and
// profiles, kept in step with the main screen's selection, kernels and
// timers. Made and disposed with the main screen's state.
class ShellComposerHost : public QObject {
    Q_OBJECT

public:
    // The contexts, the screen state, the texts and the window's drops must
    // outlive this; the window is the file picker's parent and carries the
    // voice call page, whose calls come from the factory.
    ShellComposerHost(AppContext &context, AccountContext &account, ToviraShellScreenState &shell, QWidget *window,
                      const ToviraLocalizationsContext &l10n, VoiceCallFactory voiceCalls,
                      Broadcast<FileDrop> &fileDrops);
    ~ShellComposerHost() override;

    ToviraComposerState &state() { return *m_state; }
    // The thread of the session follows its newest message at once.
    void setFollowLatest(std::function<void(const QString &sessionId)> follow) { m_followLatest = std::move(follow); }
    void dispose();
    // The model menu's "登录 Devin".
    void startDevinLogin();
    // The selected session's profile over the remembered choice.
    QCoro::Task<void> reloadSelectedProfile();

private:
    class Parts;
    void followSelection();
    void followKernel(int kernel);
    // Starts the platform's server for the selected session before its
    // turn, when the composer's model runs there; else ends one started so
    // for another session.
    void startPlatformServerAhead();
    // The drafts of the listed sessions, for the sidebar's marks.
    void loadListedDrafts();
    void initializeModels();
    // The reply rules "@" offers in the selected session, asked for again.
    void loadSelectedReplyRules();
    // The composer's way to a session: the selected one, or one made now.
    QCoro::Task<QString> ensureComposerSession();

    AppContext &m_context;
    ToviraShellScreenState &m_shell;
    std::unique_ptr<Parts> m_parts;
    std::unique_ptr<ToviraComposerState> m_state;
    std::function<void(const QString &)> m_followLatest = [](const QString &) {};
    QString m_selected;
    QStringList m_draftsListed;
    // While the composer has a session made with none selected before: the
    // text typed on the start canvas belongs to that session.
    bool m_carryStartCanvasText = false;
    // The model choice the composer showed when it asked for that session.
    std::optional<ComposerModelSelection> m_carriedSelection;
    std::vector<BroadcastSubscription> m_subscriptions;
    bool m_disposed = false;
    Lifetime m_lifetime;
};
