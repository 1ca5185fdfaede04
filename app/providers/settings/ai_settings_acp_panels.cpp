/*
 * Runs the Devin, Claude Code and Antigravity panels of the AI settings page: refreshes, sign-in
 * and sign-out, keys, and model and effort choices. Each panel has a busy flag that keeps its
 * refreshes and account actions from overlapping; Devin queues a refresh that meets the flag,
 * while the other two drop it. A refresh reads the account, then the model list and the stored
 * preferences, then sets the page state and publishes the catalog. The page can be disposed or
 * destroyed during a co_await, so a QPointer and m_disposed are tested before its state is
 * changed.
 */
#include "providers/settings/ai_settings_screen_state.h"

#include "core/errors.h"
#include "providers/settings/ai_settings_services.h"
#include "providers/settings/settings_values.h"
#include "services/settings/model_preferences_service.h"

#include <QtCore/QPointer>

namespace {

bool acpPanelCatalogHas(const QList<KernelModelOption> &catalog, const QString &id)
{
    for (const KernelModelOption &option : catalog) {
        if (option.id == id)
            return true;
    }
    return false;
}

} // namespace

// ---- Devin ----

void AISettingsScreenState::queueDevinRefresh(bool refreshAccount)
{
    m_devinPending.queue(refreshAccount);
}

void AISettingsScreenState::drainDevinRefresh()
{
    // While the panel is busy the request stays queued; the running action comes back here through
    // afterDevinAction when it ends.
    if (m_disposed || m_devinBusy)
        return;
    if (const std::optional<bool> reread = m_devinPending.take())
        startDetached(refreshDevin(*reread));
}

QCoro::Task<void> AISettingsScreenState::afterDevinAction()
{
    // The flag must fall first: drainDevinRefresh and loginDevin both return at once while it is
    // set.
    m_devinBusy = false;
    Q_EMIT changed();
    drainDevinRefresh();
    if (m_devinAutoLoginDue) {
        // Cleared before the login, because loginDevin ends in this method too and would otherwise
        // start another login.
        m_devinAutoLoginDue = false;
        co_await loginDevin();
    }
}

QCoro::Task<void> AISettingsScreenState::refreshDevin(bool refreshAccount)
{
    // A refresh that meets a running action is queued, not lost, with its wish to reread the
    // account.
    if (m_devinBusy) {
        queueDevinRefresh(refreshAccount);
        co_return;
    }
    if (m_disposed)
        co_return;
    QPointer self(this);
    // A shared reference of its own, so the preference service outlives the page for as long as
    // this coroutine needs it.
    std::shared_ptr<ModelPreferencesService> preferences = m_preferences;
    AiSettingsKernel &devin = m_services.kernel(AiKernel::devin);
    m_devinBusy = true;
    Q_EMIT changed();
    try {
        KernelAccountStatus status;
        if (refreshAccount)
            status = co_await devin.refreshAccount(true);
        else
            status = co_await devin.initializeAccount();
        if (!self)
            co_return;
        // Taken after the account read, so status events raised by that read do not count as a
        // change. Only those that arrive while the models are listed make the result stale.
        const quint64 accountGeneration = m_devinAccountGeneration;
        QList<KernelModelOption> catalog;
        if (status.state == KernelAccountState::signedIn) {
            try {
                catalog = co_await devin.listModels();
            } catch (const std::exception &) {
                // A failed listing is treated as an empty one: the signed-in state is still shown,
                // and the stored options are not overwritten.
                catalog.clear();
            }
            if (!self)
                co_return;
            if (!catalog.isEmpty())
                preferences->saveDevinModelOptions(catalog);
        }
        QString model = preferences->readSelectedDevinModel();
        // A stored model that the fresh catalog no longer offers is replaced by the catalog's
        // default, and the replacement is saved. With an empty catalog there is nothing to judge
        // by, so the stored choice stays.
        if (!catalog.isEmpty() && !acpPanelCatalogHas(catalog, model)) {
            model = defaultModelOf(catalog);
            preferences->saveSelectedDevinModel(model);
        }
        // Effort is stored per model, so it is read after the model is settled.
        const QString effort = preferences->readDevinReasoningEffort(model);
        const QList<ModelRef> refs = preferences->readVisibleModelRefs();
        // Either sign is enough: a status event during the listing, or a current status that
        // differs from the one read. The result is then discarded and a full reread queued, which
        // afterDevinAction starts.
        const bool stale = accountGeneration != m_devinAccountGeneration || devin.accountStatus() != status;
        if (!m_disposed && stale) {
            queueDevinRefresh(true);
        } else if (!m_disposed) {
            m_devinAccount = status;
            m_devinCatalog = catalog;
            m_devinModel = model;
            m_devinEffort = effort;
            m_visibleDevin = visibleIds(ModelSource::devin, refs);
            // One automatic login for each signed-out spell; handleDevinStatus resets the flag on
            // sign-in. It is only marked as due here, because loginDevin would return while this
            // refresh still holds the busy flag.
            if (status.state == KernelAccountState::signedOut && !m_devinAutoLoginTried) {
                m_devinAutoLoginTried = true;
                m_devinAutoLoginDue = true;
            }
            Q_EMIT changed();
            co_await publishCatalog(AiKernel::devin, status.state == KernelAccountState::signedIn, catalog);
            if (!self)
                co_return;
        }
    } catch (const std::exception &) {
        if (!self)
            co_return;
        setStatus(settingsFailureText(std::current_exception()), false);
    }
    // Reached after success and failure alike. It stands outside the handler because co_await is
    // not allowed inside a catch block.
    co_await afterDevinAction();
}

