#pragma once

#include "core/json.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QString>

#include <chrono>
#include <optional>
#include <utility>

class TempDir;

// What one headless run of a program left behind.
struct HeadlessProgramRun {
    // -1 when it did not end within its limit (it is killed then).
    int exitCode = -1;
    QByteArray output;
    // The result document, when the file exists and holds JSON.
    std::optional<Json> document;
};

// The environment of a program run headless in the folder: HOME, the XDG
// folders and the temporary folder (TMPDIR) inside it, offscreen, no
// display or session bus, none of the self-tests' switches or the machine's
// headless token; then the variables added.
QProcessEnvironment headlessProgramEnvironment(const TempDir &folder,
                                               const QList<std::pair<QString, QString>> &variables);

// Runs the program until it ends or the limit passes (then it is killed),
// with this process's event loop running all the while, so servers of the
// test itself can answer it; reads the result document at resultPath.
HeadlessProgramRun runHeadlessProgram(const QString &program, const QProcessEnvironment &environment,
                                      const QString &resultPath,
                                      std::chrono::milliseconds limit = std::chrono::minutes(3));

// The document's keys in their order.
QStringList headlessDocumentKeys(const Json &document);
