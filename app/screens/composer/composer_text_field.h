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
    ComposerTextField(QWidget *parent, ComposerTextModel &model);

    std::function<void()> onPaste = [] {};
    std::function<void(const QByteArray &bytes, const QString &mimeType)> onInsertedImage =
        [](const QByteArray &, const QString &) {};

    // The field's usual menu with its paste item running the composer's
    // paste (inserted after copy, or first, when the menu has none).
    QMenu *buildComposerContextMenu();

    static bool isPasteKey(const QKeyEvent &event);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    bool canInsertFromMimeData(const QMimeData *source) const override;
    void insertFromMimeData(const QMimeData *source) override;

private:
    void pushToModel();
    void pullFromModel();

    ComposerTextModel &m_model;
    bool m_syncing = false;
};
