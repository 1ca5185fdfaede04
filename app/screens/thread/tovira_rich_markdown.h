#pragma once

#include "markdown/chat_markdown.h"

#include <QtCore/QObject>
#include <QtCore/QHash>
#include <QtCore/QSizeF>
#include <QtCore/QStringList>
#include <QtGui/QColor>
#include <QtGui/QFont>
#include <QtGui/QImage>
#include <QtGui/QTextObjectInterface>

class MathTypesetter;
class QTextDocument;
class QUrl;
struct ToviraDesktopTheme;

// The colours and sizes a reply is drawn with; a change of any of them
// builds the reply's document again.
struct ToviraRichMarkdownStyle {
    QColor text;
    QColor muted;
    QColor link;
    QColor border;
    QColor codeBackground;
    QColor quoteBackground;
    qreal fontSize = 15;
    // Whether a single line break of the source breaks the line.
    bool softLineBreak = false;
    QStringList chatFamilies;
    QStringList codeFamilies;

    static ToviraRichMarkdownStyle fromTheme(const ToviraDesktopTheme &theme);
    QFont chatFont(qreal pixelSize) const;
    QFont codeFont(qreal pixelSize) const;

    friend bool operator==(const ToviraRichMarkdownStyle &, const ToviraRichMarkdownStyle &) = default;
};

// Draws formulas inside message documents: the typeset SVG when it is ready
// (each image drawn once, then reused), else the formula's source in the
// muted code style ("$…$" inline, "\[…\]" display). One per thread view,
// registered on every document it draws into.
class ToviraLatexElementBuilder : public QObject, public QTextObjectInterface {
    Q_OBJECT
    Q_INTERFACES(QTextObjectInterface)

public:
    static constexpr int kObjectType = QTextFormat::UserObject + 1;
    static constexpr int kSourceProperty = QTextFormat::UserProperty + 1;
    static constexpr int kDisplayProperty = QTextFormat::UserProperty + 2;

    ToviraLatexElementBuilder(MathTypesetter &typesetter, ToviraRichMarkdownStyle style, QObject *parent = nullptr);

    void registerOn(QTextDocument &document);
    QSizeF intrinsicSize(QTextDocument *document, int position, const QTextFormat &format) override;
    void drawObject(QPainter *painter, const QRectF &rect, QTextDocument *document, int position,
                    const QTextFormat &format) override;

    // The text a formula stands for in copied text and in its fallback.
    static QString fallbackText(const ChatMath &math);
    static ChatMath mathOf(const QTextFormat &format);
    MathTypesetter &typesetter() { return m_typesetter; }

private:
    struct Geometry {
        bool typeset = false;
        // The whole formula, and its height above the baseline.
        QSizeF size;
        qreal ascent = 0;
    };
    Geometry geometryOf(const ChatMath &math, const QTextFormat &format);
    QImage imageOf(const ChatMath &math, const QSizeF &size, qreal devicePixelRatio);

    MathTypesetter &m_typesetter;
    ToviraRichMarkdownStyle m_style;
    QFont m_font;
    QFont m_fallbackFont;
    QHash<QString, QImage> m_images;
};

// A list's indent, and the room between an item's marker and its text.
inline constexpr qreal kListIndent = 22;
inline constexpr qreal kListMarkerGap = 7;

// Draws a list item's marker (a bullet or its number) in the item's hanging
// indent, standing on the first line's baseline with its right end a gap
// before the text. Owned by the document it draws into.
class ToviraListMarker : public QObject, public QTextObjectInterface {
    Q_OBJECT
    Q_INTERFACES(QTextObjectInterface)

public:
    static constexpr int kObjectType = QTextFormat::UserObject + 2;
    static constexpr int kMarkerProperty = QTextFormat::UserProperty + 3;

    explicit ToviraListMarker(QObject *parent = nullptr);
    QSizeF intrinsicSize(QTextDocument *document, int position, const QTextFormat &format) override;
    void drawObject(QPainter *painter, const QRectF &rect, QTextDocument *document, int position,
                    const QTextFormat &format) override;
};

// Fills a message's document from a parsed reply: GitHub Markdown in the
// chat's typography, with formulas as objects of the element builder and
// links as anchors (the view decides what a click on one does).
void buildToviraRichMarkdown(QTextDocument &document, const ChatMarkdownTree &tree,
                             const ToviraRichMarkdownStyle &style, ToviraLatexElementBuilder *math);

// The plain text of a document range with formulas as their source.
QString toviraRichMarkdownPlainText(const QTextDocument &document, int from, int to);
