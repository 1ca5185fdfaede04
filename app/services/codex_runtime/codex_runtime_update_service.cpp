/*
 * Keeps the Codex runtime up to date: it looks for a newer official release, installs it beside
 * the current one and switches to it while the kernel is idle, going back when a trial run fails.
 * The start restores the saved state and arms the timers; a check then leads through download and
 * staging to the activation, or into a timed retry. The snapshot, the pending manifest and the
 * state file carry the progress between these steps, the file also across restarts. The longer
 * coroutines hold a lifetime token, since the service may be destroyed while they wait.
 */
#include "services/codex_runtime/codex_runtime_update_service.h"

#include "agent_kernel/codex/codex_kernel_manager.h"
#include "core/atomic_file.h"
#include "core/error_type_name.h"
#include "core/errors.h"
#include "core/secure_random.h"
#include "core/worker_thread.h"
#include "models/semantic_version.h"
#include "services/cloud/api_request_exception.h"
#include "services/cloud/client_package_metadata.h"
#include "services/cloud/client_update_signal_bus.h"
#include "services/cloud/device_registry_service.h"
#include "services/codex_runtime/codex_model_options_sink.h"
#include "services/codex_runtime/codex_runtime_archive.h"
#include "services/codex_runtime/official_codex_runtime_source.h"
#include "services/desktop/runtime_paths.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"
#include "services/diagnostics/detached_task.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace codex_runtime_update {
namespace {

// Marks a manifest made from the official package. Such a manifest is restored without the release
// key and is not reported to the cloud.
const QString kOfficialSource = QStringLiteral("openai_npm");

// The phases in which a release is already chosen and is being installed or switched to. They make
// sense only together with a manifest, and while one of them is restored the start must not delete
// unused versions.
bool isActivationPhase(CodexRuntimeUpdatePhase phase)
{
    return phase == CodexRuntimeUpdatePhase::preparing || phase == CodexRuntimeUpdatePhase::waitingForIdle
        || phase == CodexRuntimeUpdatePhase::activating;
}

bool looksLikeOfficialIntegrity(const QString &text)
{
    // Accepts "sha512-" followed by base64 text with at most two "=" at the end. \A and \z tie the
    // pattern to the whole text, so even a trailing line break fails. The length of the digest is
    // not tested.
    static const QRegularExpression pattern(QStringLiteral("\\Asha512-[A-Za-z0-9+/]+={0,2}\\z"));
    return pattern.match(text).hasMatch();
}

// Whole minutes from -60 to 60, uniform, from the secure random source.
int secureJitterMinutes()
{
    constexpr quint32 kValues = 121;
    // The largest multiple of 121 that fits: values above it would favour
    // the low results.
    constexpr quint32 kAccepted = quint32(0xFFFFFFFFu / kValues) * kValues;
    for (;;) {
        const QByteArray bytes = secureRandomBytes(4);
        quint32 value = 0;
        for (const char byte : bytes)
            value = (value << 8) | quint8(byte);
        // A value of 0 gives -60, 120 gives 60 and 121 gives -60 again. kAccepted is 4294967237,
        // so only the 59 highest values are drawn anew and the loop nearly always ends in its
        // first round.
        if (value < kAccepted)
            return int(value % kValues) - 60;
    }
}

Json text(const QString &value)
{
    return json::fromString(value);
}

} // namespace
} // namespace codex_runtime_update

namespace cru = codex_runtime_update;
using namespace std::chrono_literals;

// The state file as read: its object, or an empty one when neither the file
// nor its backup serves.
struct CodexRuntimeUpdateService::SavedState {
    Json object = Json::object();

    QString textOf(std::string_view key) const { return json::textForm(object, key); }
    qint64 retryAttempt() const
    {
        // A missing count reads as 0, which stands for the first delay of the retry schedule.
        const Json *value = json::member(object, "retry_attempt");
        return value ? jsonInt(*value) : 0;
    }
    QString identityKey() const { return textOf("identity_key"); }
    QString officialIntegrity() const { return textOf("official_integrity"); }
};

// The diagnostic log is dereferenced here and must not be null. The initializers read m_options
// because options has been moved from, so m_options has to be declared before m_log and m_clock.
CodexRuntimeUpdateService::CodexRuntimeUpdateService(CodexRuntimeUpdateOptions options)
    : m_options(std::move(options))
    , m_log(*m_options.diagnosticLog)
    , m_clock(m_options.clock ? *m_options.clock : Clock::system())
{
    // Both functions may be left out of the options; filling them in here lets the later code call
    // them without a test.
    if (!m_options.applicationVersion)
        m_options.applicationVersion = [] { return ClientPackageMetadata::current().version; };
    if (!m_options.dailyJitterMinutes)
        m_options.dailyJitterMinutes = &cru::secureJitterMinutes;
}

CodexRuntimeUpdateService::~CodexRuntimeUpdateService()
{
    // Timer and signal callbacks capture this, so they are cancelled before the members go.
    // Coroutines that are still waiting learn of the end from their lifetime tokens.
    dispose();
}

