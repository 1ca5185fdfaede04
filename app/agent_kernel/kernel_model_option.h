#pragma once

#include "core/json.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

// One model of a kernel's catalogue. Its JSON form is the stored form of the
// settings' model catalogues and of the catalogue entries a worker uploads.
struct KernelModelOption {
    QString id{};
    QString displayName{};
    QString description{};
    QString defaultReasoningEffort{};
    QStringList supportedReasoningEfforts{};
    QStringList inputModalities{};
    bool isDefault = false;
    bool hidden = false;

    // Reads snake_case and camelCase keys ("model" for the id); the first
    // present non-null key wins. Texts are trimmed, list elements trimmed with
    // empty ones dropped. The flags hold only for JSON true. Throws
    // FormatError when a list key holds something other than a list.
    static KernelModelOption fromJson(const Json &json);
    // The eight snake_case keys, in field order.
    Json toJson() const;

    friend bool operator==(const KernelModelOption &, const KernelModelOption &) = default;
};
