/*
 * Keeps a plain text editor and the composer's text model equal, and diverts pastes, sends, images
 * and dropped files away from the document. Editor signals lead to pushToModel() and the model's
 * changes to pullFromModel(); m_syncing, shared by both, stops one from answering the other. Key
 * presses and the context menu run the callbacks given at construction, while dropped local files
 * leave through a signal. The height follows the wrapped line count through fitToLines().
 */
#include "screens/composer/composer_text_field.h"

#include "providers/composer/composer_text_model.h"

#include <QtCore/QBuffer>
#include <QtCore/QMimeData>
#include <QtGui/QImage>
#include <QtCore/QUrl>
#include <QtGui/QDropEvent>
#include <QtGui/QKeyEvent>
#include <QtGui/QAbstractTextDocumentLayout>
#include <QtGui/QInputMethodEvent>
#include <QtWidgets/QMenu>

namespace {

// The order is a preference: when a source offers several of these formats, the first one listed
// is taken.
const QStringList &insertedImageTypes()
{
    static const QStringList types{QStringLiteral("image/png"), QStringLiteral("image/jpeg"),
                                   QStringLiteral("image/gif"), QStringLiteral("image/webp")};
    return types;
}

QStringList localFilesOf(const QMimeData *data)
{
    QStringList paths;
    if (!data || !data->hasUrls())
        return paths;
    for (const QUrl &url : data->urls()) {
        // Web addresses are skipped, so a drop that mixes them with files yields the files alone,
        // and one with only web addresses yields an empty list.
        if (url.isLocalFile())
            paths << url.toLocalFile();
    }
    return paths;
}

} // namespace

ComposerTextField::ComposerTextField(QWidget *parent, ComposerTextModel &model, Actions actions)
    : QPlainTextEdit(parent)
    , m_model(model)
    , m_actions(std::move(actions))
{
    Q_ASSERT(m_actions.paste && m_actions.send && m_actions.insertedImage);
    setObjectName(QStringLiteral("desktop-composer-input"));
    setTabChangesFocus(true);
    // Runs before the signals are connected, so loading the model's text is not pushed back as an
    // edit.
    pullFromModel();
    connect(this, &QPlainTextEdit::textChanged, this, &ComposerTextField::pushToModel);
    connect(this, &QPlainTextEdit::cursorPositionChanged, this, &ComposerTextField::pushToModel);
    connect(this, &QPlainTextEdit::selectionChanged, this, &ComposerTextField::pushToModel);
    connect(&m_model, &ComposerTextModel::changed, this, &ComposerTextField::pullFromModel);
    connect(&m_model, &ComposerTextModel::focusRequested, this, [this] { setFocus(Qt::OtherFocusReason); });
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // The plain layout reports its height in lines, wrapped ones included.
    connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
            &ComposerTextField::fitToLines);
    fitToLines();
}