std::unique_ptr<CodexRuntimeUpdateService> CodexRuntimeUpdateService::create(ApiService &api,
                                                                             DeviceRegistryService &devices,
                                                                             CodexKernelManager &manager,
                                                                             CodexModelOptionsSink &modelOptions,
                                                                             AgentDiagnosticLogService &diagnosticLog,
                                                                             Clock &clock, QString runtimeRoot)
{
    // The options and the report function keep plain pointers and references to the arguments, so
    // all of these objects must outlive the service. An empty runtimeRoot selects the
    // application's usual root.
    CodexRuntimeUpdateOptions options;
    options.source = std::make_unique<OfficialCodexRuntimeSource>(OfficialCodexSourceSettings{}, nullptr, &clock);
    options.installations = std::make_unique<StoreCodexRuntimeInstallations>(
        CodexRuntimeStore(runtimeRoot.isEmpty() ? RuntimePaths::codexRuntimeRoot() : runtimeRoot,
                          CodexRuntimeLayout::host(), clock));
    options.kernel = std::make_unique<ManagerCodexRuntimeKernelGate>(manager);
    options.modelOptions = &modelOptions;
    options.diagnosticLog = &diagnosticLog;
    options.clock = &clock;
    options.applicationFolder = RuntimePaths::appDir();
    options.signals = &CodexRuntimeUpdateSignalBus::signals();
    ApiService *client = &api;
    DeviceRegistryService *registry = &devices;
    options.report = [client, registry](api_routes::CodexRuntimeUpdateReport report) -> QCoro::Task<void> {
        // Read when a report is sent, not when the service is built, so a device id that is
        // assigned later is still the one reported.
        report.deviceId = registry->deviceId();
        return api_routes::reportCodexRuntimeUpdate(*client, std::move(report));
    };
    return std::make_unique<CodexRuntimeUpdateService>(std::move(options));
}

void CodexRuntimeUpdateService::record(const QString &event, const Json &fields, const QString &level)
{
    m_log.record(QString::fromLatin1(kComponent), event, fields, {.level = level});
}

void CodexRuntimeUpdateService::recordFailure(const QString &event, const Json &fields,
                                              const std::exception_ptr &failure)
{
    // Works on a copy: finishActivation passes the same fields to several records, and an earlier
    // error must not turn up in a later one.
    Json withType = fields;
    withType["error_type"] = cru::text(failureTypeName(failure));
    withType["error"] = cru::text(errorMessage(failure));
    record(event, withType, QStringLiteral("warning"));
}

// With notify false the snapshot is stored without telling the listeners, for a state that is only
// meant to be saved. After dispose the snapshot can still change, but nothing is published.
void CodexRuntimeUpdateService::setSnapshot(const CodexRuntimeUpdateSnapshot &snapshot, bool notify)
{
    m_snapshot = snapshot;
    if (notify && !m_disposed)
        m_changes.publish(m_snapshot);
}

void CodexRuntimeUpdateService::readApplicationVersion()
{
    // Asked for once and then kept. This must have run before runCheckPhases dereferences
    // m_applicationVersion.
    if (!m_applicationVersion)
        m_applicationVersion = m_options.applicationVersion().trimmed();
}

void CodexRuntimeUpdateService::dispose()
{
    if (m_disposed)
        return;
    // Set before the cancellations, so that whatever they set off already finds the service
    // disposed. The early return above lets the destructor call dispose a second time.
    m_disposed = true;
    m_firstCheckTimer.cancel();
    m_dailyTimer.cancel();
    m_retryTimer.cancel();
    m_idlePollTimer.cancel();
    m_signalSubscription.cancel();
    if (m_options.source)
        m_options.source->close();
    m_changes.close();
}

// --- State file -------------------------------------------------------------

CodexRuntimeUpdateService::SavedState CodexRuntimeUpdateService::readSavedState() const
{
    SavedState saved;
    // Content counts as a state only when it is an object whose "schema" is the number 1. Anything
    // else makes the reader turn to the backup.
    const auto accept = [](const QByteArray &content) {
        const auto value = json::parse(content);
        const Json *schema = value && value->is_object() ? json::member(*value, "schema") : nullptr;
        return schema && schema->is_number() && json::asInteger(*schema) == 1;
    };
    // accept has already parsed this very content, so the result can be dereferenced without
    // another test.
    if (const auto content = atomic_file::readWithBackup(m_options.installations->updateStateFile(), accept))
        saved.object = *json::parse(*content);
    return saved;
}

// Saves m_snapshot and m_pending as they stand, so callers set both first. Without an argument the
// retry count is carried over from the file and survives a mere change of phase; a number replaces
// it. A call with 0 starts the count over, and enterRetryWait passes the raised count after a
// failure.
void CodexRuntimeUpdateService::writeState(std::optional<qint64> retryAttempt)
{
    const QString path = m_options.installations->updateStateFile();
    const SavedState saved = readSavedState();
    const bool official = m_pending && m_pending->source == cru::kOfficialSource;
    Json state = Json::object();
    state["schema"] = 1;
    state["phase"] = cru::text(codexRuntimeUpdatePhaseName(m_snapshot.phase));
    state["current_version"] = cru::text(m_snapshot.currentVersion);
    state["target_version"] = cru::text(m_snapshot.targetVersion);
    state["identity_key"] = cru::text(m_pending ? m_pending->identityKey() : QString());
    state["envelope_json"] = cru::text(m_pending ? m_pending->envelopeText : QString());
    state["official_integrity"] = cru::text(official ? m_pending->upstreamIntegrity : m_officialIntegrity);
    state["received_bytes"] = m_snapshot.receivedBytes;
    state["total_bytes"] = m_snapshot.totalBytes;
    state["retry_attempt"] = retryAttempt.value_or(saved.retryAttempt());
    state["next_retry_at"] = cru::text(m_snapshot.nextRetryAt ? m_snapshot.nextRetryAt->toUtc().toIso8601() : QString());
    state["error_code"] = cru::text(m_snapshot.errorCode);
    state["updated_at"] = cru::text(m_clock.nowUtc().toIso8601());
    // The ".bak" carries the previous state through the swap, and the reader
    // falls back to it, so no instant is without a readable state.
    atomic_file::writeWithBackup(path, json::dump(state), path + QStringLiteral(".tmp"));
}

