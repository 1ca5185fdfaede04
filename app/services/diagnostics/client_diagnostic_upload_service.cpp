/*
 * Each error record heard from the diagnostic log becomes a JSON report that is appended to a list
 * in the preference store; a later pass sends the front of that list and drops the reports the
 * upload says were taken. Both steps read, change and rewrite the same stored value, and a pass
 * awaits in between, so they must go through m_chain or one could overwrite the other's work. The
 * steps work on a shared Core, not on the service object. start() connects the log and the timer;
 * dispose() cuts both before it waits for the chain to drain.
 */
#include "services/diagnostics/client_diagnostic_upload_service.h"

#include "core/date_time.h"
#include "core/errors.h"
#include "core/preference_store.h"
#include "core/sha256.h"
#include "platform/client_platform.h"
#include "services/cloud/api_service.h"
#include "services/cloud/routes/api_profile_routes.h"
#include "services/diagnostics/agent_diagnostic_log_service.h"

#include <QtCore/QSet>
#include <QtCore/QUuid>

#include <nlohmann/json.hpp>

#include <algorithm>

// Every queued step holds this by shared_ptr, so it does not depend on the service object while it
// runs. The three references are not owned and must outlive the last step.
struct ClientDiagnosticUploadService::Core {
    ApiService &api;
    PreferenceStore &preferences;
    AgentDiagnosticLogService &log;
    DeviceIdProvider deviceId;
    std::function<ClientPackageMetadata()> packageMetadata;
    QString platformName;

    void enqueueRecord(const Json &record);
    Json lifecycleContext() const;
};

namespace {

using Service = ClientDiagnosticUploadService;

const QString kOutboxNotStored = QStringLiteral("the diagnostic outbox could not be stored");

Json asArray(const QList<JsonObject> &reports)
{
    Json list = Json::array();
    for (const JsonObject &report : reports)
        list.push_back(report.json());
    return list;
}

QCoro::Task<void> enqueueRecordStep(std::shared_ptr<Service::Core> core, JsonObject record)
{
    try {
        core->enqueueRecord(record.json());
    } catch (...) {
        // The report is lost. Nothing is recorded: an error record of the
        // uploader's own would come back to it as the next report to store.
    }
    // Nothing is awaited above; this statement is what makes the function a coroutine, as the
    // chain expects a task.
    co_return;
}

// One upload pass. Any failure leaves the outbox as it was, for the next pass.
QCoro::Task<void> flushInternal(std::shared_ptr<Service::Core> core)
{
    try {
        // Taken once, before the awaits, so the shortened list goes back to the outbox it was read
        // from.
        const auto key = Service::outboxKeyFor(core->api.accountCacheId());
        if (!key)
            co_return;
        if (core->api.authToken().trimmed().isEmpty())
            co_return;
        const QList<JsonObject> outbox = Service::readOutbox(core->preferences, *key);
        if (outbox.isEmpty())
            co_return;
        // enqueueRecord() appends at the end, so the front holds the oldest reports. With 25
        // stored, this pass offers the first 10 and the other 15 wait for later passes.
        const QList<JsonObject> batch = outbox.mid(0, Service::kBatchSize);

        QCoro::Task<QString> deviceTask = core->deviceId();
        const QString deviceId = co_await std::move(deviceTask);
        QCoro::Task<QSet<QString>> upload = api_routes::uploadClientDiagnostics(core->api, deviceId, batch);
        const QSet<QString> taken = co_await std::move(upload);
        if (taken.isEmpty())
            co_return;

        // Filters the whole outbox, not just the batch, or the reports behind the batch would be
        // lost. With 12 stored, 10 offered and 9 taken, 3 are written back: the refused one and
        // the two not yet offered.
        QList<JsonObject> remaining;
        for (const JsonObject &report : outbox) {
            if (!taken.contains(json::textForm(report.json(), "report_id").trimmed()))
                remaining.append(report);
        }
        const bool stored = remaining.isEmpty() ? core->preferences.remove(*key)
                                                : core->preferences.setString(*key, json::dumpText(asArray(remaining)));
        // Ends in the handler below. The taken reports are then still stored, and a later pass
        // sends them again under the same report_id.
        if (!stored)
            throw FileSystemError(kOutboxNotStored, *key);
    } catch (...) {
        // Handled by the next pass, which finds the outbox as this one found
        // it and offers the reports again. Nothing is recorded: an error
        // record of the uploader's own would come back to it as a report.
    }
}

} // namespace

