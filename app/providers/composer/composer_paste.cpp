/*
 * Turns a paste or a file drop into composer content. A paste waits its turn in a completer chain,
 * reads the clipboard in order of preference with retries, and then stages images, edits the text
 * or shows an error inline. A drop is filtered by image extension and hit-tested against the
 * composer's box, then staged through the same attachments service without joining the paste
 * chain. Both paths can outlive the object while they wait, so they check a QPointer and the
 * disposed flag before touching members again.
 */
#include "providers/composer/composer_paste.h"

#include "core/errors.h"
#include "providers/composer/composer_attachments.h"
#include "providers/composer/composer_paste_files.h"
#include "providers/composer/composer_text_model.h"

#include <QtCore/QPointer>
#include <QtCore/QRegularExpression>
#include <QtCore/QVariantMap>

namespace {

// One platform read with its retries; none when every try failed (which
// the shared counter records) or when the clipboard holds nothing of it.
template<typename T, typename Read>
QCoro::Task<std::optional<T>> readClipboardWithRetries(const Read &read, Clock &clock, int *givenUp,
                                                       const std::function<void(const QString &)> &printLine)
{
    // With five tries the waits are 60, 120, 180 and 240 ms, so a read that keeps failing gives up
    // after about 600 ms of waiting. The last failure is logged but not waited on.
    for (int attempt = 1; attempt <= kClipboardReadTries; ++attempt) {
        // The exception is carried out of the handler because co_await is not allowed inside a
        // catch block, and the retry has to wait.
        std::exception_ptr failure;
        try {
            // T is itself an optional here. Building in place keeps the outer one engaged even
            // when the read found nothing, so an empty clipboard ends the loop at once and is not
            // counted as a failure.
            co_return std::optional<T>(std::in_place, read());
        } catch (...) {
            failure = std::current_exception();
        }
        printLine(composerFailureLine(QStringLiteral("[composer-paste] clipboard read failed: "), failure));
        if (attempt < kClipboardReadTries)
            co_await clock.sleep(kClipboardRetryStep * attempt);
    }
    ++*givenUp;
    co_return std::nullopt;
}

} // namespace

QCoro::Task<ComposerClipboardContent> readComposerClipboard(ComposerClipboardReader &reader, Clock &clock,
                                                            const std::function<bool(const QString &)> &isImage,
                                                            const std::function<void(const QString &)> &printLine)
{
    // Shared by the four reads. It matters only at the end: a kind that was given up is forgotten
    // as soon as a later kind yields something.
    int givenUp = 0;
    const auto readPaths = [&reader] { return reader.readFilePaths(); };
    const std::optional<std::optional<QStringList>> paths =
        co_await readClipboardWithRetries<std::optional<QStringList>>(readPaths, clock, &givenUp, printLine);
    QStringList images;
    // The outer optional is empty after giving up and the inner one when there are no paths; both
    // collapse to an empty list and fall through to the text read. Copied files that are not
    // images fall through as well.
    for (const QString &path : paths.value_or(std::nullopt).value_or(QStringList{})) {
        if (isImage(path))
            images.append(path);
    }
    if (!images.isEmpty())
        co_return ComposerClipboardContent{images, std::nullopt, QString(), std::nullopt};

    const auto readText = [&reader] { return reader.readText(); };
    const std::optional<std::optional<QString>> text =
        co_await readClipboardWithRetries<std::optional<QString>>(readText, clock, &givenUp, printLine);
    const QString plain = text.value_or(std::nullopt).value_or(QString());
    if (!plain.isEmpty())
        co_return ComposerClipboardContent{{}, std::nullopt, plain, std::nullopt};

    const auto readImage = [&reader] { return reader.readImage(); };
    const std::optional<std::optional<QByteArray>> image =
        co_await readClipboardWithRetries<std::optional<QByteArray>>(readImage, clock, &givenUp, printLine);
    const QByteArray bytes = image.value_or(std::nullopt).value_or(QByteArray());
    if (!bytes.isEmpty())
        co_return ComposerClipboardContent{{}, bytes, QString(), std::nullopt};

    const auto readHtml = [&reader] { return reader.readHtml(); };
    const std::optional<std::optional<QString>> html =
        co_await readClipboardWithRetries<std::optional<QString>>(readHtml, clock, &givenUp, printLine);
    const QString converted = htmlClipboardToText(html.value_or(std::nullopt).value_or(QString()));
    if (!converted.isEmpty())
        co_return ComposerClipboardContent{{}, std::nullopt, converted, std::nullopt};

    // Without a given-up read this stays wholly empty, so the caller can tell an empty clipboard
    // from a busy one by the error alone.
    ComposerClipboardContent empty;
    if (givenUp > 0)
        empty.error = QStringLiteral("剪贴板暂时被其他程序占用，请稍后再粘贴一次");
    co_return empty;
}

