#pragma once

#include "core/json.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

// One model of a kernel's catalogue.
struct KernelModelOption {
    QString id;
    QString displayName;
    QString description;
    QString defaultReasoningEffort;
    QStringList supportedReasoningEfforts;
    QStringList inputModalities;
    bool isDefault = false;
    bool hidden = false;

    // Reads both the snake_case and the camelCase keys (first present, non-null
    // key wins). Texts are trimmed; list elements are trimmed and empty ones
    // dropped. Throws FormatError when a list key holds something other than a
    // list; everything else is lenient.
    static KernelModelOption fromJson(const Json &json);
    // The eight snake_case keys in field order.
    Json toJson() const;

    friend bool operator==(const KernelModelOption &, const KernelModelOption &) = default;
};