// Rebuilds m_pending and m_snapshot from the state file. If the saved parts do not fit together,
// both are cleared and m_resetPending is set, upon which runStart writes a fresh state over the
// file.
void CodexRuntimeUpdateService::restoreState()
{
    const SavedState saved = readSavedState();
    const QString envelope = saved.textOf("envelope_json");
    std::optional<CodexRuntimeManifest> manifest;
    bool envelopeInvalid = false;
    if (!envelope.isEmpty()) {
        try {
            const auto decoded = json::parse(envelope);
            // The source named inside the envelope chooses the reader: an official package is
            // restored from its own text, while any other envelope has to verify against the
            // release key.
            if (decoded && decoded->is_object() && json::string(*decoded, "source") == cru::kOfficialSource)
                manifest = CodexRuntimeManifest::restoreOfficialPackage(envelope, m_options.layout);
            else
                manifest = CodexRuntimeManifest::parseAndVerify(envelope, m_options.releaseKey, m_options.layout);
        } catch (const AppError &) {
            // A saved envelope that no longer reads resets the state below.
            envelopeInvalid = true;
        }
    }

    // An unknown or missing phase name counts as idle.
    const CodexRuntimeUpdatePhase phase =
        codexRuntimeUpdatePhaseNamed(saved.textOf("phase")).value_or(CodexRuntimeUpdatePhase::idle);
    const std::optional<DateTime> nextRetry = DateTime::parse(saved.textOf("next_retry_at"));
    const QString target = saved.textOf("target_version");
    const QString identity = saved.identityKey();
    QString integrity = saved.officialIntegrity();
    // An integrity is kept only in the right form and beside a valid target version, because only
    // the two together name a release. Once cleared, it no longer excuses a retry wait without a
    // manifest below.
    if (!matchesVersionPattern(target) || !cru::looksLikeOfficialIntegrity(integrity))
        integrity.clear();

    // An activation cannot go on without its manifest. A retry wait can, if the integrity is
    // known, because the failure may have come before the manifest was ready. For example, a wait
    // for 1.2.3 with its integrity but no envelope is restored, while the same wait without the
    // integrity is reset.
    const bool needsManifest = cru::isActivationPhase(phase)
        || (phase == CodexRuntimeUpdatePhase::retryWait && (!target.isEmpty() || !identity.isEmpty())
            && integrity.isEmpty());
    // An empty saved field is not held against the manifest; only a different value is.
    const bool disagrees = manifest
        && ((!identity.isEmpty() && identity != manifest->identityKey())
            || (!target.isEmpty() && target != manifest->version));
    if (envelopeInvalid || (needsManifest && !manifest) || disagrees) {
        m_pending.reset();
        m_snapshot = CodexRuntimeUpdateSnapshot{};
        m_resetPending = true;
        return;
    }

    m_pending = manifest;
    m_officialIntegrity = integrity;
    CodexRuntimeUpdateSnapshot restored;
    // A check or download does not outlive its process, so both come back as idle and the first
    // check starts over.
    restored.phase = phase == CodexRuntimeUpdatePhase::downloading || phase == CodexRuntimeUpdatePhase::checking
        ? CodexRuntimeUpdatePhase::idle
        : phase;
    restored.currentVersion = saved.textOf("current_version");
    restored.targetVersion = target;
    restored.receivedBytes = json::member(saved.object, "received_bytes") ? jsonInt(*json::member(saved.object, "received_bytes")) : 0;
    restored.totalBytes = json::member(saved.object, "total_bytes") ? jsonInt(*json::member(saved.object, "total_bytes")) : 0;
    if (nextRetry)
        restored.nextRetryAt = nextRetry->toLocal();
    restored.errorCode = saved.textOf("error_code");
    m_snapshot = restored;
}

// --- Start ------------------------------------------------------------------

QCoro::Task<void> CodexRuntimeUpdateService::start()
{
    // m_started is set only near the end of runStart, so a start that failed can be called again.
    if (m_disposed || m_started)
        co_return;
    std::function<QCoro::Task<void>()> run = [this] { return runStart(); };
    co_await m_startFlight.run(run);
}

