/*
 * Plays the kernels and the cloud behind the AI settings page from fields a test sets and
 * inspects. Asynchronous calls first pass through the shared call log, which records them, may
 * hold them at a gate and may throw; their effects on the fake's state come after that, so a
 * failed call changes nothing beyond the log unless it has a second step. Kernel status changes go
 * through publish(), which updates the field and tells the listeners.
 */
#include "support/fake_ai_settings_services.h"

#include "core/errors.h"

// Matches the bare name or the name before a colon: "codex.refreshAccount" also counts
// "codex.refreshAccount:force", but "codex.read" does not count "codex.readApiKey".
int AiSettingsCallLog::count(const QString &name) const
{
    int total = 0;
    for (const QString &call : calls) {
        if (call == name || call.startsWith(name + QLatin1Char(':')))
            ++total;
    }
    return total;
}

// The call is recorded before it waits, so a test can see that it has arrived while it is still
// held. Gates and failures are looked up by name without the argument, and stay set for later
// calls until the test removes them.
QCoro::Task<void> AiSettingsCallLog::enter(QString name, QString argument)
{
    calls.append(argument.isEmpty() ? name : name + QLatin1Char(':') + argument);
    if (gates.contains(name)) {
        // A local copy, since the test may change the map while this call is suspended.
        const Completer<void> gate = gates.value(name);
        co_await gate;
    }
    // Looked up after the gate, so a test can decide the outcome while the call is held. A name
    // without an entry gives a null pointer and passes.
    if (const std::exception_ptr failure = failures.value(name))
        std::rethrow_exception(failure);
}

FakeAiSettingsKernel::FakeAiSettingsKernel(QString name, AiSettingsCallLog &log)
    : m_name(std::move(name))
    , m_log(log)
{
}

void FakeAiSettingsKernel::publish(const KernelAccountStatus &next)
{
    // Set before the broadcast, so a listener that asks accountStatus() gets the new value.
    status = next;
    m_statuses.publish(next);
}

QCoro::Task<KernelAccountStatus> FakeAiSettingsKernel::read(QString call)
{
    // The answer is what the kernel held when asked: an event that arrives
    // while the read is held makes it stale.
    const KernelAccountStatus answer = readAnswer.value_or(status);
    co_await m_log.enter(m_name + QLatin1Char('.') + call);
    // Looks at readAnswer again after the wait: one set while the call was held is published,
    // though the caller still gets the answer taken at the start. An unchanged status is not
    // announced.
    if (readAnswer && *readAnswer != status)
        publish(*readAnswer);
    co_return KernelAccountStatus(answer);
}

QCoro::Task<KernelAccountStatus> FakeAiSettingsKernel::initializeAccount()
{
    return read(QStringLiteral("initializeAccount"));
}

QCoro::Task<KernelAccountStatus> FakeAiSettingsKernel::refreshAccount(bool force)
{
    // The suffix is part of the name given to the log, so a forced refresh has its own gate and
    // failure key, "codex.refreshAccount:force" for the Codex kernel; one set for
    // "codex.refreshAccount" does not affect it.
    return read(force ? QStringLiteral("refreshAccount:force") : QStringLiteral("refreshAccount"));
}

QCoro::Task<KernelAccountStatus> FakeAiSettingsKernel::retryAccount()
{
    return read(QStringLiteral("retryAccount"));
}

QCoro::Task<KernelLoginChallenge> FakeAiSettingsKernel::startLogin()
{
    co_await m_log.enter(m_name + QStringLiteral(".startLogin"));
    // The new status is published before the caller receives the challenge.
    if (afterLogin)
        publish(*afterLogin);
    co_return KernelLoginChallenge(challenge);
}

QCoro::Task<void> FakeAiSettingsKernel::logout()
{
    co_await m_log.enter(m_name + QStringLiteral(".logout"));
    storedKey.clear();
    publish(aiSettingsSignedOut());
}

void FakeAiSettingsKernel::reportAccountError(const std::exception_ptr &error)
{
    // Not a coroutine, so it appends to the log directly, and gates and failures do not apply.
    m_log.calls.append(m_name + QStringLiteral(".reportAccountError:") + errorMessage(error));
    publish(KernelAccountStatus{KernelAccountState::error, {}, {}, {}, errorMessage(error)});
}

QCoro::Task<QList<KernelModelOption>> FakeAiSettingsKernel::listModels()
{
    co_await m_log.enter(m_name + QStringLiteral(".listModels"));
    co_return QList<KernelModelOption>(catalog);
}

QCoro::Task<QString> FakeAiSettingsKernel::readApiKey()
{
    co_await m_log.enter(m_name + QStringLiteral(".readApiKey"));
    co_return QString(storedKey);
}

QCoro::Task<void> FakeAiSettingsKernel::storeApiKey(QString key)
{
    // The key becomes the log argument; an empty key is recorded as the bare name. Storing
    // publishes no status, unlike saveApiKey(), which goes on to a read.
    co_await m_log.enter(m_name + QStringLiteral(".storeApiKey"), key);
    storedKey = key;
}

