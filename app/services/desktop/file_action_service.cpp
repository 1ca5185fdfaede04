/*
 * Turns a file reference into a local path and then opens, copies or reveals that file.
 * ensureLocalFile() comes first: it picks the given local path, the cached copy or a fresh
 * download, and its result is what the other actions take. User interface work goes to the shared
 * desktop object, while the program check, the bus call and the process runner are options that
 * the constructor fills in when absent. Methods that wait on something hold their own reference to
 * the desktop and check a lifetime token before they open anything afterwards.
 */
#include "services/desktop/file_action_service.h"

#include "core/clock.h"
#include "core/completer.h"
#include "core/process_runner.h"
#include "platform/file_manager.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>
#include <QtCore/QUrl>
#include <QtCore/QUrlQuery>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusPendingCallWatcher>
#include <QtDBus/QDBusPendingReply>

namespace {

bool fileActionOpensAsProgram(const QString &path)
{
    return opensAsProgram(path.toStdString());
}

QCoro::Task<bool> showOnSessionBusFileManager(QString path)
{
    return showInFreedesktopFileManager(QDBusConnection::sessionBus(), std::move(path));
}

} // namespace

QCoro::Task<bool> showInFreedesktopFileManager(QDBusConnection bus, QString path)
{
    if (!bus.isConnected())
        co_return false;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)} << QString();
    // The call is given 5000 ms; a timeout arrives as an error reply and so ends in false, like a
    // missing file manager.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
    const Completer<bool> answered;
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [answered](QDBusPendingCallWatcher *self) {
        answered.complete(!self->isError());
        // The watcher has no parent, so it has to delete itself; deleteLater() waits until its own
        // signal has been handled.
        self->deleteLater();
    });
    co_return co_await answered;
}

FileRevealProcessError::FileRevealProcessError(QString program, QStringList arguments, QString message)
    : AppError(std::move(message))
    , m_program(std::move(program))
    , m_arguments(std::move(arguments))
{
}

FileActionService::FileActionService(std::shared_ptr<FileActionDesktop> desktop, FileActionServiceOptions options)
    : m_desktop(std::move(desktop))
    , m_options(std::move(options))
{
    // From here to the end of the constructor each missing option gets its default, which is why
    // the methods use the options without checking them.
    if (m_options.documentsFolder.isEmpty())
        m_options.documentsFolder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (!m_options.opensAsProgram)
        m_options.opensAsProgram = fileActionOpensAsProgram;
    if (!m_options.showInFileManager)
        m_options.showInFileManager = showOnSessionBusFileManager;
    if (!m_options.processRunner) {
        // The service owns this default runner, while the options hold a plain pointer to it. A
        // runner passed in by the caller must outlive the service's use of it.
        m_ownRunner = std::make_unique<SystemProcessRunner>(Clock::system());
        m_options.processRunner = m_ownRunner.get();
    }
}

FileActionService::~FileActionService() = default;

QString FileActionService::cacheFolder(const QString &documentsFolder)
{
    return QDir(documentsFolder).filePath(QStringLiteral("Kelvra/file_cache"));
}

QString FileActionService::safeCacheId(const QString &id)
{
    QString safe = id.trimmed();
    if (safe.isEmpty())
        safe = QStringLiteral("file");
    // Slashes become underscores, so an id cannot add a folder level to the cache path: "a/b 1"
    // gives "a_b_1". The loop works on UTF-16 units, so a character outside the basic plane
    // becomes two underscores.
    for (QChar &c : safe) {
        const char16_t code = c.unicode();
        const bool kept = (code >= u'a' && code <= u'z') || (code >= u'A' && code <= u'Z')
            || (code >= u'0' && code <= u'9') || code == u'.' || code == u'_' || code == u'-';
        if (!kept)
            c = QLatin1Char('_');
    }
    return safe.left(96);
}

QString FileActionService::safeCacheName(const QString &name)
{
    QString safe = name.trimmed();
    if (safe.isEmpty())
        safe = QStringLiteral("kelvra-file");
    // Unlike the id, the name keeps other characters such as spaces and Chinese text: "a:b?.txt"
    // becomes "a_b_.txt".
    static const QString replaced = QStringLiteral("<>:\"/\\|?*\r\n");
    for (QChar &c : safe)
        if (replaced.contains(c))
            c = QLatin1Char('_');
    return safe;
}

QString FileActionService::inferFileName(const QString &url, const QString &label)
{
    const QUrl parsed(url);
    const QUrlQuery query(parsed);
    // The order matters: filename is looked at only when the query has no file_name at all.
    for (const QString &key : {QStringLiteral("file_name"), QStringLiteral("filename")}) {
        if (!query.hasQueryItem(key))
            continue;
        const QString value = query.queryItemValue(key, QUrl::FullyDecoded).trimmed();
        if (!value.isEmpty())
            return value;
        // A blank file_name gives way to the path, not to filename.
        break;
    }
    // Decoded before it is split, so /files/report%202.pdf gives "report 2.pdf". A segment without
    // a dot, such as an id, falls through to the label.
    const QString path = parsed.path(QUrl::FullyDecoded);
    const QString segment = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    if (segment.contains(QLatin1Char('.')) && segment.size() >= 2)
        return segment;

    // Case matters for this prefix but not for the type word. The label "open report PDF" loses
    // "open ", matches PDF and becomes "report PDF.pdf"; the type word stays in the name.
    static const QRegularExpression prefix(QStringLiteral("^(打开|open)\\s+"));
    static const QRegularExpression typeWord(QStringLiteral("\\b(pdf|png|jpe?g|gif|webp|zip|docx?|xlsx?|pptx?|md|txt)\\b"),
                                             QRegularExpression::CaseInsensitiveOption);
    QString name = label.trimmed();
    name.remove(prefix);
    if (name.isEmpty())
        return QStringLiteral("attachment.bin");
    if (name.contains(QLatin1Char('.')))
        return name;
    const QRegularExpressionMatch word = typeWord.match(name);
    if (word.hasMatch())
        return name + QLatin1Char('.') + word.captured(1).toLower();
    return name;
}