QCoro::Task<void> CodexRuntimeUpdateService::runStart()
{
    const LifetimeToken alive = m_lifetime.token();
    record(QStringLiteral("startup_started"), Json::object());
    try {
        // The store comes first because it repairs the version pointers and removes what
        // interrupted installations left, and currentVersion below depends on those pointers.
        co_await m_options.installations->initialize();
        if (!alive)
            co_return;
        readApplicationVersion();
        restoreState();
        const CodexRuntimeUpdatePhase restoredPhase = m_snapshot.phase;

        const QString current = co_await m_options.installations->currentVersion(m_options.applicationFolder);
        if (!alive)
            co_return;
        // While an activation is open the clean-up has to wait: it would delete the installed
        // version that is still to be switched to. A file system error only postpones the
        // clean-up, and the start goes on.
        if (!current.isEmpty() && !cru::isActivationPhase(restoredPhase)) {
            try {
                co_await m_options.installations->retainOnlySelected(m_options.applicationFolder);
            } catch (const FileSystemError &) {
                recordFailure(QStringLiteral("runtime_retention_deferred"), Json::object(), std::current_exception());
            }
            if (!alive)
                co_return;
        }
        CodexRuntimeUpdateSnapshot restored = m_snapshot;
        // The store's answer outweighs the saved version, which is out of date if the process
        // ended between switching and saving.
        restored.currentVersion = current;
        setSnapshot(restored);

        // Done after the snapshot has received the real current version, so that the rewritten
        // file contains it. If writing fails, the start continues with the cleared state in
        // memory.
        if (m_resetPending) {
            m_resetPending = false;
            try {
                writeState(0);
                record(QStringLiteral("runtime_update_state_reset"), Json::object(), QStringLiteral("warning"));
            } catch (const AppError &) {
                recordFailure(QStringLiteral("runtime_update_state_reset_failed"), Json::object(),
                              std::current_exception());
            }
        }

        if (m_options.signals && !m_disposed) {
            // The content of the signal is not used; it only prompts a check. That check is not a
            // manual one, so it respects a retry wait.
            m_signalSubscription = m_options.signals->listen(
                [this](const CodexRuntimeUpdateSignal &) { startDetachedCheck(QStringLiteral("signal_check_failed")); });
        }

        bool resume = false;
        if (m_pending && cru::isActivationPhase(m_snapshot.phase)) {
            // An interrupted activation resumes only if its version is still installed from this
            // very manifest. Otherwise it is left to the first check, which prepares the package
            // again if the release is still wanted.
            resume = co_await m_options.installations->isInstalled(*m_pending);
            if (!alive)
                co_return;
        }
        if (resume) {
            CodexRuntimeUpdateSnapshot waiting = m_snapshot;
            // Whatever activation phase was saved, it goes back to this one, since runActivation
            // accepts no other.
            waiting.phase = CodexRuntimeUpdatePhase::waitingForIdle;
            setSnapshot(waiting);
            startDetached(m_log, m_lifetime.token(), QString::fromLatin1(kComponent),
                          QStringLiteral("activation_task_failed"), activate());
        } else if (m_snapshot.phase == CodexRuntimeUpdatePhase::retryWait && m_snapshot.nextRetryAt) {
            armRetryTimer(*m_snapshot.nextRetryAt);
        }

        if (m_disposed)
            co_return;
        // Has to precede armDailyTimer, which does nothing before the service has started.
        m_started = true;
        m_firstCheckTimer = m_clock.singleShot(kFirstCheckDelay, [this] {
            startDetachedCheck(QStringLiteral("first_check_failed"));
        });
        armDailyTimer();
        Json ready = Json::object();
        ready["current_version"] = cru::text(current);
        ready["restored_phase"] = cru::text(codexRuntimeUpdatePhaseName(restoredPhase));
        record(QStringLiteral("startup_ready"), ready);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        // m_started is still false when an earlier step fails. The failure is logged only while
        // the service exists, but is passed to the caller in either case.
        if (alive)
            recordFailure(QStringLiteral("startup_failed"), Json::object(), failure);
        std::rethrow_exception(failure);
    }
}

// --- Timers -----------------------------------------------------------------

void CodexRuntimeUpdateService::startDetachedCheck(const QString &event)
{
    if (m_disposed)
        return;
    startDetached(m_log, m_lifetime.token(), QString::fromLatin1(kComponent), event, checkNow(false));
}

void CodexRuntimeUpdateService::armDailyTimer()
{
    // Each call replaces the timer, so there is one daily check ahead at most. The timer fires
    // once; runCheck arms it again with a new jitter.
    m_dailyTimer.cancel();
    if (!m_started || m_disposed)
        return;
    // The jitter may come from the options, so it is bounded here: 90 becomes 60, and the delay
    // strays from the daily interval by an hour at most.
    const int minutes = std::clamp(m_options.dailyJitterMinutes(), -60, 60);
    const std::chrono::microseconds delay = kDailyInterval + std::chrono::minutes(minutes);
    m_dailyTimer = m_clock.singleShot(delay, [this] { startDetachedCheck(QStringLiteral("daily_check_failed")); });
}

void CodexRuntimeUpdateService::armRetryTimer(const DateTime &at)
{
    if (m_disposed)
        return;
    // A retry time that passed while the application was closed gives a delay of 0 instead of a
    // negative one, and the check starts right away.
    const std::chrono::microseconds delay = std::max(std::chrono::microseconds(0), at.since(m_clock.now()));
    m_retryTimer = m_clock.singleShot(delay, [this] { startDetachedCheck(QStringLiteral("retry_check_failed")); });
}

// --- Check ------------------------------------------------------------------

QCoro::Task<void> CodexRuntimeUpdateService::checkNow(bool manual)
{
    if (m_disposed)
        co_return;
    std::function<QCoro::Task<void>()> run = [this, manual] { return runCheck(manual); };
    co_await m_checkFlight.run(run);
}

QCoro::Task<void> CodexRuntimeUpdateService::runCheck(bool manual)
{
    const LifetimeToken alive = m_lifetime.token();
    // However the check ends, the daily check is counted from its end.
    std::exception_ptr failure;
    try {
        co_await runCheckPhases(manual);
    } catch (...) {
        // Kept until the timer is armed, then passed on. runCheckPhases turns most failures into a
        // retry itself; what arrives here comes from its first steps, before the release is asked
        // for, or from scheduling that retry.
        failure = std::current_exception();
    }
    if (alive)
        armDailyTimer();
    if (failure)
        std::rethrow_exception(failure);
}

