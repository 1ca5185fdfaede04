/*
 * Ends app-server processes whose parent is not a running tovira process, by two separate routes
 * that apply the same tests: executable name, location under the versions folder, an app-server
 * argument and the parent's name. stopWithPowerShell hands the whole job to a script and reads
 * back one number, while stopFromProcScan first collects /proc into a table and then tests its
 * entries. The two share no state, and the script holds its own copy of the tests, so a change to
 * the rule has to be made in both.
 */
#include "agent_kernel/codex/codex_stale_app_servers.h"

#include "platform/forced_process_kill.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QProcess>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QRegularExpression>

#include <qcoro/qcoroprocess.h>

#include <chrono>

namespace codex_stale_app_servers {

namespace {

// kScript spells this name out again after $env:, so the two must change together.
const QString kFolderVariable = QStringLiteral("TOVIRA_CODEX_MANAGED_VERSIONS");

// The folder comes from the environment so that no outside text is ever
// parsed as PowerShell.
const QString kScript = QStringLiteral(R"PS($ErrorActionPreference = 'Stop'
$root = [System.IO.Path]::GetFullPath($env:TOVIRA_CODEX_MANAGED_VERSIONS).TrimEnd('\') + '\'
$all = @(Get-CimInstance -ClassName Win32_Process)
$byId = @{}
foreach ($p in $all) { $byId[[int64]$p.ProcessId] = $p }
$count = 0
foreach ($p in $all) {
  if (-not ([string]$p.Name).Equals('codex.exe', [System.StringComparison]::OrdinalIgnoreCase)) { continue }
  $path = [string]$p.ExecutablePath
  if ([string]::IsNullOrWhiteSpace($path)) { continue }
  if (-not $path.StartsWith($root, [System.StringComparison]::OrdinalIgnoreCase)) { continue }
  if (-not ([string]$p.CommandLine -match '(?i)(?:^|\s)app-server(?:\s|$)')) { continue }
  $parentId = [int64]$p.ParentProcessId
  if ($parentId -ne 0 -and $byId.ContainsKey($parentId)) {
    if (([string]$byId[$parentId].Name).Equals('tovira.exe', [System.StringComparison]::OrdinalIgnoreCase)) { continue }
  }
  Stop-Process -Id $p.ProcessId -Force -ErrorAction SilentlyContinue
  $count++
}
Write-Output $count
)PS");

// The argument must stand as a whole word: "codex app-server --x" matches, but "codex
// my-app-server" does not, because a hyphen is no boundary here.
const QRegularExpression &appServerArgument()
{
    static const QRegularExpression pattern(QStringLiteral("(?i)(?:^|\\s)app-server(?:\\s|$)"));
    return pattern;
}

struct ProcEntry {
    qint64 parent = 0;
    QString executable;
    QString commandLine;
};

// The parent id from /proc/<pid>/stat; the name field may hold spaces and
// parentheses, so parsing starts after its last ")".
qint64 parentOf(const QByteArray &stat)
{
    const qsizetype close = stat.lastIndexOf(')');
    if (close < 0)
        return 0;
    // Skips the ") " so that field 0 is the state and field 1 the parent id: "12 (a b) S 7 12"
    // leaves "S 7 12" and gives 7.
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    return fields.size() > 1 ? fields.at(1).toLongLong() : 0;
}

} // namespace

QCoro::Task<int> stopWithPowerShell(QString versionsFolder)
{
    QProcess process;
    // Starts from the inherited environment because setting one replaces the whole set of
    // variables the child sees.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(kFolderVariable, versionsFolder);
    process.setProcessEnvironment(environment);
    const QStringList arguments{QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"),
                                QStringLiteral("-ExecutionPolicy"), QStringLiteral("Bypass"),
                                QStringLiteral("-Command"), kScript};
    const QString program = QStringLiteral("powershell.exe");
    auto wrapped = qCoro(process);
    if (!co_await wrapped.start(program, arguments))
        co_return 0;
    // After a timeout the result is 0 even if the script has already ended some processes, since
    // it prints its count only at the end.
    if (!co_await wrapped.waitForFinished(std::chrono::seconds(8))) {
        process.kill();
        process.waitForFinished(1000);
        co_return 0;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        co_return 0;
    static const QRegularExpression lineBreaks(QStringLiteral("[\\r\\n]+"));
    QStringList lines;
    for (const QString &line : QString::fromLocal8Bit(process.readAllStandardOutput()).split(lineBreaks)) {
        if (!line.trimmed().isEmpty())
            lines.append(line.trimmed());
    }
    if (lines.isEmpty())
        co_return 0;
    // The count is the last thing the script prints, so earlier lines do not matter:
    // "note\r\n3\r\n" gives 3.
    bool ok = false;
    const int count = lines.constLast().toInt(&ok);
    co_return ok ? count : 0;
}

QCoro::Task<int> stopFromProcScan(QString versionsFolder)
{
    QString root = QDir::cleanPath(QFileInfo(versionsFolder).absoluteFilePath());
    while (root.endsWith(QLatin1Char('/')) && root.size() > 1)
        root.chop(1);
    // The closing slash keeps the prefix test to this folder: "/opt/v/" does not match
    // "/opt/v2/codex".
    root += QLatin1Char('/');

    // One snapshot of every process, then the rule over it.
    QHash<qint64, ProcEntry> processes;
    const QStringList ids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &id : ids) {
        bool ok = false;
        const qint64 pid = id.toLongLong(&ok);
        if (!ok)
            continue;
        const QString base = QStringLiteral("/proc/") + id;
        QFile stat(base + QStringLiteral("/stat"));
        // A process can end between the listing and this read; it is then left out.
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        ProcEntry entry;
        entry.parent = parentOf(stat.readAll());
        entry.executable = QFile::symLinkTarget(base + QStringLiteral("/exe"));
        QFile commandLine(base + QStringLiteral("/cmdline"));
        if (commandLine.open(QIODevice::ReadOnly)) {
            QByteArray bytes = commandLine.readAll();
            // The kernel separates the arguments with NUL bytes; as spaces they give the pattern
            // its word boundaries.
            bytes.replace('\0', ' ');
            entry.commandLine = QString::fromLocal8Bit(bytes).trimmed();
        }
        processes.insert(pid, entry);
    }

    int count = 0;
    for (auto it = processes.cbegin(); it != processes.cend(); ++it) {
        const ProcEntry &entry = it.value();
        if (QFileInfo(entry.executable).fileName() != QStringLiteral("codex"))
            continue;
        if (entry.executable.trimmed().isEmpty() || !entry.executable.startsWith(root))
            continue;
        if (!appServerArgument().match(entry.commandLine).hasMatch())
            continue;
        // This needs the finished table, as a parent can be listed after its child. A parent id of
        // 0, or one missing from the table, counts as no running application, so the process is
        // ended.
        const auto parent = processes.constFind(entry.parent);
        if (entry.parent != 0 && parent != processes.cend()
            && QFileInfo(parent->executable).fileName() == QStringLiteral("tovira"))
            continue;
        forceKillProcess(it.key());
        ++count;
    }
    co_return count;
}

} // namespace codex_stale_app_servers