QCoro::Task<void> AISettingsScreenState::loginDevin()
{
    // Unlike a refresh, a login asked for while busy is dropped.
    if (m_devinBusy)
        co_return;
    QPointer self(this);
    AiSettingsKernel &devin = m_services.kernel(AiKernel::devin);
    m_devinBusy = true;
    Q_EMIT changed();
    try {
        co_await devin.startLogin();
    } catch (const std::exception &) {
        if (!self)
            co_return;
        // The failure goes to the kernel's account status rather than to the page's status line.
        devin.reportAccountError(std::current_exception());
    }
    if (!self)
        co_return;
    co_await afterDevinAction();
}

QCoro::Task<void> AISettingsScreenState::saveDevinApiKey()
{
    const QString key = devinKeyField.trimmed();
    // Checked before the busy flag is taken, so an empty field leaves the panel free.
    if (key.isEmpty()) {
        setStatus(QStringLiteral("请输入 Devin API Key"), false);
        co_return;
    }
    if (m_devinBusy)
        co_return;
    QPointer self(this);
    AiSettingsKernel &devin = m_services.kernel(AiKernel::devin);
    m_devinBusy = true;
    Q_EMIT changed();
    try {
        co_await devin.storeApiKey(key);
        if (!self)
            co_return;
        if (!m_disposed) {
            // Set as soon as the key is stored and before the login is tried: if the login fails,
            // the key still counts as stored and the failure text replaces this message.
            m_devinKeyStored = true;
            setStatus(QStringLiteral("API Key 已保存，正在登录"), true);
        }
        // An account that is already signed in keeps its session; the new key starts no second
        // login.
        if (devin.accountStatus().state != KernelAccountState::signedIn)
            co_await devin.startLogin();
    } catch (const std::exception &) {
        if (!self)
            co_return;
        setStatus(settingsFailureText(std::current_exception()), false);
    }
    if (!self)
        co_return;
    co_await afterDevinAction();
}

QCoro::Task<void> AISettingsScreenState::clearDevinApiKey()
{
    if (m_devinBusy)
        co_return;
    QPointer self(this);
    m_devinBusy = true;
    Q_EMIT changed();
    try {
        co_await m_services.kernel(AiKernel::devin).storeApiKey(QString());
        if (!self)
            co_return;
        // The typed text goes even when the page has been disposed; only the flag and the message
        // depend on that.
        devinKeyField.clear();
        if (!m_disposed) {
            m_devinKeyStored = false;
            setStatus(QStringLiteral("API Key 已清除"), true);
        }
    } catch (const std::exception &) {
        if (!self)
            co_return;
        setStatus(settingsFailureText(std::current_exception()), false);
    }
    co_await afterDevinAction();
}

QCoro::Task<void> AISettingsScreenState::logoutDevin()
{
    if (m_devinBusy)
        co_return;
    QPointer self(this);
    m_devinBusy = true;
    Q_EMIT changed();
    try {
        co_await m_services.kernel(AiKernel::devin).logout();
        if (!self)
            co_return;
        if (!m_disposed)
            m_devinKeyStored = false;
        // Inside the same try as the sign-out, so a failed publish is also printed and not shown.
        co_await publishCatalog(AiKernel::devin, false, {});
    } catch (const std::exception &) {
        // Not shown: the account row still offers the sign-out.
        printFailure(QStringLiteral("Devin sign-out failed: "), std::current_exception());
    }
    // The handler above does not test the page, so this test covers both ways out of the try.
    if (!self)
        co_return;
    co_await afterDevinAction();
}

