/*
 * Prepares an update hand-off to a detached PowerShell script and follows its progress through
 * files. The order is prepare(), launchDesktopUpdateHandoff() with its result, then
 * waitForHandshake() and readLogTail() with that same value, whose attempt id names the script,
 * handshake and log files. The status file is different: all attempts share one path, so its
 * readers must compare the attempt id inside it. The builder's own members stay fixed after
 * construction; everything that changes lives on disk.
 */
#include "services/desktop_update/desktop_update_handoff_builder.h"

#include "core/atomic_file.h"
#include "core/clock.h"
#include "core/date_time.h"
#include "core/errors.h"
#include "core/secure_random.h"
#include "platform/user_only_folder.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QtEndian>

#include <nlohmann/json.hpp>

#include <filesystem>

using namespace std::chrono_literals;

namespace {

// Status and log files are small; anything past this is not ours.
constexpr qint64 kHandoffFileReadLimit = 4 << 20;

// Missing, unopenable and oversized files all give none, which lets the polling callers treat them
// as "not there yet". The size is checked before reading, so a huge file is not loaded into
// memory.
std::optional<QByteArray> readHandoffFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > kHandoffFileReadLimit)
        return std::nullopt;
    return file.readAll();
}

QString embeddedUpdaterScript()
{
    QFile file(QStringLiteral(":/services/desktop_update/desktop_updater.ps1"));
    if (!file.open(QIODevice::ReadOnly))
        throw FileSystemError(QStringLiteral("updater script is missing"), file.fileName());
    return QString::fromUtf8(file.readAll());
}

QString handoffTextMember(const Json &object, std::string_view key)
{
    return json::textForm(object, key).trimmed();
}

} // namespace

// The whole object is kept beside the extracted fields so that markReported() can write back keys
// this struct does not know.
DesktopUpdateResult DesktopUpdateResult::fromJson(const Json &object)
{
    DesktopUpdateResult result;
    result.attemptId = handoffTextMember(object, "attempt_id");
    result.statusState = handoffTextMember(object, "state");
    result.targetVersion = handoffTextMember(object, "target_version");
    result.phase = handoffTextMember(object, "phase");
    result.errorCode = handoffTextMember(object, "error_code");
    result.fallbackStarted = json::boolean(object, "fallback_started").value_or(false);
    result.reported = !handoffTextMember(object, "reported_at").isEmpty();
    result.document = object;
    return result;
}

// Any other state, also the empty text of a missing key, counts as unfinished and keeps
// waitForTerminalResult() polling.
bool DesktopUpdateResult::isTerminal() const
{
    return statusState == QLatin1String("succeeded") || statusState == QLatin1String("failed");
}

