#pragma once

#include "core/clock.h"
#include "core/completer.h"
#include "core/lifetime.h"
#include "providers/composer/composer_hooks.h"

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QRectF>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>

class ComposerTextModel;
class ToviraComposerAttachments;

// One read of the clipboard, in the order the composer prefers it.
struct ComposerClipboardContent {
    QStringList filePaths;
    std::optional<QByteArray> imageBytes;
    QString text;
    // For the user when nothing could be read.
    std::optional<QString> error;

    bool isEmpty() const { return filePaths.isEmpty() && (!imageBytes || imageBytes->isEmpty()) && text.isEmpty(); }

    friend bool operator==(const ComposerClipboardContent &, const ComposerClipboardContent &) = default;
};

// The system clipboard's four reads. Each gives none when the clipboard holds
// nothing of that kind, and raises when the clipboard could not be opened
// (another program holds it), which the composer retries. The image is the
// bytes of a PNG or BMP file; the HTML is the platform's clipboard form.
class ComposerClipboardReader {
public:
    virtual ~ComposerClipboardReader() = default;
    virtual std::optional<QStringList> readFilePaths() = 0;
    virtual std::optional<QString> readText() = 0;
    virtual std::optional<QByteArray> readImage() = 0;
    virtual std::optional<QString> readHtml() = 0;
};

inline constexpr int kClipboardReadTries = 5;
// The wait after failed try k (1..4) is k times this.
inline constexpr std::chrono::milliseconds kClipboardRetryStep{60};

// File paths that pass the test win over text, text over an image, an image
// over HTML. The functions must outlive the read. A read that keeps failing
// counts; with nothing read and any
// read given up, the content carries the contention text.
QCoro::Task<ComposerClipboardContent> readComposerClipboard(ComposerClipboardReader &reader, Clock &clock,
                                                            const std::function<bool(const QString &)> &isImage,
                                                            const std::function<void(const QString &)> &printLine);

// The text of a clipboard HTML fragment: its marked fragment only, block ends
// and breaks as line feeds, tags removed, the common entities decoded ("&amp;"
// last, once), at most two line feeds in a row, trimmed.
QString htmlClipboardToText(const QString &html);

// Replaces the selection (the end when there is none) and puts the caret
// behind the inserted text.
void insertTextAtSelection(ComposerTextModel &model, const QString &text);

// The composer's box on the screen, for drops the runner reports.
class ComposerDropTarget {
public:
    virtual ~ComposerDropTarget() = default;
    // The box in global logical pixels; none while it is not laid out.
    virtual std::optional<QRectF> globalRect() const = 0;
    virtual qreal devicePixelRatio() const = 0;
};

// Whether a drop at a physical point of the window lands in the box (left
// and top edges in, right and bottom edges out).
bool composerDropHits(const QRectF &globalRect, qreal devicePixelRatio, double physicalX, double physicalY);

// The composer's own paste and the window's file drops. Pastes run one after
// another in key order; a failed paste never blocks the next.
class ToviraComposerPaste : public QObject {
    Q_OBJECT

public:
    struct Services {
        ComposerTextModel &text;
        Clock &clock;
        ComposerClipboardReader &clipboard;
        ToviraComposerAttachments &attachments;
        ComposerDropTarget *dropTarget = nullptr;
        ComposerHooks hooks = {};
    };

    // How a call on the runner's file-drop channel is answered.
    enum class ChannelAnswer { done, notImplemented };

    explicit ToviraComposerPaste(Services services, QObject *parent = nullptr);
    ~ToviraComposerPaste() override;

    void setDropTarget(ComposerDropTarget *target) { m_services.dropTarget = target; }

    // The paste keys' and the context menu's action.
    QCoro::Task<void> handleComposerPaste();
    // "dropFiles" with {"paths", "x", "y"}; any other method is not
    // implemented ("Unknown clipboard shortcut method").
    QCoro::Task<ChannelAnswer> handleNativeClipboardShortcut(QString method, QVariant arguments);
    QCoro::Task<void> handleComposerDrop(QVariant arguments);
    // Files dropped on the composer itself: its image files become
    // attachments, one after another, and the text field gets the focus.
    QCoro::Task<void> attachDroppedFiles(QStringList paths);

    void dispose() { m_disposed = true; }

private:
    QCoro::Task<void> pasteIntoComposer();

    Services m_services;
    // The tail of the paste chain: done when every paste so far has ended.
    Completer<void> m_pasteTail;
    bool m_disposed = false;
    std::optional<Lifetime> m_lifetime{std::in_place};
};
