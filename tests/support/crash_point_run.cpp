/*
 * Runs the crash point child once, with its limits handed over in the environment, and turns its
 * standard output into a CrashPointRun. The closing summary becomes numbers, and the other lines
 * stay in order for failure() and transcript() to read.
 */
#include "support/crash_point_run.h"

#include "support/event_loop.h"

#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>

#include <gtest/gtest.h>

std::optional<QString> CrashPointRun::failure() const
{
    // A line "failed: disk full" gives "disk full". A run that ended well, or was killed before it
    // could report, has no such line.
    const QString prefix = QStringLiteral("failed: ");
    for (const QString &line : lines) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size());
    }
    return std::nullopt;
}

std::string CrashPointRun::transcript() const
{
    return (killed ? QStringLiteral("[killed] ") : QString()).toStdString()
        + lines.join(QStringLiteral(" | ")).toStdString();
}

CrashPointRun runCrashPointChild(const QStringList &arguments, const CrashPointLimits &limits)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // A limit set around the test itself would otherwise reach the child, so both variables are
    // dropped and only those asked for are put back.
    environment.remove(QStringLiteral("TOVIRA_CRASH_AT_OPERATION"));
    environment.remove(QStringLiteral("TOVIRA_DISK_FULL_AFTER_BYTES"));
    if (limits.crashAtOperation)
        environment.insert(QStringLiteral("TOVIRA_CRASH_AT_OPERATION"), QString::number(*limits.crashAtOperation));
    if (limits.diskFullAfterBytes)
        environment.insert(QStringLiteral("TOVIRA_DISK_FULL_AFTER_BYTES"),
                           QString::number(*limits.diskFullAfterBytes));

    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QStringLiteral(TOVIRA_CRASH_POINT_CHILD), arguments);
    CrashPointRun run;
    // The loop runs meanwhile: the child may talk to a fake server of this
    // process.
    if (!child.waitForStarted()
        || !waitUntil([&] { return child.state() == QProcess::NotRunning; }, std::chrono::minutes(2))) {
        ADD_FAILURE() << "the crash point child did not run to its end: " << child.errorString().toStdString();
        child.kill();
        child.waitForFinished();
        run.killed = true;
        return run;
    }
    // A child ended by a signal gives CrashExit. One that reports a failure ends with status 1, a
    // normal exit, so killed stays false.
    run.killed = child.exitStatus() == QProcess::CrashExit;
    const QString output = QString::fromUtf8(child.readAllStandardOutput());
    for (const QString &line : output.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // "operations " is 11 characters long and "written " is 8, so "operations 42" gives 42.
        if (line.startsWith(QLatin1String("operations ")))
            run.operations = line.mid(11).toLongLong();
        else if (line.startsWith(QLatin1String("written ")))
            run.bytesWritten = line.mid(8).toLongLong();
        else
            run.lines.append(line);
    }
    return run;
}
