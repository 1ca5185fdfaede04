#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>

class QApplication;
class QWidget;

// Screens are tested on real widgets with a pinned look, so that sizes and
// screenshots do not depend on the machine's desktop settings: the offscreen
// platform unless a test binary asks for a real X server, pixel ratio 1,
// 96 logical dots per inch, the application's theme (Fusion underneath) and
// no animated menus or tooltips.

// Before the application object exists.
void prepareWidgetTestEnvironment();
// Right after it was made.
void pinWidgetTestApplication(QApplication &application);

// Where screenshots go: <build>/screenshots/<test suite>/.
QString screenshotDirectory();
// Writes the widget as <name>.png (laid out and polished first) and returns
// the file's path; empty, with a test failure, when it could not be written.
QString saveScreenshot(QWidget *widget, const QString &name);
// Writes each named widget under the root (the root itself when its own
// name is given) as <object name>.png; a name with no widget fails the test.
QStringList saveNamedScreenshots(QWidget *root, const QStringList &objectNames);
