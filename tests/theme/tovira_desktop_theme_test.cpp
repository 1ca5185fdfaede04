/*
 * Checks the theme by drawing real widgets and comparing single pixels, size hints and resolved
 * fonts with the expected values. Widgets are rendered into images without being shown, and
 * colours are compared with a tolerance. The pixel positions rely on the test environment's pixel
 * ratio of 1, and the application-wide checks on the theme that the test program's main function
 * applied.
 */
#include "theme/tovira_button_kind.h"
#include "theme/tovira_desktop_theme.h"
#include "theme/tovira_icons.h"
#include "widgets/tovira_switch.h"

#include "support/glyph_coverage.h"
#include "support/widget_test_environment.h"

#include <QtGui/QFontDatabase>
#include <QtGui/QFontInfo>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QStyleOptionFrame>
#include <QtWidgets/QToolButton>

#include <gtest/gtest.h>

#include <memory>

namespace tovira_theme_tests {

const ToviraDesktopTheme &samplerTheme()
{
    return ToviraDesktopTheme::light();
}

// Antialiased edges and blending round channel values a little.
::testing::AssertionResult near(const QColor &actual, const QColor &expected, int tolerance = 3)
{
    // Each channel is compared alone and alpha is ignored: at tolerance 3 an expected red of 47
    // accepts 44 to 50.
    if (std::abs(actual.red() - expected.red()) <= tolerance && std::abs(actual.green() - expected.green()) <= tolerance
        && std::abs(actual.blue() - expected.blue()) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << actual.name().toStdString() << " is not " << expected.name().toStdString();
}

QImage shot(QWidget &widget)
{
    // The style sets fonts and palette when it polishes a widget, so this has to come before the
    // picture.
    widget.ensurePolished();
    return widget.grab().toImage();
}

// A button on a white page, as screens hold them: a top-level button would
// paint its window background into its rounded corners.
class ButtonOnPage {
public:
    static constexpr int kOffset = 10;

    // Without a kind the button is left as a plain QPushButton, so that the theme's default can be
    // tested.
    ButtonOnPage(const QString &text, std::optional<ToviraButtonKind> kind)
    {
        m_page.resize(240, 80);
        QPalette palette = m_page.palette();
        palette.setColor(QPalette::Window, Qt::white);
        m_page.setPalette(palette);
        m_page.setAutoFillBackground(true);
        m_button = new QPushButton(text, &m_page);
        if (kind)
            setToviraButtonKind(m_button, *kind);
        // Polished before it is measured, so that the size hint counts the theme's font and
        // padding.
        m_button->ensurePolished();
        m_button->resize(m_button->sizeHint());
        m_button->move(kOffset, kOffset);
    }

    QPushButton &button() { return *m_button; }
    // A pixel of the button, in the button's own coordinates.
    QColor pixel(int x, int y)
    {
        // The page is drawn at the first call and the picture is kept, so a test must change the
        // button before it asks for a pixel.
        if (m_image.isNull())
            m_image = shot(m_page);
        return m_image.pixelColor(kOffset + x, kOffset + y);
    }

private:
    QWidget m_page;
    // Owned by the page, its parent.
    QPushButton *m_button;
    QImage m_image;
};

// One row of the button table: a kind and the look expected of it.
struct ButtonCase {
    const char *name;
    std::optional<ToviraButtonKind> kind;
    QSize minimum;
    QColor background;  // invalid: the page shows through
    QColor border;      // invalid: no border
};

class ThemedButton : public ::testing::TestWithParam<ButtonCase> {};

TEST_P(ThemedButton, HasTheThemeMinimumSizeFillAndBorder)
{
    const ButtonCase &row = GetParam();
    ButtonOnPage shown(QStringLiteral("OK"), row.kind);
    const QSize hint = shown.button().sizeHint();
    // The height must match exactly, while the width is only a lower bound because the label may
    // widen the button.
    EXPECT_EQ(hint.height(), row.minimum.height());
    EXPECT_GE(hint.width(), row.minimum.width());
    const int height = shown.button().height();
    const int width = shown.button().width();

    // The middle of the left padding: the fill, away from text and corners;
    // a button without a fill shows the page.
    const QColor white(Qt::white);
    EXPECT_TRUE(near(shown.pixel(5, height / 2), row.background.isValid() ? row.background : white));
    // The top edge shows the border, else the fill, else the page: 0xD4DAD4 for outlined, 0x2F7664
    // for filled, white for text.
    const QColor expectedEdge = row.border.isValid() ? row.border : row.background.isValid() ? row.background : white;
    EXPECT_TRUE(near(shown.pixel(width / 2, 0), expectedEdge));
    if (row.background.isValid() || row.border.isValid()) {
        // A radius of 8 leaves the corner pixel to the page.
        EXPECT_TRUE(near(shown.pixel(0, 0), white, 40));
    }
}

// The third row leaves the kind unset and expects the same look as outlined. The names become part
// of the test names, where GoogleTest allows only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ThemedButton, ::testing::Values(
    ButtonCase{"filled", ToviraButtonKind::filled, {40, 38}, QColor(0x2F7664), {}},
    ButtonCase{"outlined", ToviraButtonKind::outlined, {40, 38}, {}, QColor(0xD4DAD4)},
    ButtonCase{"plain_push_button_is_outlined", std::nullopt, {40, 38}, {}, QColor(0xD4DAD4)},
    ButtonCase{"text", ToviraButtonKind::text, {36, 36}, {}, {}},
    ButtonCase{"icon", ToviraButtonKind::icon, {36, 36}, {}, {}}),
    [](const ::testing::TestParamInfo<ButtonCase> &info) { return std::string(info.param.name); });

