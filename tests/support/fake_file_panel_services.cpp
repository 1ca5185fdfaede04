/*
 * Answers the file panel's requests from fields and maps the test fills, and notes most requests
 * as text in calls. Workspace commands run scripted functions, and cloud lists and cached lists
 * come from maps. Downloads are the one part that writes real files: content goes out in small
 * steps through a temporary file, with progress reported on the way. Dialog methods return their
 * preset answers at once.
 */
#include "support/fake_file_panel_services.h"

#include "core/errors.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <nlohmann/json.hpp>

// The request is recorded before the gate and the script is looked up after it, so a test can
// install or change the answer while the command waits. The timeout is ignored: a gate that is not
// opened holds the command for good.
QCoro::Task<Json> FakeFilePanelServices::executeWorkspaceCommand(QString command, Json params, QString sessionId,
                                                                 std::chrono::milliseconds)
{
    calls.push_back(QStringLiteral("command ") + command + QLatin1Char(' ') + sessionId);
    commandsSent.push_back({command, params});
    if (commandGate) {
        const Completer<void> gate = *commandGate;
        co_await gate;
    }
    const auto found = commands.constFind(command);
    if (found == commands.constEnd())
        throw StateError(QStringLiteral("no worker"));
    co_return (*found)(params);
}

// A session without an entry yields an empty list, not an error; only cloudFilesFail makes this
// throw.
QCoro::Task<QList<PushMessage>> FakeFilePanelServices::getAllSessionFiles(QString sessionId)
{
    calls.push_back(QStringLiteral("files ") + sessionId);
    if (cloudFilesFail)
        throw HttpError(503, QStringLiteral("HTTP 503"));
    co_return cloudFiles.value(sessionId);
}

QCoro::Task<std::optional<QList<PushMessage>>> FakeFilePanelServices::loadCachedSessionFiles(QString accountKey,
                                                                                             QString sessionId)
{
    // Account and session together form the key, so "a1" and "s1" share the entry "a1/s1" with
    // saveCachedSessionFiles. A missing entry gives nullopt, while a saved empty list comes back
    // as an empty list. Neither cache method writes to calls.
    const QString key = accountKey + QLatin1Char('/') + sessionId;
    if (!cached.contains(key))
        co_return std::nullopt;
    co_return cached.value(key);
}

QCoro::Task<void> FakeFilePanelServices::saveCachedSessionFiles(QString accountKey, QString sessionId,
                                                                QList<PushMessage> files)
{
    cached.insert(accountKey + QLatin1Char('/') + sessionId, files);
    co_return;
}

// A body of 25 bytes is reported as 0, 10, 20 and 25 received. An unknown file id fails before
// anything is written. The callback is called without a check, so it must not be empty.
QCoro::Task<qint64> FakeFilePanelServices::downloadFile(QString fileId, QString sessionId, QString targetPath,
                                                        std::function<void(qint64, qint64)> onProgress)
{
    calls.push_back(QStringLiteral("download ") + fileId + QLatin1Char(' ') + sessionId);
    if (!fileBodies.contains(fileId))
        throw HttpError(404, QStringLiteral("HTTP 404"));
    const QByteArray body = fileBodies.value(fileId);
    // Zero stands for an unannounced length in the progress calls; the returned size is still the
    // real one.
    const qint64 total = unknownLength ? 0 : body.size();
    // Written as the real client does: the target replaced only at the end.
    const QString temporary = targetPath + QStringLiteral(".fake");
    QFile out(temporary);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw FileSystemError(QStringLiteral("cannot write"), temporary);
    onProgress(0, total);
    progressSeen.push_back({0, total});
    constexpr qint64 step = 10;
    for (qint64 at = 0; at < body.size(); at += step) {
        // Checked only at the start of a step, so the limit works in tens: 15 lets 20 bytes
        // through and fails at the third step. A limit above the last step's start does not fail
        // at all, such as 25 for a body of 25 bytes. An existing target is left as it was.
        if (failDownloadAfter && at >= *failDownloadAfter) {
            out.close();
            QFile::remove(temporary);
            throw HttpError(500, QStringLiteral("HTTP 500"));
        }
        out.write(body.mid(at, step));
        const qint64 received = std::min<qint64>(at + step, body.size());
        onProgress(received, total);
        progressSeen.push_back({received, total});
    }
    out.close();
    // QFile::rename does not overwrite, so the old target has to go first.
    QFile::remove(targetPath);
    QFile::rename(temporary, targetPath);
    co_return body.size();
}

