#include "main/app_main.h"
#include "platform/parent_console.h"

#include <QtWidgets/QApplication>

int main(int argc, char **argv)
{
    attachParentConsole();
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tovira"));
    // The window's close button may only hide it (to the tray); the program
    // ends when the application root says so.
    QApplication::setQuitOnLastWindowClosed(false);
    QStringList arguments = QApplication::arguments();
    if (!arguments.isEmpty())
        arguments.removeFirst();
    return appMain(arguments);
}
