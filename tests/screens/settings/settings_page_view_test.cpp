// A settings page rebuilt by the tap of one of its own rows: the row lives
// until its click is over, whatever the tap starts.

#include "l10n/tovira_localizations_context.h"
#include "screens/settings/settings_page_view.h"
#include "screens/settings/settings_rows.h"

#include "support/event_loop.h"

#include <QtCore/QPointer>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QVBoxLayout>

#include <gtest/gtest.h>

namespace {

// Its one row rebuilds the whole page inside its tap, as a sign-out or a
// state change answered at once would.
class RebuildingPage final : public SettingsPageView {
public:
    using SettingsPageView::SettingsPageView;

    int builds = 0;

protected:
    void build(QVBoxLayout *list) override
    {
        ++builds;
        auto *row = new SettingsNavRow(QStringLiteral("Row"), QString(), true);
        row->setObjectName(QStringLiteral("rebuildingRow"));
        connect(row, &SettingsNavRow::tapped, this, [this] { rebuildNow(); });
        list->addWidget(row);
    }
};

void sendClick(QWidget *widget)
{
    const QPointF at = QRectF(widget->rect()).center();
    QMouseEvent press(QEvent::MouseButtonPress, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                        Qt::NoModifier);
    QApplication::sendEvent(widget, &release);
}

} // namespace

TEST(SettingsPageView, ARowWhoseTapRebuildsThePageOutlivesItsOwnClick)
{
    ToviraLocalizationsContext l10n;
    RebuildingPage page(l10n);
    page.resize(800, 600);
    page.rebuildNow();
    page.show();
    QPointer<QWidget> row = page.findChild<QWidget *>(QStringLiteral("rebuildingRow"));
    ASSERT_NE(row, nullptr);

    sendClick(row);
    EXPECT_EQ(page.builds, 2);
    // Still there when its click returned; gone once the loop ran.
    EXPECT_NE(row, nullptr);
    EXPECT_TRUE(waitUntil([&] { return row.isNull(); }));
    EXPECT_NE(page.findChild<QWidget *>(QStringLiteral("rebuildingRow")), nullptr);
}
