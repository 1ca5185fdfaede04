#include "main/app_main.h"

#include "core/environment.h"
#include "main/app_window_run.h"
#include "main/self_test_switch.h"
#include "platform/open_file_limit.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QLoggingCategory>

int appMain(const QStringList &arguments)
{
    // Before any listener opens: its connections are capped, but the cap is
    // only safe with room above it for the program's files.
    raiseOpenFileLimit();
    // The formula engine's bundled script draws dozens of lint remarks from
    // the toolkit's script compiler at its warm-up; they say nothing to a
    // user and bury the program's own lines in the terminal.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.qml.compiler.warning=false"));
    // A self-test runs alone, before any window, instance check or service.
    const SelfTestSwitch selfTest = selectedSelfTest(currentEnvironment());
    if (selfTest != SelfTestSwitch::none)
        return runSelfTest(selfTest);

    AppWindowRun run(AppFrameOptions::forCurrentUser(arguments));
    QObject::connect(&run, &AppWindowRun::finished, QCoreApplication::instance(),
                     [](int code) { QCoreApplication::exit(code); });
    return QCoreApplication::exec();
}
