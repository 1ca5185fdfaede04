#pragma once

#include "core/errors.h"
#include "models/account_device.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class AccountSnapshotStorage;
class AccountSnapshotStore;
class ApiService;
class Clock;
class PreferenceStore;
class QNetworkAccessManager;

// The cloud says this device was revoked; the caller signs the user out.
class DeviceRevokedException : public AppError {
public:
    DeviceRevokedException();
};

struct DeviceRegistryOptions {
    // "now" of the cached list and the requests' deadlines; the system clock
    // when none is given.
    Clock *clock = nullptr;
    // The shared HTTP client, not owned; each request opens a connection of
    // its own when none is given.
    QNetworkAccessManager *client = nullptr;
    // Where the registration goes; the built-in cloud address when empty.
    QString registrationBaseUrl = {};
};

// This installation's device id and name, and the account's devices in the
// cloud. It keeps no state of its own beyond the preference store and the
// snapshot storage, which hold the id and the cached device list.
class DeviceRegistryService {
public:
    static constexpr const char *kDeviceIdKey = "account_device.id";
    static constexpr const char *kDeviceIdPrefix = "kelvra_";
    // The prefix of ids made by older versions, rewritten on first read.
    static constexpr const char *kOldDeviceIdPrefix = "molvek_";
    static constexpr const char *kRevokedMessage = "device_revoked";

    DeviceRegistryService(PreferenceStore &preferences, AccountSnapshotStorage &snapshots,
                          DeviceRegistryOptions options = {});
    ~DeviceRegistryService();

    // The stored id, trimmed; an old-prefix id rewritten and stored; a new
    // "kelvra_<epoch ms>_<22 base64url chars>" id made and stored on first
    // use. Reading, making and storing happen without a suspension, so
    // callers that overlap always get one and the same id. StateError when
    // the id cannot be stored.
    QString deviceId();
    // The host name, trimmed; "Desktop" when it is empty.
    static QString deviceName();

    // Stores an id the cloud assigned (trimmed, 1 to 255 characters); true
    // when the stored id changed. StateError when it cannot be stored.
    bool bindAuthenticatedDeviceId(const QString &id);

    // Registers this device with the cloud. Nothing is sent for a blank
    // token or base URL; a base URL that is not https (plain http only on
    // loopback) raises ArgumentError, here and in the two calls below. DeviceRevokedException when the cloud answers 403
    // with "device revoked" in the body; AppError("register device failed")
    // for any other answer outside 2xx. Connection failures and the time-out
    // pass through.
    QCoro::Task<void> registerCurrentDevice(QString accessToken);
    // The account's devices in the cloud's order. AppError("load devices
    // failed") for a refused answer or a "devices" value that is not a list.
    QCoro::Task<QList<AccountDevice>> listDevices(QString baseUrl, QString accessToken);
    // AppError("revoke device failed") for an answer outside 2xx.
    QCoro::Task<void> revokeDevice(QString deviceId, QString baseUrl, QString accessToken);

    // The account's cached list: {"saved_at": now in UTC, "devices": [...]}.
    QCoro::Task<void> saveCachedDevices(QString email, QList<AccountDevice> devices);
    // None when nothing readable is cached; devices with an empty id are
    // dropped. Never raises for bad data.
    QCoro::Task<std::optional<QList<AccountDevice>>> loadCachedDevices(QString email);
    AccountSnapshotStore deviceStore(const QString &email) const;

private:
    QString newDeviceId() const;
    void store(const QString &id);

    PreferenceStore &m_preferences;
    AccountSnapshotStorage &m_snapshots;
    DeviceRegistryOptions m_options;
    Clock *m_clock;
    // Every request names its own address and token.
    std::unique_ptr<ApiService> m_api;
};
