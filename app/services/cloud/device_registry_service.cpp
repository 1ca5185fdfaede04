/*
 * Keeps this installation's device id and talks to the cloud's device routes to register, list and
 * revoke devices. The id lives in the preference store, is created on first need and is sent with
 * each registration. The network methods build a route request, pass it through deviceRequest()
 * for address, token and connection, and turn an unsuccessful answer into an exception.
 * Separately, the last known device list can be saved and loaded per email through the snapshot
 * storage, without any request.
 */
#include "services/cloud/device_registry_service.h"

#include "core/clock.h"
#include "core/json_object.h"
#include "core/preference_store.h"
#include "core/secure_random.h"
#include "core/text.h"
#include "platform/client_platform.h"
#include "services/account_sync/account_snapshot_store.h"
#include "services/cloud/api_request.h"
#include "services/cloud/api_service.h"
#include "services/cloud/routes/api_route.h"

#include <QtCore/QSysInfo>

#include <nlohmann/json.hpp>

using namespace std::chrono_literals;

namespace {

constexpr auto kDeviceRequestTimeout = 10s;
constexpr int kMaxAssignedIdLength = 255;
const QString kRegisterFailed = QStringLiteral("register device failed");
const QString kLoadFailed = QStringLiteral("load devices failed");
const QString kRevokeFailed = QStringLiteral("revoke device failed");

// Trailing slashes are removed one by one, so "host//" becomes "host"; text made only of slashes
// ends up empty, which registration treats as having no address.
QString trimmedBaseUrl(QString baseUrl)
{
    baseUrl = baseUrl.trimmed();
    while (baseUrl.endsWith(QLatin1Char('/')))
        baseUrl.chop(1);
    return baseUrl;
}

// Path segments rather than joined text: {"register"} gives "api", "devices", "register", and no
// argument gives the list route.
QStringList devicesPath(QStringList rest = {})
{
    return QStringList{QStringLiteral("api"), QStringLiteral("devices")} + rest;
}

// A request of the device routes: it goes with the caller's token to the
// caller's address. Without a shared client each request has a connection of
// its own.
ApiRequest deviceRequest(ApiRequest request, const QString &baseUrl, const QString &accessToken,
                         const QNetworkAccessManager *sharedClient)
{
    request.baseUrl = trimmedBaseUrl(baseUrl);
    request.token = accessToken.trimmed();
    if (!sharedClient)
        request.connection = ApiConnection::own;
    return request;
}

} // namespace

DeviceRevokedException::DeviceRevokedException()
    : AppError(QString::fromLatin1(DeviceRegistryService::kRevokedMessage))
{
}

// Without a clock in the options the system clock serves new ids, cache stamps and the API client
// alike. The built-in address given to the client is only a starting value, since deviceRequest()
// sets the address of each request.
DeviceRegistryService::DeviceRegistryService(PreferenceStore &preferences, AccountSnapshotStorage &snapshots,
                                             DeviceRegistryOptions options)
    : m_preferences(preferences)
    , m_snapshots(snapshots)
    , m_options(std::move(options))
    , m_clock(m_options.clock ? m_options.clock : &Clock::system())
    , m_api(std::make_unique<ApiService>(ApiService::builtInBaseUrl(), QString(),
                                         ApiServiceOptions{.client = m_options.client, .clock = m_clock}))
{
}

DeviceRegistryService::~DeviceRegistryService() = default;

// Returns the stored id, creating and saving one when the preference is missing or blank. An id
// with the old prefix keeps everything after it and is saved under the new prefix before it is
// returned. Either write can raise StateError, so a caller does not receive a new or rewritten id
// that was not stored.
QString DeviceRegistryService::deviceId()
{
    const QString stored = m_preferences.string(QString::fromLatin1(kDeviceIdKey)).value_or(QString()).trimmed();
    const QString oldPrefix = QString::fromLatin1(kOldDeviceIdPrefix);
    if (stored.startsWith(oldPrefix)) {
        const QString rewritten = QString::fromLatin1(kDeviceIdPrefix) + stored.mid(oldPrefix.size());
        store(rewritten);
        return rewritten;
    }
    if (!stored.isEmpty())
        return stored;
    const QString created = newDeviceId();
    store(created);
    return created;
}

QString DeviceRegistryService::deviceName()
{
    const QString host = QSysInfo::machineHostName().trimmed();
    return host.isEmpty() ? QStringLiteral("Desktop") : host;
}

// Replaces the local id with the assigned one. True means that the stored id changed; false covers
// both an unusable id and one that is already stored, so it is not by itself an error. An id of
// 255 UTF-16 units is accepted, one of 256 is refused.
bool DeviceRegistryService::bindAuthenticatedDeviceId(const QString &id)
{
    const QString assigned = id.trimmed();
    if (assigned.isEmpty() || assigned.size() > kMaxAssignedIdLength)
        return false;
    const QString stored = m_preferences.string(QString::fromLatin1(kDeviceIdKey)).value_or(QString()).trimmed();
    if (stored == assigned)
        return false;
    store(assigned);
    return true;
}

// The parts are the prefix, the milliseconds since the epoch, "_" and 16 random bytes in URL-safe
// Base64. Those 128 bits take 22 characters once padding is dropped, and they keep ids made in the
// same millisecond apart.
QString DeviceRegistryService::newDeviceId() const
{
    const QByteArray random = base64UrlEncode(secureRandomBytes(16)).replace("=", "");
    return QString::fromLatin1(kDeviceIdPrefix) + QString::number(m_clock->now().millisecondsSinceEpoch())
           + QLatin1Char('_') + QString::fromLatin1(random);
}