// Builds one report and appends it to the current account's outbox. Without an account there is no
// key and the record is dropped. It may throw; enqueueRecordStep() swallows that.
void ClientDiagnosticUploadService::Core::enqueueRecord(const Json &record)
{
    const auto key = outboxKeyFor(api.accountCacheId());
    if (!key)
        return;
    QList<JsonObject> outbox = readOutbox(preferences, *key);
    const ClientPackageMetadata package = packageMetadata();

    const QString component = bounded(json::member(record, "component"), 80, QStringLiteral("client"));
    const QString event = bounded(json::member(record, "event"), 120, QStringLiteral("error"));
    const Json *recordFields = json::member(record, "fields");
    const Json fields = recordFields && recordFields->is_object() ? *recordFields : Json::object();

    QString errorCode;
    const Json *exitCode = json::member(fields, "exit_code");
    // A numeric exit code wins over "error_code": 137 gives "process_exit_137". Without one,
    // "error_code" is used, and failing that the event name, which as a fallback is not cut to 80.
    const std::optional<qint64> exitNumber =
        exitCode && exitCode->is_number() ? json::asIntegerTruncating(*exitCode) : std::nullopt;
    if (exitNumber)
        errorCode = QStringLiteral("process_exit_") + QString::number(*exitNumber);
    else
        errorCode = bounded(json::member(fields, "error_code"), 80, event);
    const QString errorText = bounded(json::member(fields, "error"), 512);
    // The separator keeps neighbouring parts apart: component "ab" with event "c" must not hash
    // like "a" with "bc". Time and report id stay out of the hash, so a repeat of the same error
    // gets the same fingerprint.
    const QChar separator(u'\0');
    const QString fingerprint =
        sha256Hex((component + separator + event + separator + errorCode + separator + errorText).toUtf8());

    Json payload = Json::object();
    const Json *schema = json::member(record, "schema");
    payload["schema"] = schema && schema->is_number() ? *schema : Json(1);
    if (!fields.empty())
        payload["fields"] = fields;
    payload["lifecycle_context"] = lifecycleContext();

    Json report = Json::object();
    // Made once and stored with the report; the upload pass uses it to tell which reports were
    // taken.
    report["report_id"] = json::fromString(QUuid::createUuid().toString(QUuid::WithoutBraces));
    report["occurred_at"] = json::fromString(
        bounded(json::member(record, "timestamp"), 48, api.clock().nowUtc().toIso8601()));
    report["app_version"] = json::fromString(bounded(package.version, 48, QStringLiteral("unknown")));
    report["app_build"] = json::fromString(bounded(package.buildNumber, 32));
    report["platform"] = json::fromString(bounded(platformName.toLower(), 32, QStringLiteral("unknown")));
    report["severity"] = "error";
    report["component"] = json::fromString(component);
    report["event"] = json::fromString(event);
    report["error_code"] = json::fromString(errorCode);
    report["fingerprint"] = json::fromString(fingerprint);
    report["payload"] = std::move(payload);

    // The oldest report makes room for the newest. readOutbox() returns at most 64, so the list
    // reaches 65 at worst and one is dropped.
    outbox.append(JsonObject(std::move(report)));
    while (outbox.size() > kMaxOutboxReports)
        outbox.removeFirst();
    if (!preferences.setString(*key, json::dumpText(asArray(outbox))))
        throw FileSystemError(kOutboxNotStored, *key);
}

// Describes the latest log records by four short members each; their "fields" are left out. The
// log is read when the step runs, so records written after the error can be among them.
Json ClientDiagnosticUploadService::Core::lifecycleContext() const
{
    const QList<JsonObject> recent = log.recentRecords();
    Json context = Json::array();
    // Starts 12 from the end: at 18 for 30 records. With 5 the difference is -7, and the maximum
    // with 0 makes it start at the first.
    for (qsizetype i = std::max<qsizetype>(0, recent.size() - kLifecycleContextSize); i < recent.size(); ++i) {
        const Json &entry = recent[i].json();
        Json item = Json::object();
        item["timestamp"] = json::fromString(bounded(json::member(entry, "timestamp"), 48));
        item["level"] = json::fromString(bounded(json::member(entry, "level"), 24));
        item["component"] = json::fromString(bounded(json::member(entry, "component"), 80));
        item["event"] = json::fromString(bounded(json::member(entry, "event"), 120));
        context.push_back(std::move(item));
    }
    return context;
}

