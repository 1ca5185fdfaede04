#pragma once

#include "services/self_test/self_test_desktop_login.h"

#include "support/map_keychain.h"
#include "support/temp_dir.h"

#include <memory>

// The stores of a desktop sign-in kept in the test's folder, against the
// cloud at the address; copies made with the same keychain share what was
// stored.
inline SelfTestDesktopLogin::Options selfTestLoginOptions(const TempDir &folder, const QString &cloudUrl,
                                                          std::shared_ptr<MapKeychain> keychain)
{
    SelfTestDesktopLogin::Options options;
    options.applicationSupportRoot = folder.filePath(QStringLiteral("support"));
    options.preferencesFile = folder.filePath(QStringLiteral("support/preferences.json"));
    options.cloudBaseUrl = cloudUrl;
    options.keychain = std::move(keychain);
    return options;
}
