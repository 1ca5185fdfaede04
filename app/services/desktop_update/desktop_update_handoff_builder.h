#pragma once

#include "core/json.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>
#include <nlohmann/json.hpp>

class Clock;

// One hand-off to the updater script, tied together by its attempt id.
struct PreparedDesktopUpdateHandoff {
    QString attemptId;
    QString scriptPath;
    QString handshakePath;
    QString logPath;
    // The interpreter's whole argument list, the script and its parameters.
    QStringList arguments;
};

// What the updater needs to replace this application.
struct DesktopUpdateHandoffRequest {
    QString executablePath;
    QString expectedSha256;
    QString expectedVersion;
    QString installDir;
    qint64 mainPid = 0;
    QString packagePath;
};

// The application's reading of the status file "last-update.json".
struct DesktopUpdateResult {
    QString attemptId;
    QString statusState;
    QString targetVersion;
    QString phase;
    QString errorCode;
    bool fallbackStarted = false;
    // The file carries a non-blank "reported_at".
    bool reported = false;
    // The whole decoded object.
    Json document;

    // Lenient: texts are trimmed, absent values empty.
    static DesktopUpdateResult fromJson(const Json &object);
    bool isTerminal() const;
};

struct DesktopUpdateHandoffOptions {
    // The hand-off folder; rootDirectoryFor() of this process when empty.
    QString rootDirectory{};
    // The script written for each attempt; the embedded updater when empty.
    QString scriptText{};
    // The script's file ending.
    QString scriptSuffix = QStringLiteral(".ps1");
    // The installer's signing certificate; the build's setting when none.
    std::optional<QString> publisherThumbprint{};
    // The system clock when none; not owned.
    Clock *clock = nullptr;
};

inline constexpr std::chrono::seconds kDesktopUpdateHandshakeTimeout{30};
inline constexpr std::chrono::seconds kDesktopUpdateTerminalResultWait{8};

// Writes the updater script of one attempt and reads what the script leaves
// behind: the handshake, its log and the status file shared by all attempts.
// None of these files is ever deleted here.
class DesktopUpdateHandoffBuilder {
public:
    explicit DesktopUpdateHandoffBuilder(DesktopUpdateHandoffOptions options = {});

    // %LOCALAPPDATA%\Kelvra\updates, or the temporary folder's
    // "kelvra_updates" when LOCALAPPDATA is blank.
    static QString rootDirectoryFor(const QString &localAppData, const QString &tempFolder);
    const QString &rootDirectory() const { return m_root; }
    QString statusPath() const;

    // UTC microseconds, this process's id and a secure random number below
    // 2^31 - 1 in lower-case hexadecimal, joined by "_".
    QString newAttemptId() const;

    // Creates the folder (user-only access) and writes the script with a
    // byte-order mark. FileSystemError when either fails.
    PreparedDesktopUpdateHandoff prepare(const DesktopUpdateHandoffRequest &request) const;

    // True once the handshake file holds the attempt id, polled every 100 ms
    // for 30 s.
    QCoro::Task<bool> waitForHandshake(PreparedDesktopUpdateHandoff prepared) const;
    // The log's last 4 lines joined by " | ", at most its last 1,024
    // characters; "" without a readable log.
    QString readLogTail(const PreparedDesktopUpdateHandoff &prepared) const;
    // None for a missing or unreadable file, or one that is not an object.
    std::optional<DesktopUpdateResult> readLatestResult() const;
    // The status once terminal, else the last reading after 8 s. Between
    // readings it asks `stillWanted`, and gives none at once when that says
    // no: the builder may be gone with its owner by then.
    QCoro::Task<std::optional<DesktopUpdateResult>> waitForTerminalResult(std::function<bool()> stillWanted) const;
    // Adds "reported_at" to the status file, only while it still holds the
    // result's attempt.
    void markReported(const DesktopUpdateResult &result) const;

    // The builder's own clock, for callers that pace themselves with it.
    Clock &clock() const { return *m_clock; }

private:
    DesktopUpdateHandoffOptions m_options;
    QString m_root;
    Clock *m_clock;
};

// Starts the interpreter with the prepared arguments, detached so that it
// outlives this process; its output goes nowhere. Gives its process id.
// AppError when it cannot be started.
qint64 launchDesktopUpdateHandoff(const PreparedDesktopUpdateHandoff &prepared, const QString &interpreter);

// The publisher thumbprint this build was given: every character but the
// hexadecimal digits removed, upper-cased; empty in development builds.
QString desktopUpdatePublisherThumbprint();
// The same cleaning of any thumbprint text.
QString normalizedPublisherThumbprint(const QString &text);
