#pragma once

#include <QtCore/QString>

#include <optional>

// The program's own words for the failure texts that reach the screens from
// outside, as the cloud or an agent wrote them: "session not found", an
// agent's "Aborted". A text it does not know gives none; the screens show
// such a text as it came, behind their own lead-in.
std::optional<QString> knownOutsideFailureText(const QString &text);

// The text itself when it is not known.
QString outsideFailureText(const QString &text);
