#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>

#include <algorithm>

// The composer's text, selection and focus, without a widget: the state
// objects read and replace it, the text field mirrors it. Offsets count
// UTF-16 code units; a selection of -1 means the field has none.
class ComposerTextModel : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    const QString &text() const { return m_text; }
    qsizetype selectionBase() const { return m_base; }
    qsizetype selectionExtent() const { return m_extent; }
    qsizetype selectionStart() const { return std::min(m_base, m_extent); }
    qsizetype selectionEnd() const { return std::max(m_base, m_extent); }
    bool hasFocus() const { return m_focus; }

    // Notifies when the text or the selection differs from the held one:
    // caret moves notify as edits do. Line ends and no-break spaces are held
    // as the field reads them back ("\n" and " "); the offsets given count
    // in `text` as passed and are moved to match.
    void setValue(const QString &text, qsizetype base, qsizetype extent);
    void setTextWithCaret(const QString &text, qsizetype caret) { setValue(text, caret, caret); }
    void setSelection(qsizetype base, qsizetype extent) { setValue(m_text, base, extent); }

    // What the field reports about its focus.
    void setFocus(bool focused);
    // Asks the field to take the focus; the model counts as focused at once,
    // so that a handler running right after sees it.
    void requestFocus();

Q_SIGNALS:
    void changed();
    void focusChanged();
    void focusRequested();

private:
    void assign(const QString &text, qsizetype base, qsizetype extent);

    QString m_text;
    qsizetype m_base = -1;
    qsizetype m_extent = -1;
    bool m_focus = false;
};
