/*
 * Chooses a self-test from environment variables and runs it to an exit code. selectedSelfTest
 * turns the variables into a SelfTestSwitch, and runSelfTest builds what that test's runner needs
 * and blocks on its coroutine until the result is there. isHeadlessRun is a separate reading of
 * the environment with its own list of values, so a new test value has to be considered in both
 * places.
 */
#include "main/self_test_switch.h"

#include "core/clock.h"
#include "main/desktop_voice_smoke_setup.h"
#include "providers/chat/message_provider.h"
#include "services/cloud/api_service.h"
#include "services/self_test/desktop_cloud_smoke.h"
#include "services/self_test/desktop_codex_smoke.h"
#include "services/self_test/desktop_kernel_fixes_smoke.h"
#include "services/self_test/desktop_stream_smoke.h"
#include "services/self_test/desktop_voice_smoke.h"
#include "services/self_test/self_test_desktop_login.h"

#include <QtCore/QTextStream>

#include <qcoro/qcorotask.h>

namespace {

// The raw value of a variable; "" when it is unset.
QString selfTestVariable(const EnvironmentMap &environment, const char *name)
{
    return environmentValue(environment, QString::fromLatin1(name), hostPathStyle()).value_or(QString());
}

// " Desktop_Codex " is read as "desktop_codex". An unset variable gives an empty string, which
// equals none of the switch values.
QString normalizedSwitch(const EnvironmentMap &environment, const char *name)
{
    return selfTestVariable(environment, name).trimmed().toLower();
}

// The runner's variables are read into a buffer of 32 UTF-16 units; longer
// values match nothing.
constexpr qsizetype kHeadlessValueLimit = 31;

bool headlessSwitchIs(const EnvironmentMap &environment, const char *name, std::initializer_list<const char *> values)
{
    const QString raw = selfTestVariable(environment, name);
    // The length is tested before trimming, so padding counts: "cloud" with 26 trailing spaces is
    // 31 units long and matches, with 27 it is 32 and does not.
    if (raw.isEmpty() || raw.size() > kHeadlessValueLimit)
        return false;
    const QString value = raw.trimmed().toLower();
    for (const char *candidate : values) {
        if (value == QLatin1String(candidate))
            return true;
    }
    return false;
}

} // namespace

SelfTestSwitch selectedSelfTest(const EnvironmentMap &environment)
{
    // The first switch is compared exactly, the later ones normalised: the
    // order and the asymmetry are the contract of the test launchers.
    if (selfTestVariable(environment, "KELVRA_HEADLESS_SMOKE_TEST") == QLatin1String("desktop_kernel_fixes"))
        return SelfTestSwitch::desktopKernelFixes;
    // This variable is looked at before the remaining values of the headless one: with
    // "desktop_to_backend" here and "desktop_codex" there, the stream test is chosen.
    if (normalizedSwitch(environment, "KELVRA_DESKTOP_STREAM_SMOKE_TEST") == QLatin1String("desktop_to_backend"))
        return SelfTestSwitch::desktopStream;
    // "Desktop_Kernel_Fixes" in mixed case fails the exact comparison above and is not compared
    // again here, so it ends as none.
    const QString headless = normalizedSwitch(environment, "KELVRA_HEADLESS_SMOKE_TEST");
    if (headless == QLatin1String("desktop_codex"))
        return SelfTestSwitch::desktopCodex;
    if (headless == QLatin1String("desktop_voice"))
        return SelfTestSwitch::desktopVoice;
    if (headless == QLatin1String("cloud_development"))
        return SelfTestSwitch::cloudDevelopment;
    return SelfTestSwitch::none;
}

