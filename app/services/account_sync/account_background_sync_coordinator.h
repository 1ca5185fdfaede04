#pragma once

#include "services/account_sync/account_sync_coordinator.h"
#include "services/cloud/background_account_sync.h"

#include <functional>
#include <memory>

// The coordinator factory of the background sync: an isolated
// AccountSyncCoordinator per run, seen through the interface that sync
// drives.
std::function<std::unique_ptr<BackgroundSyncCoordinator>(ApiService &api)>
accountBackgroundSyncCoordinatorFactory(AccountSyncCoordinatorContext context);