QCoro::Task<void> AISettingsScreenState::selectDevinModel(QString id)
{
    id = id.trimmed();
    if (id.isEmpty())
        co_return;
    m_preferences->saveSelectedDevinModel(id);
    m_devinModel = id;
    // Each model remembers its own effort, so a change of model brings back the one last stored
    // for it.
    m_devinEffort = m_preferences->readDevinReasoningEffort(id);
    Q_EMIT changed();
}

QCoro::Task<void> AISettingsScreenState::selectDevinEffort(QString effort)
{
    effort = effort.trimmed();
    // Without a model there is nothing to store the effort under.
    if (effort.isEmpty() || m_devinModel.isEmpty())
        co_return;
    m_preferences->saveDevinReasoningEffort(m_devinModel, effort);
    m_devinEffort = effort;
    Q_EMIT changed();
}

// ---- Claude Code ----

QCoro::Task<bool> AISettingsScreenState::runPanelAction(bool AISettingsScreenState::*busy, KernelAction action)
{
    // The result tells whether the action ran to its end with the page still there, not whether it
    // succeeded: an action that throws shows its text and still gives true. False means that the
    // panel was busy or the page has gone. The flag comes as a member pointer so that Claude and
    // Antigravity can share this code.
    if (this->*busy)
        co_return false;
    QPointer self(this);
    this->*busy = true;
    Q_EMIT changed();
    // The action is a parameter and so lives in this coroutine's frame until it has finished. An
    // exception from a coroutine is held in its task and comes out at the co_await below, inside
    // the try.
    QCoro::Task<void> running = action();
    try {
        co_await std::move(running);
    } catch (const std::exception &) {
        if (!self)
            co_return false;
        setStatus(settingsFailureText(std::current_exception()), false);
    }
    if (!self)
        co_return false;
    this->*busy = false;
    Q_EMIT changed();
    co_return true;
}

QCoro::Task<void> AISettingsScreenState::runClaudeAction(KernelAction action, bool refreshAfter, bool reread)
{
    QPointer self(this);
    QCoro::Task<bool> running = runPanelAction(&AISettingsScreenState::m_claudeBusy, std::move(action));
    const bool ran = co_await std::move(running);
    // Runs after runPanelAction has dropped the busy flag; refreshClaude would return at once
    // otherwise. A failed action is refreshed too, so the panel shows where the account really
    // stands.
    if (self && ran && refreshAfter)
        co_await refreshClaude(reread);
}

QCoro::Task<void> AISettingsScreenState::refreshClaude(bool refreshAccount)
{
    // A call that meets a running action is dropped, not queued as for Devin.
    if (m_claudeBusy || m_disposed)
        co_return;
    QPointer self(this);
    std::shared_ptr<ModelPreferencesService> preferences = m_preferences;
    AiSettingsKernel &claude = m_services.kernel(AiKernel::claudeCode);
    m_claudeBusy = true;
    Q_EMIT changed();
    try {
        const KernelAccountStatus status = co_await claude.refreshAccount(refreshAccount);
        if (!self)
            co_return;
        QList<KernelModelOption> catalog;
        if (status.state == KernelAccountState::signedIn) {
            try {
                catalog = co_await claude.listModels();
            } catch (const std::exception &) {
                // As for Devin, a failed listing shows an empty catalog and leaves the stored
                // options alone.
                catalog.clear();
            }
            if (!self)
                co_return;
            if (!catalog.isEmpty())
                preferences->saveClaudeModelOptions(catalog);
        }
        // The stored model is taken as it is, even when the fresh catalog does not list it.
        const QString model = preferences->readSelectedClaudeModel();
        const QString effort = preferences->readClaudeReasoningEffort(model);
        const QList<ModelRef> refs = preferences->readVisibleModelRefs();
        if (!m_disposed) {
            m_claudeAccount = status;
            m_claudeCatalog = catalog;
            m_claudeModel = model;
            m_claudeEffort = effort;
            m_visibleClaude = visibleIds(ModelSource::claude, refs);
            Q_EMIT changed();
            co_await publishCatalog(AiKernel::claudeCode, status.state == KernelAccountState::signedIn, catalog);
            if (!self)
                co_return;
        }
    } catch (const std::exception &) {
        if (!self)
            co_return;
        setStatus(settingsFailureText(std::current_exception()), false);
    }
    // Also cleared after a failure, or every later action of this panel would be refused.
    m_claudeBusy = false;
    Q_EMIT changed();
}

