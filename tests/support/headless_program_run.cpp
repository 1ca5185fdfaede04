/*
 * Prepares an environment for a program, runs the program in it while the event loop turns, and
 * collects its output, exit code and JSON document. The caller builds the environment first and
 * hands it to the run. The result path goes to the run separately, so it has to be the one the
 * program learns from its variables. A program that does not start or end in time fails the test,
 * yet a run is still returned.
 */
#include "support/headless_program_run.h"

#include "support/event_loop.h"
#include "support/temp_dir.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>

#include <nlohmann/json.hpp>

QProcessEnvironment headlessProgramEnvironment(const TempDir &folder,
                                               const QList<std::pair<QString, QString>> &variables)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name :
         {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "TMPDIR"}) {
        const QString path = folder.filePath(QString::fromLatin1(name).toLower());
        QDir().mkpath(path);
        // Qt refuses a runtime folder others can read, and says so.
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        environment.insert(QString::fromLatin1(name), path);
    }
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    for (const char *name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "KELVRA_HEADLESS_AUTH_TOKEN",
                             "KELVRA_HEADLESS_SMOKE_TEST", "KELVRA_DESKTOP_STREAM_SMOKE_TEST",
                             "KELVRA_HEADLESS_RESULT_PATH", "KELVRA_DESKTOP_STREAM_SMOKE_RESULT_PATH"})
        environment.remove(QString::fromLatin1(name));
    // These come last so that they win: a test can set KELVRA_HEADLESS_SMOKE_TEST again although
    // the loop above removed it.
    for (const auto &[name, value] : variables)
        environment.insert(name, value);
    return environment;
}

HeadlessProgramRun runHeadlessProgram(const QString &program, const QProcessEnvironment &environment,
                                      const QString &resultPath, std::chrono::milliseconds limit)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, {});
    HeadlessProgramRun run;
    // On this way out the exit code stays -1 and the document unset, and the result file is not
    // looked at.
    if (!process.waitForStarted(30'000)) {
        ADD_FAILURE() << "cannot start " << program.toStdString() << ": " << process.errorString().toStdString();
        return run;
    }
    // Read as it comes, so a chatty program never blocks on a full pipe.
    const bool ended = waitUntil(
        [&] {
            run.output += process.readAll();
            return process.state() == QProcess::NotRunning;
        },
        limit);
    // Waiting after the kill lets the process really end before its QProcess is destroyed.
    if (!ended) {
        process.kill();
        process.waitForFinished(30'000);
        ADD_FAILURE() << program.toStdString() << " did not end in time; output: " << run.output.toStdString();
    } else {
        // A crash gives -1 too, but adds no test failure here, so the caller has to check the
        // code.
        run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }
    // Takes what arrived after the last read in the wait, including output written just before a
    // kill.
    run.output += process.readAll();
    QFile result(resultPath);
    // A missing file leaves the document unset without a failure; after a kill, a document already
    // written is still read.
    if (!resultPath.isEmpty() && result.open(QIODevice::ReadOnly))
        run.document = json::parse(result.readAll());
    return run;
}

QStringList headlessDocumentKeys(const Json &document)
{
    QStringList keys;
    for (const auto &[key, value] : document.items())
        keys << QString::fromStdString(key);
    return keys;
}
