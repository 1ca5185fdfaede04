/*
 * Builds one kernel's catalogue from JSON in two steps, the sign-in state and then the options, so
 * a missing list still leaves the state readable.
 */
#include "models/remote_kernel_catalog.h"

#include "core/errors.h"

#include <nlohmann/json.hpp>

RemoteKernelCatalog RemoteKernelCatalog::fromJson(const Json &json)
{
    RemoteKernelCatalog result;
    const Json *authState = json::member(json, "auth_state");
    // Absent and null keep the "logged_out" default, whereas a value without a text form gives an
    // empty state; neither counts as signed in.
    if (authState && !authState->is_null())
        result.authState = json::asTextForm(*authState).value_or(QString()).trimmed();

    const Json *options = json::member(json, "catalog");
    if (!options || options->is_null())
        return result;
    if (!options->is_array())
        throw FormatError(QStringLiteral("Kernel catalog is not a list"));
    for (const Json &element : *options) {
        if (!element.is_object())
            continue;
        KernelModelOption option = KernelModelOption::fromJson(element);
        if (option.id.isEmpty() || option.hidden)
            continue;
        result.catalog.push_back(std::move(option));
    }
    return result;
}
