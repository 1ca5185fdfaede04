#pragma once

#include "core/date_time.h"
#include "core/json.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

// One desktop build that the cloud's manifest "desktop-update.json"
// describes.
struct AppUpdateInfo {
    QString app;
    QString platform = QStringLiteral("android");
    QString versionName;
    qint64 versionCode = 0;
    bool forced = false;
    QString title = QStringLiteral("发现新版本");
    QStringList changelog;
    QString url;
    QString sha256;
    qint64 size = 0;
    // Read and held; the desktop decides nothing on them.
    qint64 minSupportedVersionCode = 0;
    qint64 accountProtocol = 0;
    qint64 minimumAccountProtocol = 0;
    std::optional<DateTime> legacyProtocolRetirementAt;

    // Every key is optional. FormatError "更新清单格式无效" when a text or
    // list key holds another JSON type.
    static AppUpdateInfo fromJson(const Json &manifest);

    // The version name; else the build number when it is at least 1; else
    // "未知版本".
    QString resolvedVersionLabel() const;
    // "" below 1 byte, then B, KB and MB with one decimal, GB with two.
    QString sizeLabel() const;
    // The URL's last path segment; "kelvra-<label>.apk" when it has none.
    QString resolvedFileName() const;
    AppUpdateInfo copyWith(const QString &newUrl) const;

    friend bool operator==(const AppUpdateInfo &, const AppUpdateInfo &) = default;
};
