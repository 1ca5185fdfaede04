/*
 * Turns SVG text from the Qt resources into icons and pixmaps. A glyph's text is read and
 * recoloured, while the application icon's is used as it stands; either one then goes into an icon
 * engine that keeps the text and draws on demand, or straight into a pixmap of one size. An empty
 * byte array stands for a failed read along the whole path and ends as a null icon or pixmap. The
 * SVG text isn't cached here, so a caller that needs the same glyph often should keep the icon.
 */
#include "theme/tovira_icons.h"

#include <QtCore/QFile>
#include <QtGui/QIconEngine>
#include <QtGui/QPainter>
#include <QtSvg/QSvgRenderer>

namespace {

QString toviraGlyphResourcePath(const QString &name)
{
    return QStringLiteral(":/icons/glyphs/") + name + QStringLiteral(".svg");
}

const QString &toviraAppIconResourcePath()
{
    static const QString path = QStringLiteral(":/icons/app_icon.svg");
    return path;
}

// The set draws every stroke in "currentColor"; the colour is put in before
// the renderer reads the text.
QByteArray toviraColouredGlyphSvg(const QString &name, const QColor &colour)
{
    QFile file(toviraGlyphResourcePath(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray svg = file.readAll();
    // HexRgb drops the alpha, so a translucent colour also needs the opacity added below.
    svg.replace("currentColor", colour.name(QColor::HexRgb).toLatin1());
    if (colour.alpha() != 255) {
        const QByteArray opacity = " opacity=\"" + QByteArray::number(colour.alphaF(), 'f', 3) + "\"";
        // The attribute goes in right after the four characters of "<svg": an alpha of 128 is
        // 128/255 and gives opacity="0.502".
        const qsizetype tagEnd = svg.indexOf("<svg");
        if (tagEnd >= 0)
            svg.insert(tagEnd + 4, opacity);
    }
    return svg;
}

QPixmap renderToviraSvg(const QByteArray &svg, int size, qreal devicePixelRatio)
{
    if (svg.isEmpty() || size <= 0)
        return {};
    QSvgRenderer renderer(svg);
    if (!renderer.isValid())
        return {};
    // A size of 14 at a ratio of 1.5 gives 21 pixels; a very small ratio still gives one.
    const int pixels = qMax(1, qRound(size * devicePixelRatio));
    QPixmap pixmap(pixels, pixels);
    // A new pixmap's contents are undefined until it is filled.
    pixmap.fill(Qt::transparent);
    {
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(0, 0, pixels, pixels));
    }
    // Set after drawing, because a painter on a pixmap with a ratio scales its coordinates, and
    // the rectangle above is already in device pixels.
    pixmap.setDevicePixelRatio(devicePixelRatio);
    return pixmap;
}

// Draws the SVG sharp at every size asked for, so one icon serves a 14-pixel
// row mark and a 36-pixel button alike.
class ToviraSvgIconEngine : public QIconEngine {
public:
    explicit ToviraSvgIconEngine(QByteArray svg)
        : m_svg(std::move(svg))
    {
    }

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode, QIcon::State) override
    {
        QSvgRenderer renderer(m_svg);
        if (renderer.isValid())
            renderer.render(painter, rect);
    }
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return scaledPixmap(size, mode, state, 1.0);
    }
    // The shorter side gives a square: 40 by 24 at a scale of 2 becomes 48 by 48 pixels. Mode and
    // state are ignored, so this engine draws a disabled icon like an enabled one.
    QPixmap scaledPixmap(const QSize &size, QIcon::Mode, QIcon::State, qreal scale) override
    {
        return renderToviraSvg(m_svg, qMin(size.width(), size.height()), scale);
    }
    QIconEngine *clone() const override { return new ToviraSvgIconEngine(m_svg); }
    bool isNull() override { return m_svg.isEmpty(); }

private:
    QByteArray m_svg;
};

QIcon toviraIconFromSvg(QByteArray svg)
{
    if (svg.isEmpty())
        return {};
    // The icon takes ownership of the engine.
    return QIcon(new ToviraSvgIconEngine(std::move(svg)));
}

QByteArray toviraAppIconSvg()
{
    QFile file(toviraAppIconResourcePath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

bool toviraGlyphExists(const QString &name)
{
    return QFile::exists(toviraGlyphResourcePath(name));
}

QIcon toviraGlyph(const QString &name, const QColor &colour)
{
    return toviraIconFromSvg(toviraColouredGlyphSvg(name, colour));
}

QPixmap toviraGlyphPixmap(const QString &name, int size, const QColor &colour, qreal devicePixelRatio)
{
    return renderToviraSvg(toviraColouredGlyphSvg(name, colour), size, devicePixelRatio);
}

QIcon toviraAppIcon()
{
    return toviraIconFromSvg(toviraAppIconSvg());
}

QPixmap toviraAppIconPixmap(int size, qreal devicePixelRatio)
{
    return renderToviraSvg(toviraAppIconSvg(), size, devicePixelRatio);
}