QString htmlClipboardToText(const QString &html)
{
    if (html.trimmed().isEmpty())
        return QString();
    static const QString kStart = QStringLiteral("<!--StartFragment-->");
    static const QString kEnd = QStringLiteral("<!--EndFragment-->");
    QString text = html;
    const qsizetype start = text.indexOf(kStart);
    const qsizetype end = text.indexOf(kEnd);
    // Without both markers in the right order the whole input is converted. With the 20-character
    // start marker at 10 and the end marker at 35, the fragment is the 5 characters from 30.
    if (start >= 0 && end >= 0 && start < end)
        text = text.mid(start + kStart.size(), end - start - kStart.size());
    static const QRegularExpression breaks(QStringLiteral("<br\\s*/?>"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression blockEnds(QStringLiteral("</(p|div|li|tr|h[1-6])>"),
                                              QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression tags(QStringLiteral("<[^>]+>"));
    static const QRegularExpression manyLines(QStringLiteral("\n{3,}"));
    // Breaks and block ends must become line feeds before the general tag pattern runs, or it
    // would delete them and join the lines. "<p>a</p><p>b</p>" becomes "a", a line feed, "b" and a
    // final line feed that the trim removes.
    text.replace(breaks, QStringLiteral("\n"));
    text.replace(blockEnds, QStringLiteral("\n"));
    text.replace(tags, QString());
    // "&amp;" last: "&amp;lt;" is the text "&lt;", not "<".
    text.replace(QStringLiteral("&nbsp;"), QStringLiteral(" "));
    // Entities are decoded after the tags are gone, so an escaped "&lt;b&gt;" survives as the
    // visible text "<b>" and is not stripped as markup.
    text.replace(QStringLiteral("&lt;"), QStringLiteral("<"));
    text.replace(QStringLiteral("&gt;"), QStringLiteral(">"));
    text.replace(QStringLiteral("&quot;"), QStringLiteral("\""));
    text.replace(QStringLiteral("&#39;"), QStringLiteral("'"));
    text.replace(QStringLiteral("&amp;"), QStringLiteral("&"));
    text.replace(manyLines, QStringLiteral("\n\n"));
    return text.trimmed();
}

void insertTextAtSelection(ComposerTextModel &model, const QString &text)
{
    const QString current = model.text();
    qsizetype start = model.selectionStart();
    qsizetype end = model.selectionEnd();
    // A negative position means there is no selection, so the text is appended.
    if (start < 0 || end < 0)
        start = end = current.size();
    // Positions past the end are clamped to the text. Inserting "XY" over 1..3 of "hello" gives
    // "hXYlo" with the caret at 3.
    start = std::min(start, current.size());
    end = std::min(end, current.size());
    const QString edited = current.left(start) + text + current.mid(end);
    model.setTextWithCaret(edited, start + text.size());
}

bool composerDropHits(const QRectF &globalRect, qreal devicePixelRatio, double physicalX, double physicalY)
{
    // The point arrives in physical pixels and the box is logical. At ratio 1.5 a physical x of
    // 300 is 200, which misses a box spanning 100 to 200 because the right edge is out. A ratio of
    // zero or less counts as 1.
    const qreal ratio = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
    const double x = physicalX / ratio;
    const double y = physicalY / ratio;
    return x >= globalRect.left() && y >= globalRect.top() && x < globalRect.left() + globalRect.width()
        && y < globalRect.top() + globalRect.height();
}

ToviraComposerPaste::ToviraComposerPaste(Services services, QObject *parent)
    : QObject(parent)
    , m_services(std::move(services))
{
    // The chain starts completed, so the first paste has nothing to wait for.
    m_pasteTail.complete();
}

ToviraComposerPaste::~ToviraComposerPaste()
{
    m_lifetime.reset();
}

QCoro::Task<void> ToviraComposerPaste::handleComposerPaste()
{
    QPointer self(this);
    // Taking the old tail and putting the new one in place must both happen before the first wait,
    // so that pastes started meanwhile queue behind this one.
    const Completer<void> previous = m_pasteTail;
    const Completer<void> mine;
    m_pasteTail = mine;
    co_await previous;
    if (self && !m_disposed)
        co_await pasteIntoComposer();
    // Completed through the local handle, even when the object is gone or disposed; otherwise the
    // pastes waiting behind it would never resume.
    mine.complete();
}

QCoro::Task<void> ToviraComposerPaste::pasteIntoComposer()
{
    QPointer self(this);
    // Copied into the coroutine, so the hooks remain usable across the waits.
    const ComposerHooks hooks = m_services.hooks;
    try {
        // Kept as locals because the clipboard read takes them by reference and uses them across
        // its waits.
        const std::function<bool(const QString &)> imageTest = &isImagePath;
        const std::function<void(const QString &)> printLine = hooks.printLine;
        const ComposerClipboardContent content =
            co_await readComposerClipboard(m_services.clipboard, m_services.clock, imageTest, printLine);
        if (!self || m_disposed)
            co_return;
        if (!content.filePaths.isEmpty()) {
            for (const QString &path : content.filePaths) {
                co_await m_services.attachments.stageComposerImagePath(path, false);
                if (!self || m_disposed)
                    co_return;
            }
        } else if (!content.text.isEmpty()) {
            insertTextAtSelection(m_services.text, content.text);
        } else if (content.imageBytes && !content.imageBytes->isEmpty()) {
            co_await m_services.attachments.stageClipboardImageBytes(*content.imageBytes, QStringLiteral("image/png"));
        } else if (content.error) {
            hooks.showInlineError(*content.error);
        }
    } catch (...) {
        if (self && !m_disposed)
            hooks.showInlineError(composerFailureLine(QStringLiteral("粘贴失败："), std::current_exception()));
    }
    // Focus returns to the text field after success, an empty clipboard or a reported failure
    // alike.
    if (self && !m_disposed)
        m_services.text.requestFocus();
}

QCoro::Task<ToviraComposerPaste::ChannelAnswer> ToviraComposerPaste::handleNativeClipboardShortcut(QString method,
                                                                                                   QVariant arguments)
{
    // A known method is answered as done even when the drop itself is ignored, for example because
    // it missed the box.
    if (method != QLatin1String("dropFiles"))
        co_return ChannelAnswer::notImplemented;
    co_await handleComposerDrop(std::move(arguments));
    co_return ChannelAnswer::done;
}

QCoro::Task<void> ToviraComposerPaste::handleComposerDrop(QVariant arguments)
{
    if (m_disposed || arguments.typeId() != QMetaType::QVariantMap)
        co_return;
    const QVariantMap map = arguments.toMap();
    QStringList paths;
    for (const QVariant &entry : map.value(QStringLiteral("paths")).toList()) {
        const QString path = entry.toString().trimmed();
        if (!path.isEmpty() && isImagePath(path))
            paths.append(path);
    }
    if (paths.isEmpty())
        co_return;
    const QVariant x = map.value(QStringLiteral("x"));
    const QVariant y = map.value(QStringLiteral("y"));
    bool xNumber = false;
    bool yNumber = false;
    const double px = x.toDouble(&xNumber);
    const double py = y.toDouble(&yNumber);
    // A missing or non-numeric coordinate fails the conversion, and the drop is then ignored
    // instead of being placed at zero.
    if (!xNumber || !yNumber || !m_services.dropTarget)
        co_return;
    // The box is asked for at drop time, and a composer that is not laid out takes no drop.
    const std::optional<QRectF> box = m_services.dropTarget->globalRect();
    if (!box || !composerDropHits(*box, m_services.dropTarget->devicePixelRatio(), px, py))
        co_return;
    co_await attachDroppedFiles(std::move(paths));
}

QCoro::Task<void> ToviraComposerPaste::attachDroppedFiles(QStringList paths)
{
    QPointer self(this);
    QStringList images;
    // Filtered again because this method is public and can be called without going through
    // handleComposerDrop.
    for (const QString &entry : paths) {
        const QString path = entry.trimmed();
        if (!path.isEmpty() && isImagePath(path))
            images.append(path);
    }
    if (m_disposed || images.isEmpty())
        co_return;
    for (const QString &path : images) {
        // Staged one at a time to keep the dropped order, with a check after each wait since the
        // composer may have gone meanwhile.
        co_await m_services.attachments.stageComposerImagePath(path, false);
        if (!self || m_disposed)
            co_return;
    }
    m_services.text.requestFocus();
}