TEST(ThemedButtonStates, DisabledFilledButtonUsesTheDisabledColours)
{
    ButtonOnPage shown(QStringLiteral("OK"), ToviraButtonKind::filled);
    // Has to come before the first pixel() call, which fixes the picture.
    shown.button().setEnabled(false);
    EXPECT_TRUE(near(shown.pixel(5, shown.button().height() / 2), QColor(0xE3E6E1)));
    // The darkest pixel of the label is the disabled text colour.
    QColor darkest(Qt::white);
    // Antialiased label pixels are mixtures of text and fill colour, so the darkest one comes
    // closest to the pure text colour. The wider tolerance below allows for strokes that do not
    // cover a whole pixel.
    for (int y = 0; y < shown.button().height(); ++y)
        for (int x = 0; x < shown.button().width(); ++x)
            if (shown.pixel(x, y).lightness() < darkest.lightness())
                darkest = shown.pixel(x, y);
    EXPECT_TRUE(near(darkest, QColor(0xAFB6B1), 6));
}

TEST(ThemedToolButton, IsAnIconButtonOfTheMinimumSize)
{
    QToolButton tool;
    tool.setIcon(toviraGlyph(QStringLiteral("x"), samplerTheme().iconButton.foreground));
    tool.ensurePolished();
    EXPECT_EQ(tool.sizeHint(), QSize(36, 36));
}

// Draws the field's frame by calling the style directly, so that the focused look can be checked
// without a window that has the focus.
class ThemedField : public ::testing::Test {
protected:
    // The field's frame as the style draws it, focused or not.
    QImage frame(bool focused)
    {
        m_field.resize(200, m_field.sizeHint().height());
        QStyleOptionFrame option;
        option.initFrom(&m_field);
        option.rect = m_field.rect();
        // Qt's own styles draw a line edit's frame only when this width is above zero.
        option.lineWidth = m_field.style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, &m_field);
        // Focus is set only in the option; the field itself never receives it.
        option.state.setFlag(QStyle::State_HasFocus, focused);
        QImage image(m_field.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        QPainter painter(&image);
        m_field.style()->drawPrimitive(QStyle::PE_PanelLineEdit, &option, &painter, &m_field);
        return image;
    }

    QLineEdit m_field;
};

TEST_F(ThemedField, BorderIsOnePixelOutlineAndThickerPrimaryWhenFocused)
{
    const QImage idle = frame(false);
    // The middle column keeps clear of the rounded corners.
    const int middle = idle.width() / 2;
    EXPECT_TRUE(near(idle.pixelColor(middle, 0), QColor(0xD4DAD4)));
    EXPECT_TRUE(near(idle.pixelColor(middle, 1), QColor(Qt::white)));

    const QImage focused = frame(true);
    EXPECT_TRUE(near(focused.pixelColor(middle, 0), QColor(0x2F7664)));
    // 1.4 pixels: the second row is partly covered, the third not at all.
    const QColor second = focused.pixelColor(middle, 1);
    // With 0.4 of the row covered, red comes to about 255 - 0.4 * (255 - 47) = 172, well away from
    // both white and the full colour.
    EXPECT_FALSE(near(second, QColor(Qt::white)));
    EXPECT_FALSE(near(second, QColor(0x2F7664)));
    EXPECT_TRUE(near(focused.pixelColor(middle, 2), QColor(Qt::white)));
}

