#pragma once

#include "core/json.h"

// Parses a test's JSON literal; a typo in the fixture fails the test instead
// of quietly reading as an empty object.
Json jsonFixture(const char *text);