// One check, from the question for the latest release to the switch. It ends early when nothing
// newer exists or the release is still in its retry wait. Otherwise the snapshot moves from
// checking over downloading and, if the version is not installed yet, preparing to waitingForIdle,
// and activate takes over. m_pending tells the failure handling at the end whether a manifest was
// already at hand.
QCoro::Task<void> CodexRuntimeUpdateService::runCheckPhases(bool manual)
{
    const LifetimeToken alive = m_lifetime.token();
    co_await m_options.installations->initialize();
    if (!alive)
        co_return;
    readApplicationVersion();
    const QString current = co_await m_options.installations->currentVersion(m_options.applicationFolder);
    if (!alive)
        co_return;
    // Both are taken before the snapshot changes to checking. They show whether the release found
    // is the one that failed last time, and allow the old retry wait to be put back.
    const CodexRuntimeUpdateSnapshot previous = m_snapshot;
    const SavedState saved = readSavedState();

    CodexRuntimeUpdateSnapshot checking;
    checking.phase = CodexRuntimeUpdatePhase::checking;
    checking.currentVersion = current;
    checking.targetVersion = previous.targetVersion;
    setSnapshot(checking);
    Json started = Json::object();
    started["manual"] = manual;
    started["current_version"] = cru::text(current);
    record(QStringLiteral("check_started"), started);

    // Carries the exception out of the catch handler, in which the retry could not be awaited.
    std::exception_ptr failure;
    try {
        const OfficialCodexRelease release = co_await m_options.source->latest();
        if (!alive || m_disposed)
            co_return;

        // An automatic check must not cut short the wait after a failure; a manual one may. The
        // wait holds for the failed version only: after a failure of 1.2.3, a new 1.2.4 is tried
        // at once. When the retry time has come it is no longer after now, so the check of the
        // retry timer gets through.
        const auto insideRetryWindow = [&](const QString &version) {
            return !manual && previous.phase == CodexRuntimeUpdatePhase::retryWait && previous.targetVersion == version
                && previous.nextRetryAt && previous.nextRetryAt->isAfter(m_clock.now());
        };

        CodexRuntimeUpdateSnapshot idle;
        idle.currentVersion = current;
        // An equal or older release is not installed: with 1.3.0 in use, a release 1.2.9 ends the
        // check here and whatever was pending is dropped.
        if (compareSemanticVersions(release.version, current) <= 0) {
            m_pending.reset();
            m_officialIntegrity.clear();
            setSnapshot(idle);
            writeState();
            Json fields = Json::object();
            fields["version"] = cru::text(current);
            record(QStringLiteral("check_current"), fields);
            co_return;
        }
        // The same version with a different integrity is a different package and does not have to
        // wait. For the same package the old snapshot returns with its error code, and the timer
        // is set to the same time as before.
        if (insideRetryWindow(release.version) && saved.officialIntegrity() == release.integrity) {
            setSnapshot(previous);
            armRetryTimer(*previous.nextRetryAt);
            co_return;
        }

        // Set before the download, so that a failed preparation is saved together with the release
        // it was about. The next automatic check recognizes it by that and keeps the wait.
        m_officialIntegrity = release.integrity;
        CodexRuntimeUpdateSnapshot downloading;
        downloading.phase = CodexRuntimeUpdatePhase::downloading;
        downloading.currentVersion = current;
        downloading.targetVersion = release.version;
        setSnapshot(downloading);

        std::optional<CodexRuntimeManifest> reusable;
        // A manifest from an earlier check, or one restored at the start, spares the download if
        // it belongs to exactly this release and its version is still installed.
        if (m_pending && m_pending->source == cru::kOfficialSource && m_pending->version == release.version
            && m_pending->upstreamIntegrity == release.integrity) {
            const CodexRuntimeManifest pending = *m_pending;
            const bool installed = co_await m_options.installations->isInstalled(pending);
            if (!alive || m_disposed)
                co_return;
            if (installed)
                reusable = pending;
        }
        if (!reusable) {
            // Dropped before the preparation: if that fails, the code below must find no manifest
            // and must not count the failure against the old one.
            m_pending.reset();
            const QString downloads = m_options.installations->downloadsDirectory();
            reusable = co_await m_options.source->prepare(release, downloads);
            if (!alive || m_disposed)
                co_return;
        }
        const CodexRuntimeManifest manifest = *reusable;

        // After a fresh preparation m_pending is still empty here, so this error leads to the
        // retry of a failed check and not to that of a manifest.
        if (!manifest.supportsClientVersion(*m_applicationVersion))
            throw FormatError(QStringLiteral("Codex runtime requires a newer Tovira"));
        if (compareSemanticVersions(manifest.version, current) <= 0) {
            m_pending.reset();
            setSnapshot(idle);
            writeState();
            co_return;
        }
        // The same wait as above, recognized this time by the identity key, which is known only
        // once the manifest is. The manifest is kept for the attempt that follows the wait.
        if (insideRetryWindow(manifest.version) && saved.identityKey() == manifest.identityKey()) {
            m_pending = manifest;
            setSnapshot(previous);
            armRetryTimer(*previous.nextRetryAt);
            co_return;
        }

        // The saved state belongs to another manifest or to none, so the old retry timer is
        // stopped and the count starts over. The idle snapshot only serves writeState below and is
        // therefore not published.
        const bool unseen = saved.identityKey() != manifest.identityKey();
        if (unseen) {
            m_retryTimer.cancel();
            CodexRuntimeUpdateSnapshot fresh = idle;
            fresh.targetVersion = manifest.version;
            setSnapshot(fresh, false);
        }
        m_pending = manifest;
        Json available = Json::object();
        available["current_version"] = cru::text(current);
        available["target_version"] = cru::text(manifest.version);
        available["manifest_revision"] = manifest.manifestRevision;
        record(QStringLiteral("release_available"), available);
        // Saved before the installation, so that a restart finds the manifest. A manifest seen
        // before keeps its count: after two failures the file still says 2, and a third failure
        // waits for the third delay.
        writeState(unseen ? std::optional<qint64>(0) : std::nullopt);

        // A version that an earlier check installed, and that is still waiting for an idle kernel,
        // is not staged again.
        const bool installed = co_await m_options.installations->isInstalled(manifest);
        if (!alive || m_disposed)
            co_return;
        if (!installed) {
            co_await stageArchive(manifest, current);
            if (!alive || m_disposed)
                co_return;
        }

        CodexRuntimeUpdateSnapshot waiting;
        // runActivation returns at once in any other phase, so this has to be set before activate.
        // Saving it lets a restart resume from here.
        waiting.phase = CodexRuntimeUpdatePhase::waitingForIdle;
        waiting.currentVersion = current;
        waiting.targetVersion = manifest.version;
        waiting.receivedBytes = manifest.archiveSize;
        waiting.totalBytes = manifest.archiveSize;
        setSnapshot(waiting);
        writeState();
        co_await activate();

    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure || !alive || m_disposed)
        co_return;

    // classify looks at m_pending, which must therefore still be as the failure left it.
    const QString code = classify(failure);
    Json failed = Json::object();
    failed["target_version"] = cru::text(m_pending ? m_pending->version : QString());
    failed["error_code"] = cru::text(code);
    recordFailure(QStringLiteral("check_failed"), failed, failure);
    // With a manifest, the retry count belongs to that package. Without one, it belongs to a run
    // of failed checks.
    if (m_pending)
        co_await scheduleManifestRetry(*m_pending, code);
    else
        co_await scheduleManifestCheckRetry(current, code);
}