TEST_F(ThemedField, TextStartsAfterTheHorizontalPaddingAndHeightCarriesTheVerticalPadding)
{
    m_field.setText(QStringLiteral("W"));
    m_field.ensurePolished();
    const int textHeight = m_field.fontMetrics().height();
    // The padding is 12 above and 12 below: a text height of 20 would give 44.
    EXPECT_EQ(m_field.sizeHint().height(), textHeight + 2 * 12);
    m_field.resize(200, m_field.sizeHint().height());
    const QImage image = shot(m_field);
    int firstInk = -1;
    // Looks for the leftmost dark pixel column by column, starting inside the border. The
    // outline's lightness of 215 is above the limit of 160 and would not count as ink anyway.
    for (int x = 2; x < image.width() && firstInk < 0; ++x)
        for (int y = 3; y < image.height() - 3; ++y)
            if (image.pixelColor(x, y).lightness() < 160) {
                // Setting this also ends the outer loop. If nothing is dark enough it stays -1 and
                // the lower bound below fails.
                firstInk = x;
                break;
            }
    // The glyph's own side bearing adds a pixel or two.
    EXPECT_GE(firstInk, 13);
    EXPECT_LE(firstInk, 16);
    EXPECT_EQ(m_field.palette().color(QPalette::PlaceholderText), QColor(0x6F7871));
}

TEST(ThemedSwitch, TrackFollowsTheStateAndTheThumbIsWhite)
{
    ToviraSwitch toggle(samplerTheme());
    EXPECT_EQ(toggle.sizeHint(), QSize(52, 32));
    toggle.resize(toggle.sizeHint());
    for (const bool on : {false, true}) {
        toggle.setChecked(on);
        const QImage image = shot(toggle);
        const QRect thumb = toggle.thumbRect();
        EXPECT_TRUE(near(image.pixelColor(thumb.center()), QColor(Qt::white))) << on;
        // The track at the end away from the thumb.
        const QPoint track = on ? QPoint(10, 16) : QPoint(41, 16);
        EXPECT_TRUE(near(image.pixelColor(track), on ? QColor(0x2F7664) : QColor(0xD4DAD4))) << on;
    }
    toggle.setChecked(false);
    // A click goes the way of user input, while setChecked above sets the state directly.
    toggle.click();
    EXPECT_TRUE(toggle.isChecked());
}

TEST(ThemedMenu, ItemsHaveTheMinimumSize)
{
    QMenu menu;
    QAction *action = menu.addAction(QStringLiteral("显示窗口"));
    menu.ensurePolished();
    menu.adjustSize();
    const QRect item = menu.actionGeometry(action);
    EXPECT_GE(item.height(), 42);
    EXPECT_GE(item.width(), 146);
    // QFontInfo reports whole pixels, so the tolerance accepts both 13 and 14.
    EXPECT_NEAR(QFontInfo(menu.font()).pixelSize(), 13.5, 0.6);
}

TEST(ThemedApplication, PaletteTooltipAndPageColours)
{
    // Read from the application, not from a widget, so this checks what the theme applied
    // globally.
    const QPalette palette = QApplication::palette();
    EXPECT_EQ(palette.color(QPalette::Window), QColor(0xFBFBF9));
    EXPECT_EQ(palette.color(QPalette::Highlight), QColor(0x2F7664));
    EXPECT_EQ(palette.color(QPalette::ToolTipBase), QColor(0x242A26));
    // The delay is in milliseconds.
    EXPECT_EQ(QApplication::style()->styleHint(QStyle::SH_ToolTip_WakeUpDelay), 450);
}

