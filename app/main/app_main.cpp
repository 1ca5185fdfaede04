#include "main/app_main.h"

#include "core/environment.h"
#include "main/app_window_run.h"
#include "main/self_test_switch.h"
#include "platform/open_file_limit.h"

#include <QtCore/QCoreApplication>

int appMain(const QStringList &arguments)
{
    // Before any listener opens: its connections are capped, but the cap is
    // only safe with room above it for the program's files.
    raiseOpenFileLimit();
    // A self-test runs alone, before any window, instance check or service.
    const SelfTestSwitch selfTest = selectedSelfTest(currentEnvironment());
    if (selfTest != SelfTestSwitch::none)
        return runSelfTest(selfTest);

    AppWindowRun run(AppFrameOptions::forCurrentUser(arguments));
    QObject::connect(&run, &AppWindowRun::finished, QCoreApplication::instance(),
                     [](int code) { QCoreApplication::exit(code); });
    return QCoreApplication::exec();
}
