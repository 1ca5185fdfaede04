/*
 * Checks the two small marks of a session row: the indicator of a running or queued turn, and the
 * draft label. The indicator is tested by a table of states, each compared with its content, size,
 * animation and painted pixels, and then by one object taken through a series of changes. The
 * desktop's animation setting is shared by the whole application, so tests that depend on it hold
 * an AnimationSetting while their widgets live.
 */
#include "widgets/session_draft_label.h"
#include "widgets/session_working_indicator.h"

#include "l10n/tovira_localizations_context.h"
#include "theme/tovira_desktop_theme.h"

#include "support/widget_test_environment.h"

#include <QtGui/QFontInfo>
#include <QtGui/QImage>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHBoxLayout>

#include <gtest/gtest.h>

namespace session_marks_tests {

const ToviraDesktopTheme &marksTheme()
{
    return ToviraDesktopTheme::light();
}

// The desktop's animation switch, restored after each case.
class AnimationSetting {
public:
    // The old value is read in the initializer list, before the body overwrites it. Create this
    // object ahead of the widgets under test, so that they see the chosen setting from the start
    // and are destroyed before it is restored.
    explicit AnimationSetting(bool animate)
        : m_before(QApplication::isEffectEnabled(Qt::UI_General))
    {
        QApplication::setEffectEnabled(Qt::UI_General, animate);
    }
    ~AnimationSetting() { QApplication::setEffectEnabled(Qt::UI_General, m_before); }

private:
    bool m_before;
};

struct IndicatorCase {
    const char *name;
    bool working;
    bool queued;
    bool animate;
    // What the indicator has to report for this combination of flags; the animation and paint
    // checks are derived from it.
    SessionWorkingIndicator::Content content;
};

class WorkingIndicator : public ::testing::TestWithParam<IndicatorCase> {};

TEST_P(WorkingIndicator, ShowsTheMarkOfTheTurnState)
{
    const IndicatorCase &row = GetParam();
    const AnimationSetting animations(row.animate);
    SessionWorkingIndicator indicator(marksTheme(), {.working = row.working, .queued = row.queued, .size = 14, .slotWidth = 18,
                                                .colour = QColor(0x2F7664)});
    indicator.show();
    EXPECT_EQ(indicator.content(), row.content);
    // The slot keeps the row's layout whatever it shows.
    EXPECT_EQ(indicator.size(), QSize(18, 14));
    // The still ring and the hourglass must not keep an animation running; only the spinning ring
    // may.
    EXPECT_EQ(indicator.isAnimating(), row.content == SessionWorkingIndicator::Content::spinningRing);

    // Looks for one pixel that is neither transparent nor the window background, and stops at the
    // first. This catches an indicator that reports a content without drawing it, or draws while
    // reporting nothing.
    const QImage image = indicator.grab().toImage();
    bool painted = false;
    for (int y = 0; y < image.height() && !painted; ++y)
        for (int x = 0; x < image.width() && !painted; ++x)
            painted = image.pixelColor(x, y).alpha() > 0 && image.pixelColor(x, y) != indicator.palette().color(QPalette::Window);
    EXPECT_EQ(painted, row.content != SessionWorkingIndicator::Content::nothing);
}

// Queued has no effect unless working is set too, and then it wins over the ring. Switching
// animations off changes the ring from spinning to still. The row names become test names, so they
// must be unique and free of blanks.
INSTANTIATE_TEST_SUITE_P(Cases, WorkingIndicator, ::testing::Values(
    IndicatorCase{"idle", false, false, true, SessionWorkingIndicator::Content::nothing},
    IndicatorCase{"idle_even_when_queued", false, true, true, SessionWorkingIndicator::Content::nothing},
    IndicatorCase{"queued_shows_hourglass", true, true, true, SessionWorkingIndicator::Content::hourglass},
    IndicatorCase{"working_spins", true, false, true, SessionWorkingIndicator::Content::spinningRing},
    IndicatorCase{"reduced_animations_still_ring", true, false, false, SessionWorkingIndicator::Content::stillRing}),
    [](const ::testing::TestParamInfo<IndicatorCase> &info) { return std::string(info.param.name); });

TEST(WorkingIndicatorState, StopsSpinningWhenTheTurnEndsOrTheRowHides)
{
    const AnimationSetting animations(true);
    SessionWorkingIndicator::Fields fields;
    fields.working = true;
    SessionWorkingIndicator indicator(marksTheme(), fields);
    // No colour was set in the fields, so the theme's primary colour applies.
    EXPECT_EQ(indicator.colour(), marksTheme().colors.primary);
    EXPECT_FALSE(indicator.isAnimating());  // not shown yet
    indicator.show();
    EXPECT_TRUE(indicator.isAnimating());
    // Queued replaces the ring by the hourglass, so the animation stops although the turn is still
    // working.
    indicator.setQueued(true);
    EXPECT_FALSE(indicator.isAnimating());
    indicator.setQueued(false);
    EXPECT_TRUE(indicator.isAnimating());
    indicator.hide();
    EXPECT_FALSE(indicator.isAnimating());
    // Shown again first, so that the stop below comes from the end of the turn and not from the
    // row being hidden.
    indicator.show();
    indicator.setWorking(false);
    EXPECT_FALSE(indicator.isAnimating());
}

TEST(DraftLabel, FollowsTheLanguageInTheThemeErrorColour)
{
    ToviraLocalizationsContext l10n;
    SessionDraftLabel label(l10n, marksTheme());
    // A context created without localizations starts in Chinese.
    EXPECT_EQ(label.text(), QStringLiteral("草稿"));
    EXPECT_EQ(label.colour(), QColor(0xC65349));
    EXPECT_EQ(label.palette().color(QPalette::WindowText), QColor(0xC65349));
    EXPECT_EQ(label.font().weight(), QFont::Weight(500));
    // QFontInfo reports whole pixels, so a size of 10.5 may come back as 10 or 11; the tolerance
    // accepts both.
    EXPECT_NEAR(QFontInfo(label.font()).pixelSize(), 10.5, 0.6);
    EXPECT_FALSE(label.wordWrap());

    // The label already exists at this point: it must follow the change of the context without
    // being rebuilt.
    l10n.setLocalizations(ToviraLocalizations::english());
    EXPECT_EQ(label.text(), QStringLiteral("Draft"));

    // A colour passed in takes precedence over the theme's error colour.
    SessionDraftLabel custom(l10n, marksTheme(), QColor(0x123456));
    EXPECT_EQ(custom.colour(), QColor(0x123456));
}

TEST(SessionMarks, Screenshot)
{
    // With animations off the ring stands still, so the picture does not depend on the moment it
    // is taken.
    const AnimationSetting animations(false);
    ToviraLocalizationsContext l10n;
    QWidget row;
    row.setObjectName(QStringLiteral("session_marks"));
    auto *layout = new QHBoxLayout(&row);
    auto *working = new SessionWorkingIndicator(marksTheme(), {.working = true, .queued = false, .size = 14, .slotWidth = 18, .colour = std::nullopt}, &row);
    working->setObjectName(QStringLiteral("desktop_session_working_s1"));
    auto *queued = new SessionWorkingIndicator(marksTheme(), {.working = true, .queued = true, .size = 14, .slotWidth = 18, .colour = std::nullopt}, &row);
    queued->setObjectName(QStringLiteral("desktop_session_working_s2"));
    auto *draft = new SessionDraftLabel(l10n, marksTheme(), std::nullopt, &row);
    draft->setObjectName(QStringLiteral("desktop_session_draft_s1"));
    layout->addWidget(working);
    layout->addWidget(queued);
    layout->addWidget(draft);
    row.resize(row.sizeHint());
    // One picture per name: the first name is the row itself, the second a child inside it.
    EXPECT_EQ(saveNamedScreenshots(&row, {QStringLiteral("session_marks"), QStringLiteral("desktop_session_draft_s1")}).size(), 2);
}

} // namespace session_marks_tests