QString selfTestEntryName(SelfTestSwitch test)
{
    // There is no default label, so a compiler that checks switches over enums can point at an
    // enumerator added without a name. The value none leaves the switch and gives the empty
    // string.
    switch (test) {
    case SelfTestSwitch::none:
        break;
    case SelfTestSwitch::desktopKernelFixes:
        return QStringLiteral("runDesktopKernelFixSmoke");
    case SelfTestSwitch::desktopStream:
        return QStringLiteral("runDesktopStreamSmokeFromEnvironment");
    case SelfTestSwitch::desktopCodex:
        return QStringLiteral("runDesktopCodexSmokeFromEnvironment");
    case SelfTestSwitch::desktopVoice:
        return QStringLiteral("runDesktopVoiceSmokeFromEnvironment");
    case SelfTestSwitch::cloudDevelopment:
        return QStringLiteral("runDesktopCloudSmokeFromEnvironment");
    }
    return QString();
}

DesktopCloudSmokeSetup desktopCloudSmokeSetup(const EnvironmentMap &environment)
{
    DesktopCloudSmokeSetup setup;
    setup.environment = environment;
    setup.cloudBaseUrl = ApiService::builtInBaseUrl();
    setup.clock = &Clock::system();
    // A factory rather than an object: the stored sign-in is looked up only when the factory is
    // called.
    setup.login = [] { return std::make_unique<SelfTestDesktopLogin>(SelfTestDesktopLogin::forCurrentUser()); };
    setup.clientMessageId = [](const QString &sessionId) {
        return MessageProvider::generateClientMessageId(sessionId, Clock::system());
    };
    return setup;
}

int runSelfTest(SelfTestSwitch test)
{
    // QCoro::waitFor spins an event loop until the runner's task ends, so a Qt application object
    // must exist by now. The task's value becomes the exit code.
    if (test == SelfTestSwitch::desktopKernelFixes) {
        DesktopKernelFixSmokeSetup setup;
        setup.environment = currentEnvironment();
        setup.cloudBaseUrl = ApiService::builtInBaseUrl();
        setup.clock = &Clock::system();
        setup.login = [] { return std::make_unique<SelfTestDesktopLogin>(SelfTestDesktopLogin::forCurrentUser()); };
        return QCoro::waitFor(runDesktopKernelFixSmoke(std::move(setup)));
    }
    if (test == SelfTestSwitch::cloudDevelopment)
        return QCoro::waitFor(runDesktopCloudSmoke(desktopCloudSmokeSetup(currentEnvironment())));
    if (test == SelfTestSwitch::desktopStream) {
        DesktopStreamSmokeSetup setup;
        setup.environment = currentEnvironment();
        setup.cloudBaseUrl = ApiService::builtInBaseUrl();
        setup.clock = &Clock::system();
        setup.login = [] { return std::make_unique<SelfTestDesktopLogin>(SelfTestDesktopLogin::forCurrentUser()); };
        return QCoro::waitFor(runDesktopStreamSmoke(std::move(setup)));
    }
    if (test == SelfTestSwitch::desktopCodex) {
        CodexProcessLauncher launcher;
        launcher.environment = currentEnvironment();
        launcher.allowExternalCodex = true;
        return QCoro::waitFor(runDesktopCodexSmoke(currentEnvironment(), std::move(launcher), Clock::system()));
    }
    if (test == SelfTestSwitch::desktopVoice)
        return QCoro::waitFor(runDesktopVoiceSmokeFromEnvironment(desktopVoiceSmokeSetup(currentEnvironment())));
    // The other runners are not part of this build yet: a launcher that asks
    // for one gets a clear failure rather than a window.
    QTextStream(stdout) << QStringLiteral("[self-test] ") << selfTestEntryName(test) << QStringLiteral(": not built")
                        << Qt::endl;
    // SelfTestSwitch::none also ends here, with an empty name in the line, and gives the failing
    // code 1.
    return 1;
}

bool isHeadlessRun(const EnvironmentMap &environment)
{
    return headlessSwitchIs(environment, "KELVRA_EXECUTION_HOST_KIND", {"cloud_vm", "cloud"})
        || headlessSwitchIs(environment, "KELVRA_HEADLESS_SMOKE_TEST",
                            {"cloud_development", "desktop_stream", "desktop_codex", "desktop_voice"});
}