void DeviceRegistryService::store(const QString &id)
{
    if (!m_preferences.setString(QString::fromLatin1(kDeviceIdKey), id))
        throw StateError(QStringLiteral("the device id could not be stored"));
}

// A blank registration address falls back to the built-in one. With a blank token or no address
// left it returns without a request and without an error, so a normal return does not prove that
// the device was registered.
QCoro::Task<void> DeviceRegistryService::registerCurrentDevice(QString accessToken)
{
    const QString baseUrl = trimmedBaseUrl(m_options.registrationBaseUrl.trimmed().isEmpty()
                                               ? ApiService::builtInBaseUrl()
                                               : m_options.registrationBaseUrl);
    if (accessToken.trimmed().isEmpty() || baseUrl.isEmpty())
        co_return;

    Json body = Json::object();
    // This may create and store the id before the request goes out. If the request then fails, the
    // next attempt sends the same id again.
    body["id"] = json::fromString(deviceId());
    body["name"] = json::fromString(deviceName());
    body["platform"] = clientPlatformName();
    body["kind"] = "desktop";
    body["app_version"] = "";
    body["recover_revoked"] = false;
    ApiRequest request = api_routes::routeRequest("POST", devicesPath({QStringLiteral("register")}), body,
                                                  kDeviceRequestTimeout);
    // The registry reads exactly these, without the distribution field.
    request.exactHeaders = HttpHeaders{authorizationSlot(), {"Content-Type", "application/json; charset=utf-8"}};
    request = deviceRequest(std::move(request), baseUrl, accessToken, m_options.client);

    const ApiAnswer answer = co_await m_api->fetch(request);
    // Tested before the general failure, which a 403 would also match. DeviceRevokedException is
    // itself an AppError, so callers that tell the two apart must catch it first.
    if (answer.statusCode == 403 && answer.body.contains("device revoked"))
        throw DeviceRevokedException();
    if (!answer.isSuccess())
        throw AppError(kRegisterFailed);
}

QCoro::Task<QList<AccountDevice>> DeviceRegistryService::listDevices(QString baseUrl, QString accessToken)
{
    ApiRequest request = api_routes::routeRequest("GET", devicesPath(), kDeviceRequestTimeout);
    request.headerSet = ApiHeaderSet::authorization;
    request = deviceRequest(std::move(request), baseUrl, accessToken, m_options.client);

    const ApiAnswer answer = co_await m_api->fetch(request);
    // The body is parsed before the status is looked at: a 500 answer with an HTML page raises
    // FormatError, while a 500 with a JSON body raises the load failure.
    const std::optional<Json> decoded = json::parse(answer.body);
    if (!decoded)
        throw FormatError(QStringLiteral("the device list is not JSON"));
    if (!answer.isSuccess() || !decoded->is_object())
        throw AppError(kLoadFailed);
    QList<AccountDevice> devices;
    const Json *list = json::member(*decoded, "devices");
    // An object without "devices" counts as an empty list, but one whose "devices" is something
    // other than an array is an error.
    if (!list)
        co_return devices;
    if (!list->is_array())
        throw AppError(kLoadFailed);
    for (const Json &element : *list) {
        if (element.is_object())
            devices.push_back(AccountDevice::fromJson(element));
    }
    co_return devices;
}

// The parameter hides the method of the same name, so this revokes the device the caller names.
// Only the status of the answer counts, and neither the stored id nor the cached list is touched.
QCoro::Task<void> DeviceRegistryService::revokeDevice(QString deviceId, QString baseUrl, QString accessToken)
{
    ApiRequest request = api_routes::routeRequest("DELETE", devicesPath({deviceId}), kDeviceRequestTimeout);
    request.headerSet = ApiHeaderSet::authorization;
    request = deviceRequest(std::move(request), baseUrl, accessToken, m_options.client);

    const ApiAnswer answer = co_await m_api->fetch(request);
    if (!answer.isSuccess())
        throw AppError(kRevokeFailed);
}

AccountSnapshotStore DeviceRegistryService::deviceStore(const QString &email) const
{
    return AccountSnapshotStore(m_snapshots, email, QStringLiteral("devices"), QStringLiteral("list"));
}

// Writes an object with the UTC time of saving and the devices array, the shape that
// loadCachedDevices() looks into.
QCoro::Task<void> DeviceRegistryService::saveCachedDevices(QString email, QList<AccountDevice> devices)
{
    Json list = Json::array();
    for (const AccountDevice &device : devices)
        list.push_back(device.toJson());
    Json document = Json::object();
    document["saved_at"] = json::fromString(m_clock->nowUtc().toIso8601());
    document["devices"] = std::move(list);
    const AccountSnapshotStore store = deviceStore(email);
    co_await store.save(JsonObject(std::move(document)));
}

// No stored document gives nullopt, whereas a document without a usable array gives an empty list,
// so callers can tell "never saved" from "no devices". Unlike listDevices(), it also drops entries
// that have no id.
QCoro::Task<std::optional<QList<AccountDevice>>> DeviceRegistryService::loadCachedDevices(QString email)
{
    const AccountSnapshotStore store = deviceStore(email);
    const std::optional<JsonObject> document = co_await store.load();
    if (!document)
        co_return std::nullopt;
    QList<AccountDevice> devices;
    const Json *list = json::member(document->json(), "devices");
    if (list && list->is_array()) {
        for (const Json &element : *list) {
            if (!element.is_object())
                continue;
            AccountDevice device = AccountDevice::fromJson(element);
            if (!device.id.isEmpty())
                devices.push_back(std::move(device));
        }
    }
    co_return devices;
}
