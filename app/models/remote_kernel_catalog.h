#pragma once

#include "agent_kernel/kernel_model_option.h"
#include "core/json.h"

#include <QtCore/QList>
#include <QtCore/QString>

// One kernel's catalogue as the account's workers published it, with the
// kernel's sign-in state.
struct RemoteKernelCatalog {
    QString authState = QStringLiteral("logged_out");
    // Only options with an id that are not hidden, in the published order.
    QList<KernelModelOption> catalog;

    // Lenient about everything except the shape of the list: a "catalog" that
    // is present but not a list, or an option whose own reader fails, throws
    // FormatError.
    static RemoteKernelCatalog fromJson(const Json &json);

    bool isSignedIn() const { return authState == QLatin1String("logged_in"); }

    friend bool operator==(const RemoteKernelCatalog &, const RemoteKernelCatalog &) = default;
};
