#include "main/app_main.h"

#include "core/environment.h"
#include "main/app_window_run.h"
#include "main/self_test_switch.h"

#include <QtCore/QCoreApplication>

int appMain(const QStringList &arguments)
{
    // A self-test runs alone, before any window, instance check or service.
    const SelfTestSwitch selfTest = selectedSelfTest(currentEnvironment());
    if (selfTest != SelfTestSwitch::none)
        return runSelfTest(selfTest);

    AppWindowRun run(AppFrameOptions::forCurrentUser(arguments));
    QObject::connect(&run, &AppWindowRun::finished, QCoreApplication::instance(),
                     [](int code) { QCoreApplication::exit(code); });
    return QCoreApplication::exec();
}
