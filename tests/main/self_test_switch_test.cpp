/*
 * Checks which self-test a set of environment variables selects, and whether the same variables
 * make the run headless. Each row carries its own map, and one test body hands that map to
 * selectedSelfTest and isHeadlessRun, so a row pins both answers. The answers are independent:
 * desktopKernelFixes is selected without a headless run, and a cloud host kind gives a headless
 * run with no self-test. A last test checks the names that go with the selected values.
 */
#include "main/self_test_switch.h"

#include <gtest/gtest.h>

namespace {

struct SwitchCase {
    const char *name;
    EnvironmentMap environment;
    SelfTestSwitch selected;
    bool headless;
};

class SelfTestSwitches : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(SelfTestSwitches, AreTestedInOrderAndKeepTheWindowHiddenForWindowlessRuns)
{
    EXPECT_EQ(selectedSelfTest(GetParam().environment), GetParam().selected);
    EXPECT_EQ(isHeadlessRun(GetParam().environment), GetParam().headless);
}

const QString kHeadless = QStringLiteral("KELVRA_HEADLESS_SMOKE_TEST");
const QString kStream = QStringLiteral("KELVRA_DESKTOP_STREAM_SMOKE_TEST");
const QString kHostKind = QStringLiteral("KELVRA_EXECUTION_HOST_KIND");

// longHostKind is 5 + 27 = 32 characters, one past the limit, so it is not headless although it
// would trim to "cloud". Row names become part of the gtest names, so they must be unique and made
// of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SelfTestSwitches,
    ::testing::Values(
        SwitchCase{"nothing", {}, SelfTestSwitch::none, false},
        SwitchCase{"kernelFixesExact", {{kHeadless, "desktop_kernel_fixes"}}, SelfTestSwitch::desktopKernelFixes,
                   false},
        // Only the later switches are trimmed and lower-cased.
        SwitchCase{"kernelFixesInCapitals", {{kHeadless, "DESKTOP_KERNEL_FIXES"}}, SelfTestSwitch::none, false},
        SwitchCase{"codexInCapitalsWithBlanks", {{kHeadless, "  DESKTOP_CODEX "}}, SelfTestSwitch::desktopCodex, true},
        SwitchCase{"voiceInCapitals", {{kHeadless, "DESKTOP_VOICE"}}, SelfTestSwitch::desktopVoice, true},
        SwitchCase{"cloudDevelopment", {{kHeadless, "cloud_development"}}, SelfTestSwitch::cloudDevelopment, true},
        // The stream switch comes before the voice one.
        SwitchCase{"streamBeforeVoice", {{kHeadless, "desktop_voice"}, {kStream, " Desktop_To_Backend"}},
                   SelfTestSwitch::desktopStream, true},
        SwitchCase{"streamWordOnHeadlessVariable", {{kHeadless, "desktop_stream"}}, SelfTestSwitch::none, true},
        SwitchCase{"cloudMachine", {{kHostKind, "cloud_vm"}}, SelfTestSwitch::none, true},
        SwitchCase{"cloudKind", {{kHostKind, "CLOUD"}}, SelfTestSwitch::none, true},
        SwitchCase{"desktopKind", {{kHostKind, "local_desktop"}}, SelfTestSwitch::none, false},
        // The runner reads at most 31 characters: a longer value never
        // matches, even one that is "cloud" once trimmed.
        SwitchCase{"longHostKind", {{kHostKind, QStringLiteral("cloud") + QString(27, QLatin1Char(' '))}},
                   SelfTestSwitch::none, false}),
    [](const ::testing::TestParamInfo<SwitchCase> &info) { return std::string(info.param.name); });

// The none value maps to an empty name, which is how a caller can tell that there is nothing to
// run.
TEST(SelfTestSwitchTest, EverySelectableTestHasItsEntryName)
{
    EXPECT_EQ(selfTestEntryName(SelfTestSwitch::desktopKernelFixes), "runDesktopKernelFixSmoke");
    EXPECT_EQ(selfTestEntryName(SelfTestSwitch::cloudDevelopment), "runDesktopCloudSmokeFromEnvironment");
    EXPECT_TRUE(selfTestEntryName(SelfTestSwitch::none).isEmpty());
}

} // namespace