// The braces fill Core in the order of its members, so a member added or moved there has to be
// matched here.
ClientDiagnosticUploadService::ClientDiagnosticUploadService(ApiService &api, PreferenceStore &preferences,
                                                             AgentDiagnosticLogService &log, DeviceIdProvider deviceId,
                                                             ClientDiagnosticUploadOptions options)
    : m_core(std::make_shared<Core>(Core{
          api,
          preferences,
          log,
          std::move(deviceId),
          options.packageMetadata ? std::move(options.packageMetadata) : &ClientPackageMetadata::current,
          options.platformName.isEmpty() ? QString::fromLatin1(clientPlatformName()) : options.platformName,
      }))
{
}

ClientDiagnosticUploadService::~ClientDiagnosticUploadService() = default;

QCoro::Task<void> ClientDiagnosticUploadService::start()
{
    if (m_started)
        co_return;
    m_started = true;
    // The level is compared without regard to case. The step gets its own copies of the core
    // pointer and the record, as it may run after this callback has returned.
    m_subscription = m_core->log.records().listen([this](const JsonObject &record) {
        const Json *level = record.value("level");
        const QString levelText = level ? json::asTextForm(*level).value_or(QString()) : QString();
        if (levelText.toLower() != QLatin1String("error"))
            return;
        schedule([core = m_core, record] { return enqueueRecordStep(core, record); });
    });
    m_timer = m_core->api.clock().periodic(kFlushInterval, [this] { wake(); });
    // Reports left in the store by an earlier run go out now and not only at the first tick.
    wake();
}

void ClientDiagnosticUploadService::wake()
{
    if (m_started)
        flush();
}

// Does not look at m_started, so a caller can ask for a pass without start(). wake() drops the
// returned task and relies on the chain to run the pass.
QCoro::Task<void> ClientDiagnosticUploadService::flush()
{
    return m_chain.run([core = m_core] { return flushInternal(core); });
}

// The sources are cut first, so neither a tick nor a record adds work behind the empty step. That
// step is last in the chain and completes once those queued before it have run.
QCoro::Task<void> ClientDiagnosticUploadService::dispose()
{
    m_started = false;
    m_timer.cancel();
    m_subscription.cancel();
    co_await m_chain.run([] { return finishedTask(); });
}

void ClientDiagnosticUploadService::schedule(std::function<QCoro::Task<void>()> step)
{
    m_chain.run(std::move(step));
}

// Trimming and lower-casing make " Ab1 " and "ab1" share one outbox. The key carries the hash of
// the id, not the id itself.
std::optional<QString> ClientDiagnosticUploadService::outboxKeyFor(const QString &accountCacheId)
{
    const QString scope = accountCacheId.trimmed().toLower();
    if (scope.isEmpty())
        return std::nullopt;
    return QString::fromLatin1(kOutboxKeyPrefix) + sha256Hex(scope.toUtf8());
}

QString ClientDiagnosticUploadService::bounded(const Json *value, int limit, const QString &fallback)
{
    return bounded(value ? json::asTextForm(*value).value_or(QString()) : QString(), limit, fallback);
}

QString ClientDiagnosticUploadService::bounded(const QString &value, int limit, const QString &fallback)
{
    const QString text = value.trimmed();
    if (text.isEmpty())
        return fallback;
    return text.size() > limit ? text.left(limit) : text;
}

// A value that is not a JSON array reads as an empty outbox, and the next enqueueRecord()
// overwrites it.
QList<JsonObject> ClientDiagnosticUploadService::readOutbox(const PreferenceStore &preferences, const QString &key)
{
    const QString stored = preferences.string(key).value_or(QString());
    if (stored.trimmed().isEmpty())
        return {};
    const auto value = json::parse(stored);
    if (!value || !value->is_array())
        return {};
    QList<JsonObject> reports;
    for (const Json &element : *value) {
        if (reports.size() >= kMaxOutboxReports)
            break;
        // A report without an id could not be matched with the ids taken and would never leave the
        // outbox.
        if (element.is_object() && !json::textForm(element, "report_id").isEmpty())
            reports.append(JsonObject(element));
    }
    return reports;
}