// Verifies the downloaded archive and installs it without making it current. Raises
// FileSystemError if the archive is missing or is not the one that the manifest describes.
QCoro::Task<void> CodexRuntimeUpdateService::stageArchive(CodexRuntimeManifest manifest, QString current)
{
    const LifetimeToken alive = m_lifetime.token();
    const QString archive = QDir(m_options.installations->downloadsDirectory()).filePath(manifest.fileName);
    const qint64 size = manifest.archiveSize;
    const QString sha256 = manifest.archiveSha256;
    // Runs on a worker thread, since hashing reads the whole file. It captures copies only and
    // does not touch the service, which may be gone by then.
    std::function<bool()> verify = [archive, size, sha256] {
        const QFileInfo info(archive);
        if (!info.isFile())
            return false;
        // The size is compared first because that is cheap, and the hash is computed only when it
        // fits. A file that differs is deleted, so that no later attempt finds it.
        if (info.size() == size && sha256OfFile(archive) == sha256)
            return true;
        QFile::remove(archive);
        return false;
    };
    const bool verified = co_await runOnWorkerThread<bool>(std::move(verify));
    if (!alive || m_disposed)
        co_return;
    if (!verified)
        throw FileSystemError(QStringLiteral("Verified official Codex archive is missing"), archive);

    CodexRuntimeUpdateSnapshot preparing;
    preparing.phase = CodexRuntimeUpdatePhase::preparing;
    preparing.currentVersion = current;
    preparing.targetVersion = manifest.version;
    preparing.receivedBytes = size;
    preparing.totalBytes = size;
    setSnapshot(preparing);
    // Saved before the installation: if the process ends after it has succeeded, the next start
    // finds this phase together with the installed version and resumes the activation.
    writeState();

    co_await m_options.installations->installStaged(manifest, archive);
    if (!alive)
        co_return;
    // Removed only once the installation has succeeded. The result is not looked at, because the
    // installed version does not need the archive any more.
    QFile::remove(archive);
    Json staged = Json::object();
    staged["target_version"] = cru::text(manifest.version);
    staged["size"] = size;
    record(QStringLiteral("release_staged"), staged);
}

QString CodexRuntimeUpdateService::classify(const std::exception_ptr &failure) const
{
    // Without a manifest the type of the failure does not matter. A TimeoutError gives
    // runtime_manifest_failed before m_pending is set and runtime_download_failed afterwards.
    if (!m_pending)
        return QStringLiteral("runtime_manifest_failed");
    try {
        std::rethrow_exception(failure);
    } catch (const FormatError &) {
        return QStringLiteral("runtime_integrity_failed");
    } catch (const HttpError &) {
        return QStringLiteral("runtime_download_failed");
    } catch (const ConnectionError &) {
        return QStringLiteral("runtime_download_failed");
    } catch (const TimeoutError &) {
        return QStringLiteral("runtime_download_failed");
    } catch (...) {
        return QStringLiteral("runtime_probe_failed");
    }
}

// --- Retries ----------------------------------------------------------------

DateTime CodexRuntimeUpdateService::enterRetryWait(qint64 attempt, const QString &current, const QString &target,
                                                   const QString &code)
{
    // attempt is the number of failures before this one. The values 0, 1, 2, 3 and 4 pick the
    // entries 0, 1, 2, 3 and 3 of the schedule, so the delay stays at the fourth entry from then
    // on.
    const DateTime next = m_clock.now().plus(kRetrySchedule[size_t(std::clamp<qint64>(attempt, 0, 3))]);
    CodexRuntimeUpdateSnapshot waiting;
    waiting.phase = CodexRuntimeUpdatePhase::retryWait;
    waiting.currentVersion = current;
    waiting.targetVersion = target;
    waiting.nextRetryAt = next;
    waiting.errorCode = code;
    setSnapshot(waiting);
    // Stores the raised count for the next failure. The timer is not armed here; the callers do
    // that with the time returned.
    writeState(attempt + 1);
    return next;
}

