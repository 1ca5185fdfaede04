/*
 * Pins how an update manifest in JSON becomes an AppUpdateInfo and how its labels and file name
 * are derived. Text is trimmed, integers may arrive as text, and missing keys give defaults. A
 * text or list key of the wrong type is treated more strictly: it fails the whole manifest with a
 * FormatError.
 */
#include "services/desktop_update/app_update_info.h"

#include "core/errors.h"
#include "support/text_fixture.h"

#include <gtest/gtest.h>

namespace {

struct SizeLabelCase {
    qint64 size;
    const char *label;
};

class AppUpdateSizeLabel : public ::testing::TestWithParam<SizeLabelCase> {};

TEST_P(AppUpdateSizeLabel, UsesTheUnitOfTheSizeWithItsDecimals)
{
    AppUpdateInfo info;
    info.size = GetParam().size;
    EXPECT_EQ(str(info.sizeLabel()), GetParam().label);
}

// Zero and negative sizes give an empty label. The unit is chosen from the exact byte count before
// rounding, so 1048575, one byte short of a megabyte, reads 1024.0 KB and not 1.0 MB. KB and MB
// carry one decimal, GB two: 1610612736 / 1073741824 gives 1.50.
INSTANTIATE_TEST_SUITE_P(Cases, AppUpdateSizeLabel,
                         ::testing::Values(SizeLabelCase{0, ""}, SizeLabelCase{-5, ""}, SizeLabelCase{1, "1 B"},
                                           SizeLabelCase{1023, "1023 B"}, SizeLabelCase{1024, "1.0 KB"},
                                           SizeLabelCase{1048575, "1024.0 KB"}, SizeLabelCase{1048576, "1.0 MB"},
                                           SizeLabelCase{89128960, "85.0 MB"},
                                           SizeLabelCase{1073741824, "1.00 GB"},
                                           SizeLabelCase{1610612736, "1.50 GB"}));

TEST(AppUpdateInfoTest, ReadsEveryKeyLeniently)
{
    const Json manifest = Json::parse(R"({
        "app": " tovira ", "platform": " Windows ", "version_name": " 1.2.3 ", "version_code": "149",
        "force": true, "title": " 新版 ", "changelog": [" 修复 ", "", 3, "  "],
        "apk_url": " https://x/dl/tovira-windows-1.2.3-setup.exe ", "sha256": " AB ", "size": 2048,
        "min_supported_version_code": 100, "account_protocol": "2", "minimum_account_protocol": 1.5,
        "legacy_protocol_retirement_at": "2026-01-02T03:04:05+02:00"})");
    const AppUpdateInfo info = AppUpdateInfo::fromJson(manifest);
    EXPECT_EQ(str(info.app), "tovira");
    EXPECT_EQ(str(info.platform), "Windows");
    EXPECT_EQ(info.versionCode, 149);
    EXPECT_TRUE(info.forced);
    EXPECT_EQ(str(info.title), "新版");
    // Entries are trimmed and those left empty are dropped, while the number 3 is kept as text.
    EXPECT_EQ(info.changelog, (QStringList{q("修复"), q("3")}));
    EXPECT_EQ(str(info.url), "https://x/dl/tovira-windows-1.2.3-setup.exe");
    EXPECT_EQ(str(info.sha256), "AB");
    EXPECT_EQ(info.accountProtocol, 2);
    // A real is neither an integer nor a text holding one.
    EXPECT_EQ(info.minimumAccountProtocol, 0);
    ASSERT_TRUE(info.legacyProtocolRetirementAt);
    // The offset is taken off to give UTC: 03:04:05 at +02:00 is 01:04:05.
    EXPECT_EQ(str(info.legacyProtocolRetirementAt->toIso8601()), "2026-01-02T01:04:05.000Z");
    // The manifest has no key for a file name, so the name comes from the last part of the URL.
    EXPECT_EQ(str(info.resolvedFileName()), "tovira-windows-1.2.3-setup.exe");
}

TEST(AppUpdateInfoTest, AnEmptyManifestGivesTheDefaults)
{
    const AppUpdateInfo info = AppUpdateInfo::fromJson(Json::object());
    EXPECT_EQ(str(info.platform), "android");
    EXPECT_EQ(str(info.title), "发现新版本");
    EXPECT_FALSE(info.forced);
    EXPECT_FALSE(info.legacyProtocolRetirementAt);
    // Without a version name or code the label is a fixed text; with a code alone, as in numbered
    // below, it is that code.
    EXPECT_EQ(str(info.resolvedVersionLabel()), "未知版本");
    // Without a URL the name is the mobile one, which the desktop refuses.
    EXPECT_EQ(str(info.resolvedFileName()), "kelvra-未知版本.apk");
    AppUpdateInfo numbered;
    numbered.versionCode = 7;
    EXPECT_EQ(str(numbered.resolvedVersionLabel()), "7");
}

TEST(AppUpdateInfoTest, ATextOrListKeyOfAnotherTypeFailsTheManifest)
{
    // Each manifest holds a single key, and the missing ones are harmless as the empty manifest
    // shows, so the failure comes from that key's type.
    for (const char *manifest : {R"({"platform": 1})", R"({"apk_url": {}})", R"({"changelog": "text"})",
                                 R"({"sha256": true})", R"({"title": []})"}) {
        SCOPED_TRACE(manifest);
        // The message is checked besides the type, hence the catch block. An exception of another
        // type is not caught here and fails the test as well.
        try {
            AppUpdateInfo::fromJson(Json::parse(manifest));
            ADD_FAILURE() << "accepted";
        } catch (const FormatError &error) {
            EXPECT_EQ(str(error.message()), "更新清单格式无效");
        }
    }
}

} // namespace
