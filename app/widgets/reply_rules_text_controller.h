#pragma once

#include <QtGui/QColor>
#include <QtGui/QSyntaxHighlighter>

class QTextDocument;

// The composer's highlighting: every "@" or "#" token that white space
// follows is drawn in the field's style with the theme's primary colour at
// weight 600. Editing, selection and the text stay the document's own; an
// input method's composing text gets no mark of its own.
class ReplyRulesTextController final : public QSyntaxHighlighter {
public:
    ReplyRulesTextController(QTextDocument *document, QColor primary);

protected:
    void highlightBlock(const QString &text) override;

private:
    QColor m_primary;
};