QCoro::Task<KernelAccountStatus> FakeAiSettingsKernel::saveApiKey(QString key)
{
    co_await m_log.enter(m_name + QStringLiteral(".saveApiKey"), key);
    storedKey = key;
    // Leaves a second log entry, as a forced refresh would, with its own gate and failure. When
    // that one fails the key is already stored.
    co_return co_await read(QStringLiteral("refreshAccount:force"));
}

QCoro::Task<QString> FakeAiSettingsKernel::readBaseUrl()
{
    co_await m_log.enter(m_name + QStringLiteral(".readBaseUrl"));
    co_return QString(storedBaseUrl);
}

QCoro::Task<void> FakeAiSettingsKernel::saveBaseUrl(QString url)
{
    co_await m_log.enter(m_name + QStringLiteral(".saveBaseUrl"), url);
    // The log keeps the URL as it was passed, while the stored one loses its surrounding spaces.
    storedBaseUrl = url.trimmed();
}

FakeAiSettingsServices::FakeAiSettingsServices() = default;
FakeAiSettingsServices::~FakeAiSettingsServices() = default;

QList<FakeAiSettingsServices::Publish> FakeAiSettingsServices::publishesOf(AiKernel kernel) const
{
    QList<Publish> found;
    for (const Publish &each : publishes) {
        if (each.kernel == kernel)
            found.append(each);
    }
    return found;
}

AiSettingsKernel &FakeAiSettingsServices::kernel(AiKernel kernel)
{
    switch (kernel) {
    case AiKernel::codex:
        // The replacement is borrowed, so the test must keep it alive as long as the page may use
        // it.
        return codexKernel ? *codexKernel : static_cast<AiSettingsKernel &>(codex);
    case AiKernel::devin:
        return devin;
    case AiKernel::claudeCode:
        return claude;
    default:
        return antigravity;
    }
}

QCoro::Task<QStringList> FakeAiSettingsServices::getToviraModels()
{
    co_await log.enter(QStringLiteral("getToviraModels"));
    // Copied after the gate, so a list changed while the call is held is the one returned, unlike
    // a kernel's status read.
    co_return QStringList(toviraModels);
}

QCoro::Task<AccountAgentDefaultState> FakeAiSettingsServices::getAccountAgentDefault()
{
    co_await log.enter(QStringLiteral("getAccountAgentDefault"));
    co_return AccountAgentDefaultState(agentDefault);
}

QCoro::Task<AccountAgentDefaultState> FakeAiSettingsServices::updateAccountAgentDefault(
    AiKernel kernel, QString modelSource, QString modelId, QString reasoningEffort, std::optional<qint64> revision)
{
    co_await log.enter(QStringLiteral("updateAccountAgentDefault"), modelId + QLatin1Char('/') + reasoningEffort);
    updates.append(Update{kernel, modelSource, modelId, reasoningEffort, revision});
    agentDefault.kernel = kernel;
    agentDefault.modelSource = modelSource;
    agentDefault.modelId = modelId;
    agentDefault.reasoningEffort = reasoningEffort;
    // Counts on from the caller's revision, not the stored one: 4 gives 5, and none gives 1.
    agentDefault.revision = revision.value_or(0) + 1;
    co_return AccountAgentDefaultState(agentDefault);
}

QCoro::Task<void> FakeAiSettingsServices::upsertWorkerKernelCatalog(QString workerId, AiKernel kernel,
                                                                    QString authState,
                                                                    QList<KernelModelOption> models)
{
    // Only the kernel's wire name goes into the log; the worker, the state and the models are kept
    // in publishes.
    co_await log.enter(QStringLiteral("upsertWorkerKernelCatalog"), AiKernelLabel::wireName(kernel));
    publishes.append(Publish{workerId, kernel, authState, models});
}

QCoro::Task<void> FakeAiSettingsServices::checkRuntimeNow()
{
    co_await log.enter(QStringLiteral("checkRuntimeNow"));
}

bool FakeAiSettingsServices::openUrl(const QUrl &url)
{
    // Recorded even when the launcher is set to fail.
    openedUrls.append(url);
    return launcherWorks;
}

KernelAccountStatus aiSettingsSignedIn(const char *email)
{
    return KernelAccountStatus{KernelAccountState::signedIn, QStringLiteral("chatgpt"), QString::fromUtf8(email),
                               QStringLiteral("plus"), {}};
}

KernelAccountStatus aiSettingsSignedOut()
{
    return KernelAccountStatus{KernelAccountState::signedOut, {}, {}, {}, {}};
}

KernelModelOption aiSettingsOption(const char *id, QStringList efforts, bool isDefault)
{
    KernelModelOption option;
    option.id = QString::fromUtf8(id);
    option.displayName = option.id;
    option.supportedReasoningEfforts = efforts;
    // The first effort is the default: low and high give low, and an empty list gives an empty
    // default.
    option.defaultReasoningEffort = efforts.isEmpty() ? QString() : efforts.constFirst();
    option.isDefault = isDefault;
    return option;
}
