#pragma once

#include "core/json.h"

#include <QtCore/QString>

// The work mode of the Devin adapter. Its one value: every session is put
// into the agent's "bypass" mode, and every permission request is confirmed
// by the adapter itself. Diagnostic records name it "bypass".
enum class DevinAcpWorkMode {
    bypass,
};

QString devinWorkModeName(DevinAcpWorkMode mode);

// Whether a configuration option's offered values include the wanted one
// (compared trimmed and in lower case): a list when any element does; an
// object by its "value" (else "id") or its nested "options" (grouped
// options); any other value by its text form.
bool configValueContains(const Json &value, const QString &wanted);
