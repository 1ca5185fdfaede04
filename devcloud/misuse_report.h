#pragma once

#include <QtCore/QString>

#include <functional>

// What the servers of this folder say when they are used wrongly: a request
// body a test expected to be JSON, a port that cannot be opened, a TLS
// identity that does not load. The program logs it; the test binaries
// install a reporter that fails the running test instead.
void reportMisuse(const QString &what);

using MisuseReporter = std::function<void(const QString &what)>;
// Replaces the reporter for the whole process; an empty one restores the log.
void setMisuseReporter(MisuseReporter reporter);