QCoro::Task<void> CodexRuntimeUpdateService::scheduleManifestCheckRetry(QString current, QString code)
{
    const SavedState saved = readSavedState();
    // A saved identity key means that the count belongs to a prepared manifest, so this failure
    // starts at 0. Failed checks in a row without a manifest continue the count.
    const qint64 attempt = saved.identityKey().isEmpty() ? saved.retryAttempt() : 0;
    const DateTime next = enterRetryWait(attempt, current, m_snapshot.targetVersion, code);
    Json fields = Json::object();
    fields["retry_attempt"] = attempt + 1;
    fields["next_retry_at"] = cru::text(next.toUtc().toIso8601());
    fields["error_code"] = cru::text(code);
    record(QStringLiteral("manifest_retry_scheduled"), fields, QStringLiteral("warning"));
    armRetryTimer(next);
    // Nothing is awaited here; this statement is what makes the function a coroutine.
    co_return;
}

QCoro::Task<void> CodexRuntimeUpdateService::scheduleManifestRetry(CodexRuntimeManifest manifest, QString code)
{
    const LifetimeToken alive = m_lifetime.token();
    const SavedState saved = readSavedState();
    // Read before enterRetryWait overwrites the count. A count that belongs to another manifest is
    // not inherited.
    const qint64 attempt = saved.identityKey() == manifest.identityKey() ? saved.retryAttempt() : 0;
    // Asked for again, because a rollback may have changed the current version since the check
    // began.
    const QString current = co_await m_options.installations->currentVersion(m_options.applicationFolder);
    if (!alive)
        co_return;
    // The wait is saved and published before the report goes out, so a slow or failing report
    // cannot lose it.
    const DateTime next = enterRetryWait(attempt, current, manifest.version, code);
    co_await report(manifest, QStringLiteral("retry_wait"), code);
    if (!alive)
        co_return;
    Json fields = Json::object();
    fields["target_version"] = cru::text(manifest.version);
    fields["retry_attempt"] = attempt + 1;
    fields["next_retry_at"] = cru::text(next.toUtc().toIso8601());
    fields["error_code"] = cru::text(code);
    record(QStringLiteral("retry_scheduled"), fields, QStringLiteral("warning"));
    // next is a point in time and not a delay, so the time spent on the report is not added to the
    // wait.
    armRetryTimer(next);
}

QCoro::Task<void> CodexRuntimeUpdateService::report(CodexRuntimeManifest manifest, QString state, QString code)
{
    // Only packages from another source are reported, and only when a report function was given.
    if (manifest.source == cru::kOfficialSource || !m_options.report)
        co_return;
    const LifetimeToken alive = m_lifetime.token();
    api_routes::CodexRuntimeUpdateReport report;
    report.version = manifest.version;
    report.platform = manifest.platform;
    report.state = state;
    report.errorCode = code;
    report.clientVersion = m_applicationVersion.value_or(QString());
    try {
        co_await m_options.report(report);
    } catch (const std::exception &) {
        // A report is a courtesy to the cloud; the update goes on without it.
        if (alive)
            recordFailure(QStringLiteral("report_failed"), Json::object(), std::current_exception());
    }
}

// --- Activation -------------------------------------------------------------

QCoro::Task<void> CodexRuntimeUpdateService::activate()
{
    if (m_disposed)
        co_return;
    // A check, the start and the idle poll all come through here, so they share one flight.
    std::function<QCoro::Task<void>()> run = [this] { return runActivation(); };
    co_await m_activationFlight.run(run);
}