TEST(ThemeFonts, ChineseFontBeforeTheGenericFamilyAndDejaVuForCode)
{
    const QStringList families = samplerTheme().font(samplerTheme().text.bodyMedium).families();
    // Must hold before the order is compared: a missing family has index -1, which would count as
    // coming first.
    ASSERT_TRUE(families.contains(QStringLiteral("Noto Sans CJK SC")));
    EXPECT_LT(families.indexOf(QStringLiteral("Noto Sans CJK SC")), families.indexOf(QStringLiteral("sans-serif")));
    // QFontInfo names the font that was really matched, while QFont only repeats the family asked
    // for.
    EXPECT_EQ(QFontInfo(samplerTheme().monospaceFont(13)).family(), QStringLiteral("DejaVu Sans Mono"));
    const QStringList chat = samplerTheme().chatFont(14).families();
    EXPECT_LT(chat.indexOf(QStringLiteral("Noto Sans CJK SC")), chat.indexOf(QStringLiteral("sans-serif")));
    // With none of the Windows families here, Chinese text lands on the CJK font.
    EXPECT_EQ(QFontInfo(samplerTheme().chatFont(14)).family(), QStringLiteral("Noto Sans CJK SC"));
    // Installed by scripts/install-deps; without it Chinese text has no font.
    EXPECT_TRUE(QFontDatabase::families().contains(QStringLiteral("Noto Sans CJK SC")));
    const QFont title = samplerTheme().font(samplerTheme().text.headlineSmall);
    EXPECT_EQ(title.weight(), QFont::Weight(600));
    // Since the reported size is a whole number, only 23 passes.
    EXPECT_NEAR(QFontInfo(title).pixelSize(), 23, 0.6);
}

// A file name with emoji draws its pictures in the interface's and the
// chat's fonts alike, not the missing-glyph box (the colour emoji font is
// installed by scripts/install-deps).
TEST(ThemeFonts, EmojiDrawWithTheColourEmojiFont)
{
    // Chinese, emoji and Latin characters in one string make the font fallback work within a
    // single text.
    const QString name = QStringLiteral("报告 🎉.txt");
    for (const QFont &font : {samplerTheme().font(samplerTheme().text.bodyMedium), samplerTheme().chatFont(14)}) {
        const QStringList drawing = fontsDrawing(font, name);
        EXPECT_TRUE(drawing.contains(QStringLiteral("Noto Color Emoji"))) << drawing.join(QLatin1Char('|')).toStdString();
        // Checked as well because the emoji font could draw one character while another still has
        // no glyph.
        EXPECT_FALSE(drawing.contains(QStringLiteral("missing glyph"))) << drawing.join(QLatin1Char('|')).toStdString();
    }
}

TEST(ThemeIcons, GlyphsAreColouredAndUnknownNamesGiveNothing)
{
    const QPixmap glyph = toviraGlyphPixmap(QStringLiteral("minus"), 24, QColor(0x2F7664));
    // Ends the test here, since an empty pixmap has no pixel to sample.
    ASSERT_FALSE(glyph.isNull());
    // The minus is a horizontal stroke through the middle.
    EXPECT_TRUE(near(glyph.toImage().pixelColor(12, 12), QColor(0x2F7664), 10));
    // An unknown name gives an empty result in both the pixmap and the icon form.
    EXPECT_TRUE(toviraGlyphPixmap(QStringLiteral("no-such-glyph"), 24, Qt::black).isNull());
    EXPECT_TRUE(toviraGlyph(QStringLiteral("no-such-glyph"), Qt::black).isNull());
    const QPixmap app = toviraAppIconPixmap(56);
    ASSERT_EQ(app.size(), QSize(56, 56));
    // A point near the left edge at half height, where the app icon shows its background colour.
    EXPECT_TRUE(near(app.toImage().pixelColor(10, 28), QColor(0x2F7664)));
}

TEST(ThemeSampler, Screenshot)
{
    QWidget page;
    // The name lets saveNamedScreenshots pick the page itself and becomes the file name,
    // ThemeSampler/theme_sampler.png.
    page.setObjectName(QStringLiteral("theme_sampler"));
    auto *layout = new QHBoxLayout(&page);
    for (const auto kind : {ToviraButtonKind::filled, ToviraButtonKind::outlined, ToviraButtonKind::text}) {
        auto *item = new QPushButton(QStringLiteral("登录 Tovira"), &page);
        setToviraButtonKind(item, kind);
        layout->addWidget(item);
    }
    auto *field = new QLineEdit(&page);
    field->setPlaceholderText(QStringLiteral("邮箱"));
    layout->addWidget(field);
    auto *toggle = new ToviraSwitch(samplerTheme(), &page);
    toggle->setChecked(true);
    layout->addWidget(toggle);
    // The layout's hint already counts every child, so nothing is cut off in the picture.
    page.resize(page.sizeHint());
    // Only the saving is checked; the look of the sampler is not compared with anything.
    EXPECT_EQ(saveNamedScreenshots(&page, {QStringLiteral("theme_sampler")}).size(), 1);
}

} // namespace tovira_theme_tests