QCoro::Task<ResolvedLocalFile> FileActionService::ensureLocalFile(FileReference reference)
{
    const QString localPath = reference.localPath.trimmed();
    // An empty file is accepted here, whereas a cached copy must have at least one byte.
    if (!localPath.isEmpty() && QFileInfo(localPath).isFile())
        co_return ResolvedLocalFile{localPath};
    if (!reference.download)
        throw FileSystemError(QStringLiteral("文件尚未下载"), localPath);
    const QString folder = cacheFolder(m_options.documentsFolder);
    if (!QDir().mkpath(folder))
        throw FileSystemError(QStringLiteral("Cannot create ") + folder, folder);
    // The id in front keeps files of the same name apart: id "42" with report.pdf is cached as
    // 42-report.pdf.
    const QString cachePath =
        QDir(folder).filePath(safeCacheId(reference.id) + QLatin1Char('-') + safeCacheName(reference.fileName));
    const QFileInfo cached(cachePath);
    if (cached.isFile() && cached.size() > 0)
        co_return ResolvedLocalFile{cachePath};
    // The reference was taken by value, so the callable lives in this coroutine's frame until the
    // download ends. A failure in it goes straight to the caller.
    QCoro::Task<void> downloading = reference.download(cachePath);
    co_await std::move(downloading);
    // Needs a new QFileInfo, because `cached` may still hold the details read before the download.
    // A file that was never written also has size 0 and ends up here.
    if (QFileInfo(cachePath).size() <= 0) {
        QFile::remove(cachePath);
        throw FormatError(QStringLiteral("文件内容为空"));
    }
    co_return ResolvedLocalFile{cachePath};
}

QCoro::Task<bool> FileActionService::openFile(ResolvedLocalFile resolved)
{
    const LifetimeToken alive = m_lifetime.token();
    const std::shared_ptr<FileActionDesktop> desktop = m_desktop;
    if (m_options.opensAsProgram(resolved.path)) {
        QCoro::Task<bool> asking = desktop->confirmOpenExecutable(resolved.path);
        const bool confirmed = co_await std::move(asking);
        // If the service went away while the question was open, even a confirmed file is not
        // opened.
        if (!confirmed || !alive)
            co_return false;
    }
    const QString failure = desktop->openWithDefaultApplication(resolved.path);
    if (!failure.isEmpty())
        throw FileSystemError(failure, resolved.path);
    co_return true;
}

QCoro::Task<void> FileActionService::copyFile(ResolvedLocalFile resolved)
{
    if (!m_desktop->copyFileToClipboard(resolved.path))
        throw FileSystemError(QStringLiteral("复制文件失败"), resolved.path);
    // Makes the method a coroutine, so the exception above reaches the caller through the awaited
    // task.
    co_return;
}

QCoro::Task<void> FileActionService::revealInFolder(ResolvedLocalFile resolved)
{
    const LifetimeToken alive = m_lifetime.token();
    const std::shared_ptr<FileActionDesktop> desktop = m_desktop;
    // Where the platform names a program, that branch is final: a non-zero exit code throws and
    // the folder is not opened instead.
    if (const std::optional<ProgramInvocation> program = fileRevealProgram(resolved.path.toStdString())) {
        QStringList arguments;
        for (const std::string &argument : program->arguments)
            arguments.append(QString::fromStdString(argument));
        const QString executable = QString::fromStdString(program->program);
        QCoro::Task<ProcessRunResult> running = m_options.processRunner->run(
            executable, arguments, std::chrono::duration_cast<std::chrono::milliseconds>(kRevealTimeout));
        const ProcessRunResult ran = co_await std::move(running);
        if (ran.exitCode != 0)
            throw FileRevealProcessError(executable, arguments, QString::fromLocal8Bit(ran.standardError).trimmed());
        co_return;
    }
    QCoro::Task<bool> showing = m_options.showInFileManager(resolved.path);
    const bool shown = co_await std::move(showing);
    // The folder is not opened either once the service is gone, since the user has probably moved
    // on from the request.
    if (shown || !alive)
        co_return;
    // No file manager answered: its folder at least.
    const QString failure = desktop->openWithDefaultApplication(QFileInfo(resolved.path).absolutePath());
    // The error carries the path of the file asked for, although it was its folder that could not
    // be opened.
    if (!failure.isEmpty())
        throw FileSystemError(failure, resolved.path);
}
