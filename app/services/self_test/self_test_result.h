#pragma once

#include "core/date_time.h"
#include "core/environment.h"
#include "core/json.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <exception>
#include <optional>

// What the headless self-tests share: where a result document goes, how it
// is written, and how a failure text is cleaned of credentials before it is
// stored.
namespace self_test {

// The variable's value, trimmed, when it is not blank; else `defaultName` in
// this user's own folder under the temporary location (made for the user
// alone); none when there is no default name.
std::optional<QString> resultPath(const EnvironmentMap &environment, const QString &variable,
                                  const QString &defaultName);

// The folder under the temporary location that only this user can read:
// the temporary folder is shared, so a predictable name there could be a
// link or a file another user planted. A StateError when it cannot be made
// safely.
QString userTemporaryFolder();

// Writes the document (two-blank indentation, UTF-8, characters outside
// ASCII unescaped) through a temporary file and a rename, so a reader never
// sees half a document; missing parent folders are made. Raises on failure.
void writeResult(const QString &path, const Json &document);

// The document's exit code (0 when `ok` is true, else 1) after writing it;
// a document that cannot be written prints one "[self-test] result write
// failed: …" line and gives 1.
int finish(const std::optional<QString> &path, const Json &document);

// The failure text with every credential replaced: "Bearer", "Worker" and
// "Basic" authorizations, "token=", "password=", "api_key=" forms, the same
// keys in JSON ("\"token\": \"…\"") and header ("X-Api-Key: …") form,
// cookies, and each of `credentials` (the secrets the test read) wherever it
// occurs. Trimmed.
QString sanitize(const QString &text, const QStringList &credentials = {});

// The failure's text ("Bad state: …" for a state failure), sanitised.
QString failureText(const std::exception_ptr &failure, const QStringList &credentials = {});

// "2026-01-31T08:15:02.123Z", six decimals when the microseconds are not zero.
QString timestamp(const DateTime &time);

} // namespace self_test