QCoro::Task<void> AISettingsScreenState::loginClaudeConsole()
{
    QPointer self(this);
    // The lambda is not a coroutine itself; it returns the step's task. The step holds its own
    // copy of the QPointer, through which it tests the page after each wait.
    KernelAction action = [this, self]() -> QCoro::Task<void> {
        return claudeLoginStep(self, m_services.kernel(AiKernel::claudeCode));
    };
    // No refresh follows: starting the login does not finish it, and handleClaudeStatus refreshes
    // once the account becomes signed in.
    co_await runClaudeAction(action, false, false);
}

QCoro::Task<void> AISettingsScreenState::logoutClaude()
{
    QPointer self(this);
    KernelAction action = [this, self]() -> QCoro::Task<void> {
        return claudeLogoutStep(self, m_services.kernel(AiKernel::claudeCode));
    };
    co_await runClaudeAction(action, false, false);
}

QCoro::Task<void> AISettingsScreenState::saveClaudeApiKey()
{
    if (m_claudeBusy)
        co_return;
    QPointer self(this);
    AiSettingsKernel &claude = m_services.kernel(AiKernel::claudeCode);
    QString key = claudeKeyField.trimmed();
    // An empty field with a key already stored means keeping that key, which lets the user change
    // just the base URL. A key that cannot be read counts as none and leads to the prompt below.
    if (key.isEmpty() && m_claudeKeyStored) {
        try {
            key = (co_await claude.readApiKey()).trimmed();
        } catch (const std::exception &) {
            key.clear();
        }
        if (!self)
            co_return;
    }
    if (key.isEmpty()) {
        setStatus(QStringLiteral("请输入你自己的 Anthropic API Key"), false);
        co_return;
    }
    // Copied now, so edits made while the save runs do not change what is saved.
    const QString baseUrl = claudeBaseUrlField;
    KernelAction action = [this, self, key, baseUrl]() -> QCoro::Task<void> {
        return claudeSaveStep(self, m_services.kernel(AiKernel::claudeCode), key, baseUrl);
    };
    // The refresh runs with its account flag off here, whereas clearing the key below passes it
    // on.
    co_await runClaudeAction(action, true, false);
}

QCoro::Task<void> AISettingsScreenState::clearClaudeApiKey()
{
    QPointer self(this);
    KernelAction action = [this, self]() -> QCoro::Task<void> {
        return claudeClearStep(self, m_services.kernel(AiKernel::claudeCode));
    };
    co_await runClaudeAction(action, true, true);
}

QCoro::Task<void> AISettingsScreenState::claudeLoginStep(QPointer<AISettingsScreenState> self,
                                                         AiSettingsKernel &claude)
{
    const KernelLoginChallenge challenge = co_await claude.startLogin();
    if (!self)
        co_return;
    // The address is shown when the kernel gives one; otherwise the text says that the sign-in has
    // been opened.
    if (!challenge.authUrl.isEmpty())
        self->setStatus(SettingsText(QStringLiteral("请在浏览器中完成授权：{url}"), {{QStringLiteral("url"), challenge.authUrl}}),
                        true);
    else
        self->setStatus(QStringLiteral("已打开 Anthropic Console 登录，请在浏览器中完成授权"), true);
}

QCoro::Task<void> AISettingsScreenState::claudeLogoutStep(QPointer<AISettingsScreenState> self,
                                                          AiSettingsKernel &claude)
{
    co_await claude.logout();
    if (!self || self->m_disposed)
        co_return;
    self->m_claudeKeyStored = false;
    // Emptied here rather than by a refresh, since logoutClaude asks for none.
    self->m_claudeCatalog.clear();
    Q_EMIT self->changed();
    co_await self->publishCatalog(AiKernel::claudeCode, false, {});
}

QCoro::Task<void> AISettingsScreenState::claudeSaveStep(QPointer<AISettingsScreenState> self,
                                                        AiSettingsKernel &claude, QString key, QString baseUrl)
{
    // The base URL goes first. If saving it fails, the key is not saved and the typed key stays in
    // its field for another try.
    co_await claude.saveBaseUrl(baseUrl);
    if (!self)
        co_return;
    co_await claude.saveApiKey(key);
    if (!self)
        co_return;
    // Comes before the disposed test, so the typed key does not stay in memory with a closed page.
    self->claudeKeyField.clear();
    if (self->m_disposed)
        co_return;
    self->m_claudeKeyStored = true;
    self->setStatus(QStringLiteral("Claude 连接已保存，API Key 只保存在本机安全存储"), true);
}

QCoro::Task<void> AISettingsScreenState::claudeClearStep(QPointer<AISettingsScreenState> self,
                                                         AiSettingsKernel &claude)
{
    co_await claude.saveApiKey(QString());
    if (!self || self->m_disposed)
        co_return;
    self->m_claudeKeyStored = false;
    self->setStatus(QStringLiteral("API Key 已清除"), true);
}