void ComposerTextField::fitToLines()
{
    const int total = int(document()->size().height());
    const int lines = std::clamp(total, kMinLines, kMaxLines);
    // The clamped count stays at 6 when the text grows from 6 to 7 lines, so the scroll bar is
    // still updated here although the height does not change.
    if (lines == m_lines) {
        setVerticalScrollBarPolicy(total > kMaxLines ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
        return;
    }
    // Stored before the bar and the height change, because either can lay the text out again and
    // call this method anew; an equal count then returns early.
    m_lines = lines;
    const QMargins margins = contentsMargins();
    // With 20 px line spacing, a 4 px document margin, a 1 px frame and no contents margins, three
    // lines give 60 + 8 + 2 + 2 = 72 px.
    const int height = fontMetrics().lineSpacing() * lines + int(2 * document()->documentMargin()) + margins.top()
                       + margins.bottom() + 2 * frameWidth() + 2;
    // Below the last line count the field grows instead of scrolling.
    setVerticalScrollBarPolicy(total > kMaxLines ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    setFixedHeight(height);
}

bool ComposerTextField::isSendKey(const QKeyEvent &event)
{
    if (event.type() != QEvent::KeyPress || event.isAutoRepeat())
        return false;
    if (event.key() != Qt::Key_Return && event.key() != Qt::Key_Enter)
        return false;
    // The numpad's Enter carries the keypad modifier, which must be masked out or it would never
    // count as unmodified.
    const Qt::KeyboardModifiers modifiers = event.modifiers() & ~Qt::KeypadModifier;
    return modifiers == Qt::NoModifier;
}

void ComposerTextField::changeEvent(QEvent *event)
{
    QPlainTextEdit::changeEvent(event);
    if (event->type() == QEvent::FontChange) {
        // Zero lies outside the range of 1 to 6, so the height is computed again for the new font
        // even when the line count is the same.
        m_lines = 0;
        fitToLines();
    }
}

void ComposerTextField::inputMethodEvent(QInputMethodEvent *event)
{
    // Stored before the base class applies the event, so isComposing() is already right for
    // whatever the resulting text change triggers. An empty pre-edit ends the composition.
    m_preedit = event->preeditString();
    QPlainTextEdit::inputMethodEvent(event);
}

void ComposerTextField::pushToModel()
{
    if (m_syncing)
        return;
    const QTextCursor cursor = textCursor();
    m_syncing = true;
    // Anchor and position are passed as they are, so a selection made backwards from 5 to 2 keeps
    // its direction. While the model notifies, m_syncing keeps pullFromModel() from changing the
    // editor.
    m_model.setValue(toPlainText(), cursor.anchor(), cursor.position());
    m_syncing = false;
    // A completion made while the model was notified lands here.
    pullFromModel();
}

void ComposerTextField::pullFromModel()
{
    if (m_syncing)
        return;
    const QTextCursor current = textCursor();
    const bool sameText = toPlainText() == m_model.text();
    // Equal text and selection end the exchange here, which also makes the pull after each push
    // cheap.
    if (sameText && current.anchor() == m_model.selectionBase() && current.position() == m_model.selectionExtent())
        return;
    // Setting the text moves the cursor to the start and emits signals; unguarded, they would
    // overwrite the model's selection before it is read below.
    m_syncing = true;
    // Replacing the text also clears the undo history, so a change of selection alone must not do
    // it.
    if (!sameText)
        setPlainText(m_model.text());
    QTextCursor cursor = textCursor();
    const qsizetype length = m_model.text().size();
    // A negative position means the end of the text, and one past the end is cut to it: with 4
    // characters, -1 and 9 both become 4.
    const qsizetype base = m_model.selectionBase() < 0 ? length : std::min(m_model.selectionBase(), length);
    const qsizetype extent = m_model.selectionExtent() < 0 ? length : std::min(m_model.selectionExtent(), length);
    cursor.setPosition(int(base));
    // The first setPosition() moves anchor and position together; this one moves the position
    // alone and so forms the selection.
    cursor.setPosition(int(extent), QTextCursor::KeepAnchor);
    setTextCursor(cursor);
    m_syncing = false;
}

bool ComposerTextField::isPasteKey(const QKeyEvent &event)
{
    const Qt::KeyboardModifiers modifiers = event.modifiers() & ~Qt::KeypadModifier;
    // The modifiers must match exactly, so Ctrl+Shift+V is not taken as a paste.
    if (event.key() == Qt::Key_V && (modifiers == Qt::ControlModifier || modifiers == Qt::MetaModifier))
        return true;
    return event.key() == Qt::Key_Insert && modifiers == Qt::ShiftModifier;
}

void ComposerTextField::keyPressEvent(QKeyEvent *event)
{
    // Repeats too: holding the keys pastes again, as the field's own would.
    if (isPasteKey(*event)) {
        event->accept();
        m_actions.paste();
        return;
    }
    if (isSendKey(*event)) {
        // While composing, Enter belongs to the input method.
        if (isComposing())
            return;
        event->accept();
        m_actions.send();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

QMenu *ComposerTextField::buildComposerContextMenu()
{
    QMenu *menu = createStandardContextMenu();
    QAction *paste = nullptr;
    QAction *copy = nullptr;
    for (QAction *action : menu->actions()) {
        if (action->objectName() == QLatin1String("edit-paste"))
            paste = action;
        else if (action->objectName() == QLatin1String("edit-copy"))
            copy = action;
    }
    // Owned by the menu, so it goes when the menu is deleted, and it takes over the standard
    // item's text and shortcut where there is one.
    auto *own = new QAction(paste ? paste->text() : tr("&Paste"), menu);
    own->setObjectName(QStringLiteral("composer-paste"));
    if (paste)
        own->setShortcut(paste->shortcut());
    connect(own, &QAction::triggered, this, [this, menu] {
        menu->hide();
        m_actions.paste();
    });
    if (paste) {
        // The standard item marks the place, so it is removed only after the new one stands before
        // it.
        menu->insertAction(paste, own);
        menu->removeAction(paste);
    } else {
        const QList<QAction *> actions = menu->actions();
        const qsizetype copyAt = copy ? actions.indexOf(copy) : -1;
        // For Undo, Copy, Delete the item goes before Delete. When Copy is last there is no
        // follower and it is appended; without Copy it goes before the first action, or is
        // appended to an empty menu.
        QAction *before = copyAt >= 0 && copyAt + 1 < actions.size() ? actions.at(copyAt + 1)
                          : copyAt >= 0                                ? nullptr
                                                                       : actions.value(0);
        if (before)
            menu->insertAction(before, own);
        else
            menu->addAction(own);
    }
    return menu;
}

void ComposerTextField::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu *menu = buildComposerContextMenu();
    // popup() returns at once, so the menu has to delete itself when it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

void ComposerTextField::focusInEvent(QFocusEvent *event)
{
    QPlainTextEdit::focusInEvent(event);
    m_model.setFocus(true);
}

void ComposerTextField::focusOutEvent(QFocusEvent *event)
{
    QPlainTextEdit::focusOutEvent(event);
    // A context menu takes the focus for a moment; the field keeps it.
    if (event->reason() != Qt::PopupFocusReason)
        m_model.setFocus(false);
}

// The editor asks this before it inserts, so it must accept the same image types that
// insertFromMimeData() handles.
bool ComposerTextField::canInsertFromMimeData(const QMimeData *source) const
{
    for (const QString &type : insertedImageTypes()) {
        if (source->hasFormat(type))
            return true;
    }
    return QPlainTextEdit::canInsertFromMimeData(source);
}

void ComposerTextField::insertFromMimeData(const QMimeData *source)
{
    for (const QString &type : insertedImageTypes()) {
        if (source->hasFormat(type)) {
            // An image wins over any text in the same source, and returning after the first match
            // hands it over once.
            m_actions.insertedImage(source->data(type), type);
            return;
        }
    }
    QPlainTextEdit::insertFromMimeData(source);
}

void ComposerTextField::dragEnterEvent(QDragEnterEvent *event)
{
    // Accepting the enter event is what lets the later move and drop events arrive; the same test
    // is used in all three.
    if (!localFilesOf(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
        return;
    }
    QPlainTextEdit::dragEnterEvent(event);
}

void ComposerTextField::dragMoveEvent(QDragMoveEvent *event)
{
    if (!localFilesOf(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
        return;
    }
    QPlainTextEdit::dragMoveEvent(event);
}

void ComposerTextField::dropEvent(QDropEvent *event)
{
    const QStringList paths = localFilesOf(event->mimeData());
    // Without local files the drop is the editor's own, so dragged text still lands in the
    // document.
    if (paths.isEmpty()) {
        QPlainTextEdit::dropEvent(event);
        return;
    }
    event->acceptProposedAction();
    Q_EMIT filesDropped(paths);
}