QCoro::Task<void> CodexRuntimeUpdateService::runActivation()
{
    // A poll that fires after the phase has moved on, or after the manifest was dropped, ends here
    // without effect.
    if (m_disposed || !m_pending || m_snapshot.phase != CodexRuntimeUpdatePhase::waitingForIdle)
        co_return;
    const LifetimeToken alive = m_lifetime.token();
    // A copy, since m_pending can be reset while this coroutine waits; finishActivation does so
    // itself.
    const CodexRuntimeManifest manifest = *m_pending;
    std::exception_ptr failure;
    try {
        // activationStep returns nothing and leaves a failed trial in this member. It is cleared
        // first, so that the failure of an earlier attempt is not taken for one of this attempt.
        m_probeFailure = nullptr;
        std::function<QCoro::Task<void>()> step = [this, manifest] { return activationStep(manifest); };
        const bool ran = co_await m_options.kernel->runIdleRuntimeMaintenance(step);
        if (!alive || m_disposed)
            co_return;
        if (!ran) {
            CodexRuntimeUpdateSnapshot waiting = m_snapshot;
            waiting.phase = CodexRuntimeUpdatePhase::waitingForIdle;
            setSnapshot(waiting);
            // The kernel was busy, so the timer tries again at each interval. Every such poll may
            // end up here once more, hence the test that keeps the running timer.
            if (!m_idlePollTimer.isActive()) {
                m_idlePollTimer = m_clock.periodic(kIdlePollInterval, [this] {
                    if (m_disposed)
                        return;
                    startDetached(m_log, m_lifetime.token(), QString::fromLatin1(kComponent),
                                  QStringLiteral("idle_poll_failed"), activate());
                });
            }
            writeState();
            Json fields = Json::object();
            fields["target_version"] = cru::text(manifest.version);
            record(QStringLiteral("activation_waiting_for_idle"), fields);
            co_return;
        }
        // The action has run, so polling is over whatever came of it. A failure is tried again by
        // the retry timer instead.
        m_idlePollTimer.cancel();
        // By now the step has already gone back to the previous version. The cloud is told both
        // facts in order, first the failure and then the rollback.
        if (m_probeFailure) {
            const QString code = classify(m_probeFailure);
            co_await report(manifest, QStringLiteral("failed"), code);
            if (!alive)
                co_return;
            co_await report(manifest, QStringLiteral("rolled_back"), code);
            if (!alive)
                co_return;
            Json fields = Json::object();
            fields["target_version"] = cru::text(manifest.version);
            fields["error_code"] = cru::text(code);
            record(QStringLiteral("activation_rolled_back"), fields, QStringLiteral("warning"));
            co_await scheduleManifestRetry(manifest, code);
            co_return;
        }
        co_await finishActivation(manifest);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        co_return;
    // Reached when the switch, the rollback, saving the state or the maintenance itself raised, as
    // opposed to a trial that merely failed.
    const QString code = classify(failure);
    Json fields = Json::object();
    fields["target_version"] = cru::text(manifest.version);
    fields["error_code"] = cru::text(code);
    recordFailure(QStringLiteral("activation_failed"), fields, failure);
    // A failure to schedule is only logged. If it left this function, a check awaiting the
    // activation would take it for its own and schedule a retry of its own.
    try {
        co_await scheduleManifestRetry(manifest, code);
    } catch (...) {
        if (alive) {
            Json retryFields = Json::object();
            retryFields["target_version"] = cru::text(manifest.version);
            recordFailure(QStringLiteral("activation_retry_schedule_failed"), retryFields, std::current_exception());
        }
    }
}

// Runs inside the kernel's maintenance, while no turn runs: it makes the version current, tries it
// and goes back if the trial fails. The rollback has to finish before this task does, because
// afterwards a turn could start on the failed version.
QCoro::Task<void> CodexRuntimeUpdateService::activationStep(CodexRuntimeManifest manifest)
{
    const LifetimeToken alive = m_lifetime.token();
    CodexRuntimeUpdateSnapshot activating = m_snapshot;
    activating.phase = CodexRuntimeUpdatePhase::activating;
    activating.targetVersion = manifest.version;
    activating.receivedBytes = manifest.archiveSize;
    activating.totalBytes = manifest.archiveSize;
    activating.nextRetryAt.reset();
    activating.errorCode.clear();
    setSnapshot(activating);
    // Saved before the switch, so that a restart in the middle finds an open activation and does
    // not treat the new version as settled.
    writeState();
    co_await m_options.installations->activate(manifest.version);
    if (!alive)
        co_return;

    // Built from the manifest and not asked of the store, whose choice may fall on the shipped
    // runtime. The trial thus runs exactly the new version.
    const QString executable = m_options.installations->versionDirectory(manifest.version) + QLatin1Char('/')
        + manifest.executableRelativePath(m_options.layout);
    std::exception_ptr probeFailure;
    try {
        const bool passed = co_await m_options.probe(executable, m_applicationVersion.value_or(QString()),
                                                     m_options.kernel->isSignedIn());
        // Thrown inside the try block so that a negative answer and a raised error take the same
        // path. classify turns this plain AppError into runtime_probe_failed.
        if (!passed)
            throw AppError(QStringLiteral("Codex runtime probe failed"));
    } catch (...) {
        probeFailure = std::current_exception();
    }
    if (!alive || !probeFailure)
        co_return;
    // Stored before the rollback. If the rollback raises, that exception decides in runActivation,
    // and no rolled_back report is sent.
    m_probeFailure = probeFailure;
    co_await m_options.installations->rollback(manifest.version);
}

// The switch has succeeded by now. The steps below log their own failures, because an exception
// reaching runActivation would schedule a retry for a version that already runs.
QCoro::Task<void> CodexRuntimeUpdateService::finishActivation(CodexRuntimeManifest manifest)
{
    const LifetimeToken alive = m_lifetime.token();
    Json target = Json::object();
    target["target_version"] = cru::text(manifest.version);

    // Cleared before writeState, so that the file describes an idle state without a manifest and
    // with the count at 0.
    m_pending.reset();
    m_officialIntegrity.clear();
    CodexRuntimeUpdateSnapshot done;
    done.currentVersion = manifest.version;
    setSnapshot(done);
    try {
        writeState(0);
    } catch (const AppError &) {
        recordFailure(QStringLiteral("activation_state_persist_failed"), target, std::current_exception());
    }
    co_await report(manifest, QStringLiteral("activated"), {});
    if (!alive)
        co_return;

    try {
        // Both clean-ups share one try block: if the packages cannot be discarded, the old
        // versions stay as well, and a later start can remove them.
        if (manifest.source == cru::kOfficialSource)
            co_await m_options.source->discardObsoletePackages(m_options.installations->downloadsDirectory());
        if (!alive)
            co_return;
        co_await m_options.installations->retainOnlySelected(m_options.applicationFolder);
    } catch (const std::exception &) {
        if (alive)
            recordFailure(QStringLiteral("runtime_retention_deferred"), target, std::current_exception());
    }
    if (!alive)
        co_return;

    try {
        // The new runtime may offer other models than the old one, so the list is read again.
        // Without a sink it is simply dropped.
        const QList<KernelModelOption> models = co_await m_options.kernel->listModels();
        if (alive && m_options.modelOptions)
            m_options.modelOptions->saveCodexModelOptions(models);
    } catch (const std::exception &) {
        // The new runtime runs; its catalogue is read again by the next refresh.
        if (alive)
            recordFailure(QStringLiteral("model_catalog_refresh_failed"), target, std::current_exception());
    }
    if (!alive)
        co_return;
    Json succeeded = Json::object();
    succeeded["version"] = cru::text(manifest.version);
    record(QStringLiteral("activation_succeeded"), succeeded);
}