// Separators and spaces drop out and case is evened, so "ab:cd 12" becomes "ABCD12".
QString normalizedPublisherThumbprint(const QString &text)
{
    QString hex;
    for (const QChar c : text)
        if (c.isDigit() || (c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f')))
            hex.append(c.toUpper());
    return hex;
}

// m_clock is initialised from m_options, which works because m_options is declared before it; keep
// that order in the class. A clock passed in must outlive the builder.
DesktopUpdateHandoffBuilder::DesktopUpdateHandoffBuilder(DesktopUpdateHandoffOptions options)
    : m_options(std::move(options))
    , m_clock(m_options.clock ? m_options.clock : &Clock::system())
{
    m_root = m_options.rootDirectory.isEmpty()
                 ? rootDirectoryFor(qEnvironmentVariable("LOCALAPPDATA"), QDir::tempPath())
                 : m_options.rootDirectory;
}

QString DesktopUpdateHandoffBuilder::rootDirectoryFor(const QString &localAppData, const QString &tempFolder)
{
    if (localAppData.trimmed().isEmpty())
        return QDir(tempFolder).filePath(QStringLiteral("kelvra_updates"));
    return QDir(localAppData.trimmed()).filePath(QStringLiteral("Kelvra/updates"));
}

QString DesktopUpdateHandoffBuilder::statusPath() const
{
    return QDir(m_root).filePath(QStringLiteral("last-update.json"));
}

QString DesktopUpdateHandoffBuilder::newAttemptId() const
{
    const QByteArray random = secureRandomBytes(4);
    // The remainder lies between 0 and 2147483646; the bytes FF FF FF FF, 4294967295, give 1. The
    // hexadecimal text is not padded, so its length varies.
    const quint32 value = qFromBigEndian<quint32>(random.constData()) % 2147483647u;
    return QString::number(m_clock->nowUtc().microsecondsSinceEpoch()) + QLatin1Char('_')
           + QString::number(QCoreApplication::applicationPid()) + QLatin1Char('_') + QString::number(value, 16);
}

PreparedDesktopUpdateHandoff DesktopUpdateHandoffBuilder::prepare(const DesktopUpdateHandoffRequest &request) const
{
    // Comes first because the script, handshake and log all lie in this folder. Access is limited
    // to the user since the interpreter will run a script from it.
    if (const std::error_code error = makeUserOnlyFolder(std::filesystem::path(m_root.toStdU16String())))
        throw FileSystemError(QStringLiteral("update hand-off folder cannot be created: ")
                                  + QString::fromStdString(error.message()),
                              m_root);
    PreparedDesktopUpdateHandoff prepared;
    prepared.attemptId = newAttemptId();
    const QDir root(m_root);
    prepared.scriptPath = root.filePath(QStringLiteral("updater-") + prepared.attemptId + m_options.scriptSuffix);
    prepared.handshakePath = root.filePath(QStringLiteral("handoff-") + prepared.attemptId + QStringLiteral(".ready"));
    prepared.logPath = root.filePath(QStringLiteral("updater-") + prepared.attemptId + QStringLiteral(".log"));

    const QString script = m_options.scriptText.isEmpty() ? embeddedUpdaterScript() : m_options.scriptText;
    QFile file(prepared.scriptPath);
    // A fresh attempt id names a file that must not exist yet.
    if (!file.open(QIODevice::NewOnly | QIODevice::WriteOnly))
        throw FileSystemError(QStringLiteral("updater script cannot be written: ") + file.errorString(),
                              prepared.scriptPath);
    // Windows PowerShell reads a script without a byte-order mark in the system's ANSI code page,
    // which would garble text outside ASCII.
    const QByteArray bytes = QByteArrayLiteral("\xEF\xBB\xBF") + script.toUtf8();
    // write() may only fill QFile's buffer, so a full disk can first show at flush(); checking
    // both keeps a cut-off script from being launched.
    if (file.write(bytes) != bytes.size() || !file.flush())
        throw FileSystemError(QStringLiteral("updater script cannot be written: ") + file.errorString(),
                              prepared.scriptPath);
    file.close();

    // The build's thumbprint is used only when the option is unset; an option holding an empty
    // text is taken as it is.
    const QString thumbprint = normalizedPublisherThumbprint(
        m_options.publisherThumbprint.value_or(desktopUpdatePublisherThumbprint()));
    // "-File" and the script path must stay last here: PowerShell hands everything after them to
    // the script as its own parameters.
    prepared.arguments = {QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"),
                          QStringLiteral("-ExecutionPolicy"), QStringLiteral("Bypass"),
                          QStringLiteral("-WindowStyle"), QStringLiteral("Hidden"),
                          QStringLiteral("-File"), prepared.scriptPath};
    const std::pair<const char *, QString> parameters[] = {
        {"MainPid", QString::number(request.mainPid)},
        {"PackagePath", request.packagePath},
        {"InstallDir", request.installDir},
        {"ExePath", request.executablePath},
        {"ExpectedSha256", request.expectedSha256},
        {"ExpectedVersion", request.expectedVersion},
        {"PublisherThumbprint", thumbprint},
        {"AttemptId", prepared.attemptId},
        {"HandshakePath", prepared.handshakePath},
        {"StatusPath", statusPath()},
        {"LogPath", prepared.logPath},
    };
    // Name and value become two separate list elements, such as "-MainPid" and "1234", so paths
    // with spaces need no quoting here.
    for (const auto &[name, value] : parameters)
        prepared.arguments << QLatin1Char('-') + QLatin1String(name) << value;
    return prepared;
}

QCoro::Task<bool> DesktopUpdateHandoffBuilder::waitForHandshake(PreparedDesktopUpdateHandoff prepared) const
{
    // Only files and the clock are touched after a wait; the builder lives
    // in the service for as long as the service does.
    Clock &clock = *m_clock;
    // Monotonic time keeps the limit at 30 s even when the system's wall clock is changed
    // meanwhile.
    const auto deadline = clock.monotonic() + std::chrono::microseconds(kDesktopUpdateHandshakeTimeout);
    while (clock.monotonic() < deadline) {
        // The content is compared, not just the file's existence, so a file caught half written
        // fails the match and is read again next round.
        if (const std::optional<QByteArray> text = readHandoffFile(prepared.handshakePath))
            if (QString::fromUtf8(*text).trimmed() == prepared.attemptId)
                co_return true;
        co_await clock.sleep(100ms);
    }
    co_return false;
}

QString DesktopUpdateHandoffBuilder::readLogTail(const PreparedDesktopUpdateHandoff &prepared) const
{
    const std::optional<QByteArray> bytes = readHandoffFile(prepared.logPath);
    if (!bytes)
        return {};
    // A final line break yields an empty last element; unless removed, it would take one of the
    // four places.
    QStringList lines = QString::fromUtf8(*bytes).split(QRegularExpression(QStringLiteral("\r?\n")));
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    QString tail = lines.mid(qMax<qsizetype>(0, lines.size() - 4)).join(QStringLiteral(" | ")).trimmed();
    if (tail.size() > 1024)
        tail = tail.right(1024);
    return tail;
}

std::optional<DesktopUpdateResult> DesktopUpdateHandoffBuilder::readLatestResult() const
{
    std::optional<QByteArray> bytes = readHandoffFile(statusPath());
    if (!bytes)
        return std::nullopt;
    // Windows PowerShell commonly puts a byte-order mark before UTF-8 text; it is not part of the
    // JSON.
    if (bytes->startsWith("\xEF\xBB\xBF"))
        bytes->remove(0, 3);
    const std::optional<Json> document = json::parse(*bytes);
    if (!document || !document->is_object())
        return std::nullopt;
    return DesktopUpdateResult::fromJson(*document);
}

QCoro::Task<std::optional<DesktopUpdateResult>>
DesktopUpdateHandoffBuilder::waitForTerminalResult(std::function<bool()> stillWanted) const
{
    Clock &clock = *m_clock;
    const auto deadline = clock.monotonic() + std::chrono::microseconds(kDesktopUpdateTerminalResultWait);
    while (true) {
        std::optional<DesktopUpdateResult> result = readLatestResult();
        // Checked after the reading, so the file is read at least once and once more when time
        // runs out. At the deadline the result may be none or unfinished; callers must ask
        // isTerminal().
        if ((result && result->isTerminal()) || clock.monotonic() >= deadline)
            co_return result;
        co_await clock.sleep(250ms);
        // Must stay between the sleep and the next readLatestResult(), which uses this builder's
        // members. The function itself is a by-value parameter and so lives in the coroutine, not
        // in the builder.
        if (!stillWanted())
            co_return std::nullopt;
    }
}

void DesktopUpdateHandoffBuilder::markReported(const DesktopUpdateResult &result) const
{
    // A status without "attempt_id" also reads as "", so two empty ids would match below and mark
    // an unrelated document.
    if (result.attemptId.isEmpty())
        return;
    // Read afresh because a newer attempt may have replaced the file since `result` was read. The
    // mark is then added to this current document, not to the caller's older copy.
    const std::optional<DesktopUpdateResult> current = readLatestResult();
    if (!current || current->attemptId != result.attemptId)
        return;
    Json document = current->document;
    document["reported_at"] = json::fromString(m_clock->nowUtc().toIso8601());
    // Replaced in one step, as the script does, so that a reader never sees
    // half a document.
    atomic_file::write(statusPath(), json::dump(document));
}

qint64 launchDesktopUpdateHandoff(const PreparedDesktopUpdateHandoff &prepared, const QString &interpreter)
{
    QProcess process;
    process.setProgram(interpreter);
    process.setArguments(prepared.arguments);
    // All three channels go to the null device, so the detached process does not depend on streams
    // of this one, which is expected to end first.
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    qint64 pid = 0;
    if (!process.startDetached(&pid))
        throw AppError(QStringLiteral("updater cannot be started: ") + process.errorString());
    return pid;
}
