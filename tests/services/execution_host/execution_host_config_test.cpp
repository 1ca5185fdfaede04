#include "services/execution_host/execution_host_config.h"

#include "core/errors.h"

#include <gtest/gtest.h>

namespace {

struct EnvironmentCase {
    const char *name;
    EnvironmentMap environment;
    const char *kind;
    qint64 quota;
};

class ConfigFromEnvironment : public ::testing::TestWithParam<EnvironmentCase> {};

EnvironmentMap withVariable(const char *name, const char *value)
{
    return EnvironmentMap{{QString::fromLatin1(name), QString::fromUtf8(value)}};
}

constexpr qint64 kDefaultQuota = 5'368'709'120;

} // namespace

TEST_P(ConfigFromEnvironment, NormalisesTheKindAndFallsBackToTheDefaultQuota)
{
    const ExecutionHostConfig config = ExecutionHostConfig::fromEnvironment(GetParam().environment, PathStyle::posix);
    EXPECT_EQ(config.kind, QString::fromLatin1(GetParam().kind));
    EXPECT_EQ(config.cloudStorageQuotaBytes, GetParam().quota);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigFromEnvironment,
    ::testing::Values(
        EnvironmentCase{"empty", {}, "local_desktop", kDefaultQuota},
        EnvironmentCase{"cloud_capitalised", withVariable("KELVRA_EXECUTION_HOST_KIND", "Cloud"), "cloud_vm", kDefaultQuota},
        EnvironmentCase{"cloud_upper", withVariable("KELVRA_EXECUTION_HOST_KIND", "CLOUD"), "cloud_vm", kDefaultQuota},
        EnvironmentCase{"cloud_vm_blanks", withVariable("KELVRA_EXECUTION_HOST_KIND", " cloud_vm "), "cloud_vm",
                        kDefaultQuota},
        EnvironmentCase{"dashed", withVariable("KELVRA_EXECUTION_HOST_KIND", "cloud-vm"), "local_desktop", kDefaultQuota},
        EnvironmentCase{"vm", withVariable("KELVRA_EXECUTION_HOST_KIND", "vm"), "local_desktop", kDefaultQuota},
        EnvironmentCase{"quota_zero", withVariable("KELVRA_CLOUD_STORAGE_QUOTA_BYTES", "0"), "local_desktop",
                        kDefaultQuota},
        EnvironmentCase{"quota_negative", withVariable("KELVRA_CLOUD_STORAGE_QUOTA_BYTES", "-5"), "local_desktop",
                        kDefaultQuota},
        EnvironmentCase{"quota_text", withVariable("KELVRA_CLOUD_STORAGE_QUOTA_BYTES", "abc"), "local_desktop",
                        kDefaultQuota},
        EnvironmentCase{"quota_blanks", withVariable("KELVRA_CLOUD_STORAGE_QUOTA_BYTES", " 1024 "), "local_desktop",
                        1024}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ExecutionHostConfigTest, ReadsTrimmedValuesAndValidatesOnlyACloudMachineInOrder)
{
    const EnvironmentMap environment{{QStringLiteral("KELVRA_EXECUTION_WORKER_ID"), QStringLiteral(" w1 ")},
                                     {QStringLiteral("KELVRA_EXECUTION_HOST_KIND"), QStringLiteral("cloud")},
                                     {QStringLiteral("KELVRA_EXECUTION_DATA_ROOT"), QStringLiteral(" /data ")}};
    ExecutionHostConfig config = ExecutionHostConfig::fromEnvironment(environment, PathStyle::posix);
    EXPECT_EQ(config.workerId, QStringLiteral("w1"));
    EXPECT_EQ(config.dataRoot, QStringLiteral("/data"));
    try {
        config.validate();
        FAIL() << "a cloud machine without a token must not validate";
    } catch (const StateError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("KELVRA_EXECUTION_WORKER_TOKEN is required"));
    }

    ExecutionHostConfig empty;
    empty.kind = QString::fromLatin1(ExecutionHostConfig::kCloudVm);
    try {
        empty.validate();
        FAIL() << "an empty cloud configuration must not validate";
    } catch (const StateError &error) {
        EXPECT_EQ(error.message(), QStringLiteral("KELVRA_EXECUTION_WORKER_ID is required"));
    }

    // A desktop needs none of the three.
    EXPECT_NO_THROW(ExecutionHostConfig{}.validate());
}
