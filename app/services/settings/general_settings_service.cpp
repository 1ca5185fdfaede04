/*
 * Turns stored preferences and the system's start-up entry into answers for the application. The
 * download part is synchronous: the stored folder and a file name become a path that is still
 * free. Both start-up calls wrap their system work in a function for a worker thread and hand it
 * to one shared routine, which queues it, awaits it and stores the state read back. Helper
 * programs started by that work block their thread until they end or reach the time limit.
 */
#include "services/settings/general_settings_service.h"

#include "agent_kernel/agent_child_environment.h"
#include "core/errors.h"
#include "core/preference_store.h"
#include "core/worker_thread.h"
#include "platform/launch_at_startup.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QProcess>

#include <filesystem>
#include <system_error>

namespace {

// A helper that has not ended by then is taken for hung.
constexpr int kHelperLimitMs = 30000;
// Numbered names tried before the folder is taken for unusable.
constexpr int kMaxCandidates = 10000;

// Runs on a worker thread: blocking waits, no event loop.
int runToEnd(const std::string &program, const std::vector<std::string> &arguments)
{
    QProcess process;
    process.setProgram(QString::fromStdString(program));
    QStringList list;
    for (const std::string &argument : arguments)
        list.append(QString::fromStdString(argument));
    process.setArguments(list);
    process.setProcessEnvironment(helperProcessEnvironment());
    // With the three streams on the null device the child cannot wait for input, nor stall on a
    // full pipe that nobody reads.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start();
    // Without a limit the wait ends only when the start has succeeded or failed, so false here
    // means a failed start and not a slow one.
    if (!process.waitForStarted(-1))
        throw StateError(QString::fromStdString(program) + QStringLiteral(" could not be started: ")
                         + process.errorString());
    if (!process.waitForFinished(kHelperLimitMs)) {
        // The second wait lets the killed child end before the QProcess is destroyed. The caller
        // gets -1 for a helper killed here as well as for one that crashed.
        process.kill();
        process.waitForFinished(-1);
        return -1;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

std::shared_ptr<LaunchAtStartup> systemLaunchAtStartup()
{
    const QString program = QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
    return createLaunchAtStartup(program.toStdString(), runToEnd);
}

// Anything at the path, a dangling link included. A path that cannot even be
// looked at counts as taken: nothing is written where it cannot be checked.
bool isTaken(const QString &path)
{
    std::error_code error;
    const std::filesystem::file_status status =
        std::filesystem::symlink_status(std::filesystem::path(path.toStdU16String()), error);
    // symlink_status() looks at the link itself; status() would follow a dangling link and report
    // not_found. A failed look gives the type none, which differs from not_found and so counts as
    // taken.
    return status.type() != std::filesystem::file_type::not_found;
}

} // namespace

// Without an entry the program's own path is asked from QCoreApplication, so the application
// object has to exist before this service is built.
GeneralSettingsService::GeneralSettingsService(PreferenceStore &preferences,
                                               std::shared_ptr<LaunchAtStartup> launchAtStartup)
    : m_preferences(preferences)
    , m_launchAtStartup(launchAtStartup ? std::move(launchAtStartup) : systemLaunchAtStartup())
{
}

QString GeneralSettingsService::downloadDirectory() const
{
    return m_preferences.string(QString::fromLatin1(kDownloadPathKey)).value_or(QString()).trimmed();
}

std::optional<QString> GeneralSettingsService::automaticDownloadTarget(const QString &fileName) const
{
    const QString folder = downloadDirectory();
    if (folder.isEmpty())
        return std::nullopt;
    const QString trimmed = fileName.trimmed();
    // Both searches give -1 when there is no separator, and mid(0) then keeps the whole name.
    // "a/b\c.txt" gives "c.txt", so directory parts of the given name do not reach the target.
    const qsizetype separator = std::max(trimmed.lastIndexOf(u'/'), trimmed.lastIndexOf(u'\\'));
    const QString name = trimmed.mid(separator + 1);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return std::nullopt;
    // mkpath() also succeeds for a folder that exists already.
    if (!QDir().mkpath(folder))
        throw FileSystemError(QStringLiteral("Cannot create the download folder"), folder);

    const QDir dir(folder);
    const QString first = dir.filePath(name);
    if (!isTaken(first))
        return first;
    // A leading dot starts a hidden name, not an extension.
    const qsizetype dot = name.lastIndexOf(u'.');
    // "report.tar.gz" splits into "report.tar" and ".gz", giving "report.tar (2).gz". For
    // ".profile" the dot is at 0, so the whole name is the stem and the result is ".profile (2)".
    const QString stem = dot > 0 ? name.left(dot) : name;
    const QString extension = dot > 0 ? name.mid(dot) : QString();
    // Counting starts at 2 because the plain name is the first candidate; 9999 numbered names are
    // tried before giving up.
    for (int number = 2; number <= kMaxCandidates; ++number) {
        const QString candidate =
            dir.filePath(stem + QStringLiteral(" (") + QString::number(number) + QLatin1Char(')') + extension);
        if (!isTaken(candidate))
            return candidate;
    }
    throw FileSystemError(QStringLiteral("No free file name in the download folder"), folder);
}

QCoro::Task<bool> GeneralSettingsService::launchAtStartupEnabled()
{
    // The function holds its own share of the entry instead of this service, so a job still
    // running on the worker thread keeps the entry alive after the service is gone.
    const std::shared_ptr<LaunchAtStartup> entry = m_launchAtStartup;
    const std::function<QCoro::Task<bool>()> read = [entry] {
        return runOnWorkerThread<bool>([entry] { return entry->isEnabled(); });
    };
    return settleLaunchAtStartup(read);
}

QCoro::Task<bool> GeneralSettingsService::setLaunchAtStartup(bool enabled)
{
    const std::shared_ptr<LaunchAtStartup> entry = m_launchAtStartup;
    const std::function<QCoro::Task<bool>()> change = [entry, enabled] {
        // Change and read-back form one job, so no other queued operation comes between them.
        return runOnWorkerThread<bool>([entry, enabled] {
            entry->setEnabled(enabled);
            return entry->isEnabled();
        });
    };
    return settleLaunchAtStartup(change);
}

QCoro::Task<bool> GeneralSettingsService::settleLaunchAtStartup(std::function<QCoro::Task<bool>()> operation)
{
    // The token is taken before the first wait. The service may be destroyed while the operation
    // runs; the members are then left alone and the caller still gets the state. The operation is
    // a by-value parameter, so it lives in the coroutine after the calling method has returned.
    const LifetimeToken alive = m_lifetime.token();
    QCoro::Task<bool> queued = m_launchChain.run(operation);
    const bool enabled = co_await std::move(queued);
    if (alive && !m_preferences.setBoolean(QString::fromLatin1(kLaunchAtStartupKey), enabled))
        throw StateError(QStringLiteral("Cannot store the launch-at-start-up state"));
    co_return enabled;
}

bool GeneralSettingsService::minimizeToTrayEnabled() const
{
    return m_preferences.boolean(QString::fromLatin1(kMinimizeToTrayKey)).value_or(true);
}

void GeneralSettingsService::setMinimizeToTray(bool enabled)
{
    if (!m_preferences.setBoolean(QString::fromLatin1(kMinimizeToTrayKey), enabled))
        throw StateError(QStringLiteral("Cannot store the tray setting"));
}