// Answers are looked up by file name, not by path. Without a scripted one, the answer for "a.txt"
// has the id "up-a.txt", the size of the file on disk and a fixed sha256 text; the content is not
// read.
QCoro::Task<Json> FakeFilePanelServices::uploadFilePath(QString sessionId, QString filePath, QString fileName,
                                                        QString sender)
{
    calls.push_back(QStringLiteral("upload ") + sessionId + QLatin1Char(' ') + fileName + QLatin1Char(' ') + sender);
    if (uploadAnswers.contains(fileName))
        co_return uploadAnswers.value(fileName);
    Json answer = Json::object();
    answer["file_id"] = json::fromString(QStringLiteral("up-") + fileName);
    answer["file_size"] = QFileInfo(filePath).size();
    answer["sha256"] = "abc";
    co_return answer;
}

// Finds the first free name in the folder, from the plain name up to number 99, and gives nullopt
// if all are taken or no folder is set. With "a.txt" present the next is "a (2).txt". It only
// picks a path and does not create the file.
std::optional<QString> FakeFilePanelServices::automaticDownloadTarget(const QString &fileName)
{
    if (!downloadFolder)
        return std::nullopt;
    const QDir dir(*downloadFolder);
    // Only the last dot counts, so "x.tar.gz" becomes "x.tar (2).gz". A dot in first place starts
    // no extension: ".env" becomes ".env (2)".
    const qsizetype dot = fileName.lastIndexOf(u'.');
    const QString stem = dot > 0 ? fileName.left(dot) : fileName;
    const QString extension = dot > 0 ? fileName.mid(dot) : QString();
    for (int number = 1; number < 100; ++number) {
        const QString name =
            number == 1 ? fileName : stem + QStringLiteral(" (") + QString::number(number) + QLatin1Char(')') + extension;
        const QFileInfo info(dir.filePath(name));
        // exists() follows links and is false for a dangling one, so the link check keeps such a
        // name from being taken as free.
        if (!info.exists() && !info.isSymLink())
            return dir.filePath(name);
    }
    return std::nullopt;
}

QCoro::Task<std::optional<QString>> FakeFilePanelServices::askSaveTarget(QString title, QString proposedName)
{
    calls.push_back(QStringLiteral("save dialog ") + title + QLatin1Char(' ') + proposedName);
    // A copy: the task's result is moved out of what co_return names.
    const std::optional<QString> answer = saveTarget;
    co_return answer;
}

QCoro::Task<QList<FilePanelPickedFile>> FakeFilePanelServices::pickFiles()
{
    calls.push_back(QStringLiteral("pick"));
    // Copied so that picked keeps its content for the next call.
    const QList<FilePanelPickedFile> answer = picked;
    co_return answer;
}

QCoro::Task<std::optional<QString>> FakeFilePanelServices::askEntryName(bool folder)
{
    calls.push_back(folder ? QStringLiteral("name folder") : QStringLiteral("name file"));
    const std::optional<QString> answer = entryName;
    co_return answer;
}

QCoro::Task<bool> FakeFilePanelServices::openLocalFile(QString path)
{
    // Recorded in opened rather than in calls, and also when openSucceeds makes the answer false.
    opened.push_back(path);
    const bool answer = openSucceeds;
    co_return answer;
}
