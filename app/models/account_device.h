#pragma once

#include "core/json.h"

#include <QtCore/QString>

// One device of the signed-in account, as the cloud lists it.
struct AccountDevice {
    QString id;
    QString name;
    QString platform;
    QString kind;
    QString appVersion;
    QString createdAt;
    QString lastSeen;

    // Lenient: each member's text form, "" when absent or null.
    static AccountDevice fromJson(const Json &json);
    // The seven keys in the order of the fields.
    Json toJson() const;

    friend bool operator==(const AccountDevice &, const AccountDevice &) = default;
};
