#pragma once

#include "core/errors.h"
#include "core/lifetime.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>

class ProcessRunner;
class QDBusConnection;

// One file the user acts on in the chat.
struct FileReference {
    // The file's id, or for a local file its path.
    QString id{};
    // The name to show and to cache under.
    QString fileName{};
    // Where the file may already be.
    QString localPath{};
    // Downloads the file to the path, whole or not at all (the cloud API
    // client's file download does); none when it cannot be downloaded.
    std::function<QCoro::Task<void>(QString targetPath)> download{};
};

// An existing local file.
struct ResolvedLocalFile {
    QString path{};
};

// The file manager ended with another exit code than 0; the message is its
// standard error output.
class FileRevealProcessError : public AppError {
public:
    FileRevealProcessError(QString program, QStringList arguments, QString message);

    const QString &program() const noexcept { return m_program; }
    const QStringList &arguments() const noexcept { return m_arguments; }

private:
    QString m_program;
    QStringList m_arguments;
};

// What only the desktop's user interface can do with a file; the screens'
// library implements it.
class FileActionDesktop {
public:
    virtual ~FileActionDesktop() = default;
    // "" once the system opened the file (or folder) with its default
    // program, else the system's message.
    virtual QString openWithDefaultApplication(const QString &path) = 0;
    // Puts the file on the clipboard as a file; false when refused.
    virtual bool copyFileToClipboard(const QString &path) = 0;
    // Asks whether to open a file that would run as a program, showing its
    // full path; cancelling is the default answer.
    virtual QCoro::Task<bool> confirmOpenExecutable(QString path) = 0;
};

struct FileActionServiceOptions {
    // The user's documents folder; the system's when empty.
    QString documentsFolder{};
    // Whether opening the path would run it; the platform's rule when none.
    std::function<bool(const QString &path)> opensAsProgram{};
    // Shows the file selected through the desktop's file-manager interface
    // on the session bus; false when no file manager answered. The real bus
    // when none.
    std::function<QCoro::Task<bool>(QString path)> showInFileManager{};
    // Runs the file manager where the platform names a program for it; real
    // child processes when none. Not owned.
    ProcessRunner *processRunner = nullptr;
};

// Asks the desktop's file manager on the bus (org.freedesktop.FileManager1
// ShowItems) to show the file selected; false when none answered.
QCoro::Task<bool> showInFreedesktopFileManager(QDBusConnection bus, QString path);

// Turns a chat file into a local path (downloading it once into a per-user
// cache) and opens it, copies it to the clipboard or shows it in the file
// manager. Callers show failures in their own words.
class FileActionService {
public:
    static constexpr std::chrono::seconds kRevealTimeout{30};

    FileActionService(std::shared_ptr<FileActionDesktop> desktop, FileActionServiceOptions options = {});
    ~FileActionService();
    FileActionService(const FileActionService &) = delete;
    FileActionService &operator=(const FileActionService &) = delete;

    // "<documents>/Kelvra/file_cache".
    static QString cacheFolder(const QString &documentsFolder);
    // The trimmed id ("file" when blank), every character but ASCII letters,
    // digits, "." "_" "-" as "_", cut to 96 characters.
    static QString safeCacheId(const QString &id);
    // The trimmed name ("kelvra-file" when blank) with < > : " / \ | ? * CR
    // LF as "_"; not cut.
    static QString safeCacheName(const QString &name);
    // The name of a file link: the query's file_name or filename, the last
    // path segment with a dot, or the label (without a leading "打开 " or
    // "open ") with a known file type word as its extension.
    static QString inferFileName(const QString &url, const QString &label = {});

    // The trimmed local path when a file is there; else the cached copy,
    // downloaded when missing or empty. FileSystemError "文件尚未下载" without
    // a download; FormatError "文件内容为空" for no bytes (and no cache file
    // is kept).
    QCoro::Task<ResolvedLocalFile> ensureLocalFile(FileReference reference);
    // Opens the file with its default program; a file that would run as a
    // program is opened only once the user confirmed it: false when not.
    // FileSystemError with the system's message on failure.
    QCoro::Task<bool> openFile(ResolvedLocalFile resolved);
    // FileSystemError "复制文件失败" when the clipboard refuses it.
    QCoro::Task<void> copyFile(ResolvedLocalFile resolved);
    // Shows the file selected in the file manager, else opens its folder.
    // FileRevealProcessError when the platform's file manager program fails.
    QCoro::Task<void> revealInFolder(ResolvedLocalFile resolved);

private:
    std::shared_ptr<FileActionDesktop> m_desktop;
    FileActionServiceOptions m_options;
    std::unique_ptr<ProcessRunner> m_ownRunner;
    Lifetime m_lifetime;
};