QCoro::Task<void> AISettingsScreenState::selectClaudeModel(QString id)
{
    id = id.trimmed();
    if (id.isEmpty())
        co_return;
    // Stored first, then shown; nothing here suspends, so no page test is needed.
    m_preferences->saveSelectedClaudeModel(id);
    m_claudeModel = id;
    m_claudeEffort = m_preferences->readClaudeReasoningEffort(id);
    Q_EMIT changed();
}

QCoro::Task<void> AISettingsScreenState::selectClaudeEffort(QString effort)
{
    effort = effort.trimmed();
    if (effort.isEmpty() || m_claudeModel.isEmpty())
        co_return;
    m_preferences->saveClaudeReasoningEffort(m_claudeModel, effort);
    m_claudeEffort = effort;
    Q_EMIT changed();
}

// ---- Antigravity ----

QCoro::Task<void> AISettingsScreenState::runAntigravityAction(KernelAction action)
{
    QPointer self(this);
    QCoro::Task<bool> running = runPanelAction(&AISettingsScreenState::m_antigravityBusy, std::move(action));
    const bool ran = co_await std::move(running);
    // Every finished action is followed by a refresh, failed ones included, and the busy flag is
    // already down by then.
    if (self && ran)
        co_await refreshAntigravity();
}

QCoro::Task<void> AISettingsScreenState::refreshAntigravity()
{
    if (m_antigravityBusy || m_disposed)
        co_return;
    QPointer self(this);
    std::shared_ptr<ModelPreferencesService> preferences = m_preferences;
    AiSettingsKernel &antigravity = m_services.kernel(AiKernel::antigravity);
    m_antigravityBusy = true;
    Q_EMIT changed();
    try {
        KernelAccountStatus status = co_await antigravity.retryAccount();
        if (!self)
            co_return;
        QList<KernelModelOption> catalog;
        if (status.state == KernelAccountState::signedIn) {
            // Noted in a flag because the handler reports the error to the kernel, which can
            // change the account status. That status is read again below, so the page shows and
            // publishes the state after the failure and not the one from before it.
            bool listed = true;
            try {
                catalog = co_await antigravity.listModels();
            } catch (const std::exception &) {
                listed = false;
                antigravity.reportAccountError(std::current_exception());
            }
            if (!self)
                co_return;
            if (!listed) {
                catalog.clear();
                status = antigravity.accountStatus();
            } else if (!catalog.isEmpty()) {
                preferences->saveAntigravityModelOptions(catalog);
            }
        }
        const QList<ModelRef> refs = preferences->readVisibleModelRefs();
        if (!m_disposed) {
            m_antigravityAccount = status;
            m_antigravityCatalog = catalog;
            m_visibleAntigravity = visibleIds(ModelSource::antigravity, refs);
            Q_EMIT changed();
            co_await publishCatalog(AiKernel::antigravity, status.state == KernelAccountState::signedIn, catalog);
            if (!self)
                co_return;
        }
    } catch (const std::exception &) {
        if (!self)
            co_return;
        setStatus(settingsFailureText(std::current_exception()), false);
    }
    m_antigravityBusy = false;
    Q_EMIT changed();
}

QCoro::Task<void> AISettingsScreenState::loginAntigravity()
{
    QPointer self(this);
    KernelAction action = [this, self]() -> QCoro::Task<void> {
        return antigravityLoginStep(self, m_services.kernel(AiKernel::antigravity));
    };
    co_await runAntigravityAction(action);
}

QCoro::Task<void> AISettingsScreenState::logoutAntigravity()
{
    AiSettingsKernel *antigravity = &m_services.kernel(AiKernel::antigravity);
    // Captures the kernel and not the page: the sign-out needs nothing from the page, and the
    // refresh afterwards makes its own test.
    KernelAction action = [antigravity]() -> QCoro::Task<void> { return antigravity->logout(); };
    co_await runAntigravityAction(action);
}

QCoro::Task<void> AISettingsScreenState::antigravityLoginStep(QPointer<AISettingsScreenState> self,
                                                              AiSettingsKernel &antigravity)
{
    const KernelLoginChallenge challenge = co_await antigravity.startLogin();
    if (!self)
        co_return;
    // Success here means only that the sign-in has begun; a later status event brings the
    // signed-in state.
    if (!challenge.authUrl.isEmpty())
        self->setStatus(SettingsText(QStringLiteral("请在浏览器中完成授权：{url}"), {{QStringLiteral("url"), challenge.authUrl}}),
                        true);
    else
        self->setStatus(QStringLiteral("已打开 Google 登录，请在浏览器中完成授权"), true);
}
