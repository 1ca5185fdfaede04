#pragma once

#include "core/memory_credential_store.h"
#include "core/preference_store.h"
#include "core/virtual_clock.h"
#include "services/account_sync/account_snapshot_store.h"
#include "services/account_sync/session_cache_service.h"
#include "services/cloud/auth_service.h"
#include "services/cloud/device_registry_service.h"
#include "services/desktop/local_cache_cipher.h"

#include "devcloud/fake_cloud.h"
#include "support/temp_dir.h"

// The account's services put together the way the application wires them,
// on test parts: the virtual clock, the fake cloud, in-memory preference and
// credential stores, the cache cipher on a fixed key, the snapshot storage
// over them, the legacy session cache in a temporary application-support
// folder, and the device registry, which registers with the fake cloud.
struct AccountStack {
    AccountStack();
    // The same parts with the device registry registering at another cloud
    // (the development cloud) instead of the fake one.
    explicit AccountStack(const QString &cloudUrl);

    // The context of an AuthService over these parts, on the virtual clock.
    AuthServiceContext authContext();

    VirtualClock clock;
    FakeCloud cloud;
    MemoryPreferenceStore preferences;
    // The account's credentials. The cipher keeps its key in a store of its
    // own, so that a test sees here only what the account's services wrote.
    MemoryCredentialStore credentials;
    MemoryCredentialStore cipherKeys;
    LocalCacheCipher cipher{cipherKeys};
    AccountSnapshotStorage snapshots{preferences, cipher};
    TempDir supportRoot;
    SessionCacheService sessionCache{supportRoot.path()};
    // Where the device registry registers.
    QString cloudUrl;
    DeviceRegistryService devices{preferences, snapshots,
                                  DeviceRegistryOptions{.clock = &clock, .registrationBaseUrl = cloudUrl}};
};
