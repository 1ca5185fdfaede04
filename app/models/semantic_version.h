#pragma once

#include <QtCore/QString>

// Compares two dotted version texts: each is trimmed and split at "."; the
// first three parts count, a part that is not an integer and a missing part
// both count as 0. Negative when a is lower, 0 when equal, positive when a is
// higher. 1.2 equals 1.2.0, 1.10.0 is above 1.9.9, 1.2.3.9 equals 1.2.3.
int compareSemanticVersions(const QString &a, const QString &b);

// Three groups of ASCII digits joined by dots ("1.2.3"), nothing around them.
// Only such texts name a runtime version (and its folder).
bool matchesVersionPattern(const QString &text);
