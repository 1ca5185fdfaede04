#pragma once

#include <QtWidgets/QPlainTextEdit>

#include <functional>

class ComposerTextModel;
class QMenu;

// The composer's text area. It mirrors the text model both ways, runs the
// composer's own paste for Ctrl+V, Meta+V and Shift+Insert and from its
// context menu, and hands images that the keyboard or an input method insert
// to the composer instead of the document.
class ComposerTextField final : public QPlainTextEdit {
    Q_OBJECT

public:
    // What the field's keys and inserts do; every one is required.
    struct Actions {
        std::function<void()> paste;
        // Enter or numpad Enter without modifiers, not repeated, and not
        // while an input method composes; the other combinations insert a
        // line break.
        std::function<void()> send;
        std::function<void(const QByteArray &bytes, const QString &mimeType)> insertedImage;
    };

    ComposerTextField(QWidget *parent, ComposerTextModel &model, Actions actions);

    // The field's usual menu with its paste item running the composer's
    // paste (inserted after copy, or first, when the menu has none).
    QMenu *buildComposerContextMenu();

    static bool isPasteKey(const QKeyEvent &event);
    static bool isSendKey(const QKeyEvent &event);
    // An input method has text in composition (a non-empty pre-edit).
    bool isComposing() const { return !m_preedit.isEmpty(); }
    // Lines shown without scrolling: the field grows from 1 to 6.
    static constexpr int kMinLines = 1;
    static constexpr int kMaxLines = 6;
    int visibleLines() const { return m_lines; }

Q_SIGNALS:
    // Files dropped from a file manager: the composer takes them, the text
    // gets no paths.
    void filesDropped(const QStringList &paths);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    bool canInsertFromMimeData(const QMimeData *source) const override;
    void insertFromMimeData(const QMimeData *source) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void pushToModel();
    void pullFromModel();
    void fitToLines();

    ComposerTextModel &m_model;
    const Actions m_actions;
    bool m_syncing = false;
    QString m_preedit;
    int m_lines = 0;
};
