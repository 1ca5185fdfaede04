#pragma once

#include "core/json.h"
#include "support/dev_cloud_process.h"
#include "support/private_keyring.h"
#include "support/temp_dir.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <chrono>
#include <optional>
#include <utility>

// What one run of a program left behind.
struct ProgramRun {
    // -1 when it did not end within its limit (it is killed then).
    int exitCode = -1;
    QByteArray output;
    // The result document, when the file exists and holds JSON.
    std::optional<Json> document;
};

// Runs the program in the environment plus the variables until it ends or
// the limit passes (then it is killed), with the event loop running so that
// the test's own servers answer it, and reads the result document at
// resultPath when one is given.
ProgramRun runInEnvironment(const QString &program, const QStringList &arguments, QProcessEnvironment environment,
                            const QList<std::pair<QString, QString>> &variables, const QString &resultPath,
                            std::chrono::milliseconds limit);

// The program built with the loopback cloud address (TOVIRA_LOOPBACK_PROGRAM,
// whose built-in cloud is http://127.0.0.1:TOVIRA_LOOPBACK_CLOUD_PORT), the
// development cloud started on that port, a keyring of its own on a private
// session bus, and home and data folders of the test's own: the whole
// program as a user runs it, signed in through the keychain.
//
// Only one can run at a time on a machine (the port is fixed): CTest runs
// the test suites whose names contain "LoopbackProgram" one after another.
class LoopbackProgram {
public:
    explicit LoopbackProgram(QStringList cloudArguments = {});
    ~LoopbackProgram();
    LoopbackProgram(const LoopbackProgram &) = delete;
    LoopbackProgram &operator=(const LoopbackProgram &) = delete;

    // Starts the cloud on the fixed port and the private bus with its
    // keyring; gives why not, or nothing.
    QString start();

    DevCloudProcess &cloud() { return m_cloud; }
    TempDir &folder() { return m_folder; }

    // The environment every child runs in: HOME and the XDG folders inside
    // folder(), the private bus, offscreen, no display, nothing of the
    // machine's session or of a self-test's switches.
    QProcessEnvironment environment() const;

    // Signs the development account in the way the program does and stores
    // the sign-in where the program reads it (the keychain on the private
    // bus, the preferences in the home folder); gives why not, or nothing.
    QString storeDesktopLogin();

    // Runs the program with these variables added to environment() until it
    // ends or the limit passes (then it is killed), and reads the result
    // document at resultPath when one is given.
    ProgramRun run(const QList<std::pair<QString, QString>> &variables, const QString &resultPath,
                   std::chrono::milliseconds limit = std::chrono::minutes(3));

    // Runs another program in environment() plus the variables, likewise.
    ProgramRun runHelper(const QString &program, const QStringList &arguments,
                         const QList<std::pair<QString, QString>> &variables,
                         std::chrono::milliseconds limit = std::chrono::minutes(1));

    // The loopback program's path, and its built-in cloud address.
    static QString program();
    static QString cloudUrl();

private:
    TempDir m_folder;
    DevCloudProcess m_cloud;
    PrivateKeyring m_keyring;
};
