#include "widgets/desktop_file_actions.h"

#include "l10n/tovira_localizations_context.h"

#include "support/event_loop.h"
#include "support/widget_test_environment.h"

#include <QtCore/QMimeData>
#include <QtCore/QUrl>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>

#include <gtest/gtest.h>

namespace desktop_file_actions_x11_tests {

// On a real X server the clipboard holds the file as a file list and in the
// form GNOME file managers paste from.
TEST(DesktopFileActionsOnX11, CopyPutsTheFileOnTheClipboard)
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    ToviraLocalizationsContext l10n;
    DesktopFileActions actions(nullptr, l10n);
    const QString path = QStringLiteral("/tmp/tovira clipboard/报告.pdf");
    ASSERT_TRUE(actions.copyFileToClipboard(path));
    const QMimeData *held = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->urls(), QList<QUrl>{QUrl::fromLocalFile(path)});
    EXPECT_EQ(held->data(QStringLiteral("x-special/gnome-copied-files")),
              "copy\n" + QUrl::fromLocalFile(path).toEncoded());
}

} // namespace desktop_file_actions_x11_tests
