/*
 * Builds the chain of objects that a stored sign-in depends on and hands out references into it.
 * One options value supplies the support folder, preference file, cloud address, keychain and
 * clock, and the nested struct turns it into preferences, credentials, cipher, snapshots, session
 * cache, device registry and finally the auth service. Each later object refers to earlier ones,
 * so construction order carries the design. The accessors return references that end with the
 * owning object.
 */
#include "services/self_test/self_test_desktop_login.h"

#include "core/clock.h"
#include "core/keychain_credential_store.h"
#include "core/preference_store.h"
#include "services/account_sync/account_snapshot_store.h"
#include "services/account_sync/session_cache_service.h"
#include "services/cloud/api_service.h"
#include "services/cloud/auth_service.h"
#include "services/cloud/device_registry_service.h"
#include "services/desktop/local_cache_cipher.h"
#include "services/desktop/runtime_paths.h"

#include <QtCore/QDir>

// The initialisers follow the declaration order of the fields, and C++ constructs by that order
// whatever the list says. Moving a field above one it uses would hand it a reference to an object
// not yet built.
struct SelfTestDesktopLogin::Stores {
    explicit Stores(const Options &options)
        : applicationSupportRoot(options.applicationSupportRoot)
        , clock(options.clock ? *options.clock : Clock::system())
        , preferences(options.preferencesFile, clock)
        , credentials(QStringLiteral("Tovira"), clock, KeychainCredentialStore::kDefaultAnswerLimit,
                      options.keychain ? options.keychain : qtKeychainBackend())
        , cipher(credentials)
        , snapshots(preferences, cipher)
        , sessionCache(options.applicationSupportRoot)
        , devices(preferences, snapshots, deviceOptions(options, clock))
        , auth([url = options.cloudBaseUrl] { return url; }, authContext(*this))
    {
    }

    static DeviceRegistryOptions deviceOptions(const Options &options, Clock &clock)
    {
        DeviceRegistryOptions made;
        made.clock = &clock;
        made.registrationBaseUrl = options.cloudBaseUrl;
        return made;
    }

    // Called while the last field is being built, so the five stores it refers to already exist.
    static AuthServiceContext authContext(Stores &stores)
    {
        AuthServiceContext context{stores.credentials, stores.preferences, stores.devices, stores.sessionCache,
                                   stores.snapshots};
        context.clock = &stores.clock;
        return context;
    }

    QString applicationSupportRoot;
    Clock &clock;
    FilePreferenceStore preferences;
    KeychainCredentialStore credentials;
    LocalCacheCipher cipher;
    AccountSnapshotStorage snapshots;
    SessionCacheService sessionCache;
    DeviceRegistryService devices;
    AuthService auth;
};

SelfTestDesktopLogin::SelfTestDesktopLogin(Options options)
    : m_stores(std::make_unique<Stores>(options))
{
}

SelfTestDesktopLogin::~SelfTestDesktopLogin() = default;

// Leaves the keychain and the clock unset, which makes the constructor pick the Qt keychain
// backend and the system clock.
SelfTestDesktopLogin::Options SelfTestDesktopLogin::forCurrentUser()
{
    Options options;
    options.applicationSupportRoot = SessionCacheService::defaultApplicationSupportRoot();
    options.preferencesFile = QDir(RuntimePaths::dataDir()).filePath(QStringLiteral("preferences.json"));
    options.cloudBaseUrl = ApiService::builtInBaseUrl();
    return options;
}

AuthService &SelfTestDesktopLogin::auth()
{
    return m_stores->auth;
}

PreferenceStore &SelfTestDesktopLogin::preferences()
{
    return m_stores->preferences;
}

CredentialStore &SelfTestDesktopLogin::credentials()
{
    return m_stores->credentials;
}

LocalCacheCipher &SelfTestDesktopLogin::cipher()
{
    return m_stores->cipher;
}

const QString &SelfTestDesktopLogin::applicationSupportRoot() const
{
    return m_stores->applicationSupportRoot;
}

// Ends the auth service only; the stores stay usable until this object is destroyed.
void SelfTestDesktopLogin::dispose()
{
    m_stores->auth.dispose();
}
