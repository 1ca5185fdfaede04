/*
 * Fixes the platform, scaling and theme that widget tests run with, and saves pictures of widgets
 * as PNG files. The environment part must run before the application object is made, because Qt
 * reads those variables while it starts; the theme and the effects need the finished object.
 * Screenshots are sorted into a folder per test suite, and a picture that cannot be written is a
 * test failure, not an exception.
 */
#include "widget_test_environment.h"

#include "theme/tovira_desktop_theme.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSaveFile>
#include <QtGui/QImage>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

#include <gtest/gtest.h>

namespace {

// The offscreen platform's screen is 800 x 600 unless told otherwise; the
// tests' screen is a common laptop's, which holds the program's usual
// 1000 x 700 window.
QByteArray offscreenWithDesktopScreen()
{
    // The file stays in the temporary folder and is reused by later runs as it is, so different
    // content needs a different file name.
    const QString path = QDir::temp().filePath(QStringLiteral("tovira-offscreen-screen-1280x800.json"));
    if (!QFileInfo::exists(path)) {
        // QSaveFile puts the file in place only on commit, so a test process starting at the same
        // time does not read half of it.
        QSaveFile file(path);
        if (file.open(QIODevice::WriteOnly)) {
            file.write(R"({"screens": [{"name": "OffscreenScreen", "x": 0, "y": 0, "width": 1280, "height": 800,)"
                       R"( "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
            if (!file.commit())
                return "offscreen";
        }
    }
    return "offscreen:configfile=" + QFile::encodeName(path);
}

} // namespace

void prepareWidgetTestEnvironment()
{
    // Any other platform the caller chose, such as xcb, is left as it is.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || qgetenv("QT_QPA_PLATFORM") == "offscreen")
        qputenv("QT_QPA_PLATFORM", offscreenWithDesktopScreen());
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    qputenv("QT_SCALE_FACTOR", "1");
    qputenv("QT_FONT_DPI", "96");
    // Per-screen factors and a style override from the user's session would change sizes and looks
    // despite the values set above.
    qunsetenv("QT_SCREEN_SCALE_FACTORS");
    qunsetenv("QT_STYLE_OVERRIDE");
}

void pinWidgetTestApplication(QApplication &application)
{
    ToviraDesktopTheme::light().apply(application);
    for (Qt::UIEffect effect : {Qt::UI_AnimateMenu, Qt::UI_FadeMenu, Qt::UI_AnimateCombo, Qt::UI_AnimateTooltip,
                                Qt::UI_FadeTooltip, Qt::UI_AnimateToolBox})
        QApplication::setEffectEnabled(effect, false);
}

QString screenshotDirectory()
{
    QString suite = QStringLiteral("unnamed");
    // A parameterised suite has a slash in its name, so Cases/ThemedButton becomes the single
    // folder Cases_ThemedButton. Outside a running test the folder is "unnamed".
    if (const auto *test = ::testing::UnitTest::GetInstance()->current_test_info())
        suite = QString::fromUtf8(test->test_suite_name()).replace(u'/', u'_');
    return QStringLiteral(TOVIRA_SCREENSHOT_DIR) + u'/' + suite;
}

QString saveScreenshot(QWidget *widget, const QString &name)
{
    if (!widget) {
        ADD_FAILURE() << "no widget for the screenshot " << name.toStdString();
        return {};
    }
    widget->ensurePolished();
    // A real screen paints after the event loop has run the posted layout
    // requests; a grab straight after a change would show the old layout.
    // Each pass may post the parent's request.
    for (int pass = 0; pass < 4; ++pass)
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    // Only an empty size is replaced; a size the test has set is the one photographed.
    if (!widget->isVisible() && widget->size().isEmpty())
        widget->adjustSize();
    const QDir directory(screenshotDirectory());
    if (!directory.mkpath(QStringLiteral("."))) {
        ADD_FAILURE() << "cannot create " << directory.path().toStdString();
        return {};
    }
    const QString path = directory.filePath(name + QStringLiteral(".png"));
    const QImage image = widget->grab().toImage();
    if (image.isNull() || !image.save(path, "PNG")) {
        ADD_FAILURE() << "cannot write the screenshot " << path.toStdString();
        return {};
    }
    return path;
}

QStringList saveNamedScreenshots(QWidget *root, const QStringList &objectNames)
{
    QStringList paths;
    for (const QString &name : objectNames) {
        // The root is compared first because findChild looks only at descendants.
        QWidget *widget = root && root->objectName() == name ? root : root ? root->findChild<QWidget *>(name) : nullptr;
        if (!widget) {
            ADD_FAILURE() << "no widget named " << name.toStdString();
            // The remaining names are still saved, so the result can be shorter than the list
            // asked for.
            continue;
        }
        const QString path = saveScreenshot(widget, name);
        if (!path.isEmpty())
            paths.append(path);
    }
    return paths;
}
