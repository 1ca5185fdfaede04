#pragma once

#include "core/json.h"

#include <QtCore/QStringList>

// Parses a test's JSON literal; a typo in the fixture fails the test instead
// of quietly reading as an empty object.
Json jsonFixture(const char *text);

// An object's keys in their order (a result document's order is part of
// what it promises).
QStringList jsonKeys(const Json &object);
