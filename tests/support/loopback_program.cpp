/*
 * Runs programs against a development cloud and a private keyring that belong to the test. start()
 * comes first, since storing the login needs both of them. After that, helpers and the program
 * itself each get a newly built environment with the same home folder and keyring, which is how
 * values stored by a helper are found by the program in a later run. Both kinds of run end in
 * runInEnvironment(), which waits, gathers the output and reads the result document.
 */
#include "support/loopback_program.h"

#include "support/event_loop.h"
#include "support/headless_program_environment.h"

#include <QtCore/QFile>
#include <QtCore/QProcess>

ProgramRun runInEnvironment(const QString &program, const QStringList &arguments, QProcessEnvironment environment,
                            const QList<std::pair<QString, QString>> &variables, const QString &resultPath,
                            std::chrono::milliseconds limit)
{
    // The environment is this function's own copy, and a variable given here replaces one of the
    // same name in it. Self-test switches removed by removeMachineSession() come back this way.
    for (const auto &[name, value] : variables)
        environment.insert(name, value);
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    ProgramRun run;
    // The event loop runs while it waits: the test's own servers answer.
    const bool ended = waitUntil(
        [&] {
            run.output += process.readAll();
            return process.state() == QProcess::NotRunning;
        },
        limit);
    // A program killed at the limit keeps the initial exit code of -1, and so does one that
    // crashed.
    if (!ended) {
        process.kill();
        process.waitForFinished(10'000);
    } else if (process.exitStatus() == QProcess::NormalExit) {
        run.exitCode = process.exitCode();
    }
    // Output can still arrive between the last read in the wait and the end of the process.
    run.output += process.readAll();
    if (!resultPath.isEmpty()) {
        QFile result(resultPath);
        if (result.open(QIODevice::ReadOnly))
            run.document = json::parse(result.readAll());
    }
    return run;
}

// The port follows the caller's arguments, so the cloud listens where the program's built-in
// address points.
LoopbackProgram::LoopbackProgram(QStringList cloudArguments)
    : m_cloud(cloudArguments << QStringLiteral("--port") << QString::number(TOVIRA_LOOPBACK_CLOUD_PORT))
{
}

LoopbackProgram::~LoopbackProgram() = default;

QString LoopbackProgram::program()
{
    return QStringLiteral(TOVIRA_LOOPBACK_PROGRAM);
}

QString LoopbackProgram::cloudUrl()
{
    return QStringLiteral("http://127.0.0.1:%1").arg(TOVIRA_LOOPBACK_CLOUD_PORT);
}

QString LoopbackProgram::start()
{
    if (!m_cloud.start())
        return m_cloud.error();
    if (m_cloud.url() != cloudUrl())
        return QStringLiteral("the development cloud listens on %1, not on %2").arg(m_cloud.url(), cloudUrl());
    QProcessEnvironment keyringEnvironment = environment();
    return m_keyring.start(keyringEnvironment);
}

QProcessEnvironment LoopbackProgram::environment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The XDG folders are set to their usual places under home, because inherited values would
    // otherwise lead the child outside the test's folder.
    const QString home = m_folder.filePath(QStringLiteral("home"));
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // This has to come before the keyring's prepare(): it removes DBUS_SESSION_BUS_ADDRESS, and in
    // the other order would also remove a private bus address set there.
    removeMachineSession(environment);
    m_keyring.prepare(environment);
    return environment;
}

QString LoopbackProgram::storeDesktopLogin()
{
    // The password is passed as a variable, which keeps it off the helper's command line.
    const ProgramRun written =
        runHelper(QStringLiteral(TOVIRA_DESKTOP_LOGIN_WRITER), {cloudUrl(), m_cloud.account()},
                  {{QStringLiteral("TOVIRA_DESKTOP_LOGIN_PASSWORD"), m_cloud.password()}});
    if (written.exitCode == 0)
        return {};
    return QStringLiteral("desktop_login_writer ended with %1: %2")
        .arg(written.exitCode)
        .arg(QString::fromUtf8(written.output));
}

ProgramRun LoopbackProgram::run(const QList<std::pair<QString, QString>> &variables, const QString &resultPath,
                                std::chrono::milliseconds limit)
{
    return runInEnvironment(program(), {}, environment(), variables, resultPath, limit);
}

ProgramRun LoopbackProgram::runHelper(const QString &program, const QStringList &arguments,
                                      const QList<std::pair<QString, QString>> &variables,
                                      std::chrono::milliseconds limit)
{
    // The empty result path means no document is read, so a helper is judged by its exit code and
    // output.
    return runInEnvironment(program, arguments, environment(), variables, QString(), limit);
}
