#include "support/event_loop.h"
#include "support/temp_dir.h"

#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtNetwork/QTcpServer>

#include <csignal>

#include <gtest/gtest.h>

namespace {

quint16 freePort()
{
    QTcpServer probe;
    EXPECT_TRUE(probe.listen(QHostAddress(QHostAddress::LocalHost), 0));
    return probe.serverPort();
}

// The built program, started as a user starts it, in folders of the test's
// own and without a display.
class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"})
            environment.insert(QString::fromLatin1(name), folder.filePath(QString::fromLatin1(name).toLower()));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
        environment.remove(QStringLiteral("DISPLAY"));
        // A program of the machine (or of another test) on the usual
        // single-instance port must not be taken for this one's first
        // instance.
        environment.insert(QStringLiteral("TOVIRA_SINGLE_INSTANCE_PORT"), QString::number(freePort()));
        program.setProcessEnvironment(environment);
        program.setProcessChannelMode(QProcess::MergedChannels);
    }

    void TearDown() override
    {
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished();
        }
    }

    TempDir folder;
    QProcess program;
};

TEST_F(ProgramTest, RunsUntilAskedToEndThenStopsItsServicesAndExitsCleanly)
{
    QByteArray output;
    QObject::connect(&program, &QProcess::readyRead, [&] { output += program.readAll(); });
    program.start(QStringLiteral(TOVIRA_PROGRAM), {});
    ASSERT_TRUE(program.waitForStarted());
    ASSERT_TRUE(waitUntil([&] { return output.contains("[main] services started"); }, 30s)) << output.toStdString();

    ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
    ASSERT_TRUE(waitUntil([&] { return program.state() == QProcess::NotRunning; }, 30s)) << output.toStdString();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(program.exitCode(), 0) << output.toStdString();
}

} // namespace
