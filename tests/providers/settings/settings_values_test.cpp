/*
 * Feeds raw JSON, credit amounts, byte counts, times and exceptions to the free functions that
 * make the settings' numbers and texts, and compares the results with fixed literals. Several
 * tests walk a local table and stream the input after the check, so a failing row can be told from
 * its neighbours. Texts that exist in two languages go through valueInChinese or valueInEnglish,
 * which name the language instead of relying on a current one. Times are built from one fixed
 * instant, never from the system clock.
 */
#include "core/json_object.h"
#include "core/date_time.h"
#include "core/errors.h"
#include "providers/settings/settings_values.h"
#include "support/qt_printers.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace settings_values_tests {

struct SettingsIntCase {
    const char *json;
    qint64 expected;
};

class AsSettingsInt : public ::testing::TestWithParam<SettingsIntCase> {};

TEST_P(AsSettingsInt, TruncatesNumbersAndParsesOnlyWholeNumberTexts)
{
    const Json value = Json::parse(GetParam().json);
    EXPECT_EQ(asSettingsInt(value), GetParam().expected) << GetParam().json;
}

// Numbers are cut toward zero, but a text must be a whole number, so "4.2" gives 0 and not 4.
// 1e300 does not fit qint64 and gives 0. 9007199254740993 is 2^53 + 1, which a double cannot hold,
// so that row fails if the integer ever passes through a double.
INSTANTIATE_TEST_SUITE_P(Cases, AsSettingsInt, ::testing::Values(
    SettingsIntCase{"3.9", 3},
    SettingsIntCase{"-3.9", -3},
    SettingsIntCase{"\"42\"", 42},
    SettingsIntCase{"\"4.2\"", 0},
    SettingsIntCase{"null", 0},
    SettingsIntCase{"true", 0},
    SettingsIntCase{"1e300", 0},
    SettingsIntCase{"9007199254740993", 9007199254740993LL}));

TEST(AsSettingsInt, AnAbsentValueIsZero)
{
    EXPECT_EQ(asSettingsInt(nullptr), 0);
}

struct TextCase {
    qint64 input;
    const char *expected;
};

// A value text as each language shows it.
QString valueInChinese(const SettingsText &text)
{
    return text.in(ToviraLocalizations::chinese());
}

QString valueInEnglish(const SettingsText &text)
{
    return text.in(ToviraLocalizations::english());
}

TEST(SettingsValueTexts, CreditLabelsInBothLanguages)
{
    struct CreditCase {
        qint64 input;
        const char *chinese;
        const char *english;
    };
    // Amounts count millionths of a credit: 1500000 / 1000000 is 1.50. Whole credits drop the
    // decimals.
    const CreditCase cases[] = {{1500000, "1.50 积分", "1.50 credits"},
                                {2000000, "2 积分", "2 credits"},
                                {-250000, "-0.25 积分", "-0.25 credits"},
                                {0, "0 积分", "0 credits"}};
    for (const CreditCase &row : cases) {
        EXPECT_EQ(valueInChinese(creditLabel(row.input)), QString::fromUtf8(row.chinese)) << row.input;
        EXPECT_EQ(valueInEnglish(creditLabel(row.input)), QString::fromUtf8(row.english)) << row.input;
    }
    // A missing amount must stay distinct from "0 credits".
    EXPECT_EQ(valueInEnglish(creditLabel(std::nullopt)), QStringLiteral("--"));
}

TEST(SettingsValueTexts, CloudByteFormatStopsAtTerabytes)
{
    // Units step by 1024, with two decimals below ten and one from ten on: 1536 / 1024 is 1.50,
    // 10240 / 1024 is 10.0. 1LL << 50 is 1024 TB and stays in that unit.
    const TextCase cases[] = {{1023, "1023 B"},       {1536, "1.50 KB"},  {10240, "10.0 KB"},
                              {5368709120, "5.00 GB"}, {1LL << 50, "1024.0 TB"}, {0, "0 B"}};
    for (const TextCase &row : cases)
        EXPECT_EQ(formatCloudBytes(row.input), QString::fromUtf8(row.expected)) << row.input;
}

TEST(SettingsValueTexts, AttachmentSizesHaveOneDecimal)
{
    // 1500 / 1024 is about 1.46 and rounds to 1.5. The LL in 3LL << 30 is needed because the value
    // exceeds a 32-bit int.
    const TextCase cases[] = {{600, "600 B"}, {1500, "1.5 KB"}, {1048576, "1.0 MB"}, {3LL << 30, "3.0 GB"}};
    for (const TextCase &row : cases)
        EXPECT_EQ(formatAttachmentSize(row.input), QString::fromUtf8(row.expected)) << row.input;
}

TEST(SettingsValueTexts, TransactionTitlesFallBackOnTheType)
{
    struct Case {
        const char *json;
        const char *expected;
    };
    // A description wins once trimmed, and a blank one counts as missing. The type is matched
    // without regard to case, and an unknown type is shown in capitals.
    const Case cases[] = {
        {R"({"desc":"  月度套餐  ","type":"charge"})", "月度套餐"},
        {R"({"type":"charge"})", "使用"},
        {R"({"type":"recharge"})", "兑换到账"},
        {R"({"type":"Refund"})", "退回"},
        {R"({"type":"bonus"})", "BONUS"},
        {R"({"desc":"  "})", "积分变动"},
        {R"({})", "积分变动"},
    };
    for (const Case &row : cases)
        EXPECT_EQ(transactionTitle(JsonObject(Json::parse(row.json))), QString::fromUtf8(row.expected)) << row.json;
}

TEST(SettingsValueTexts, TransactionValueShowsTheTimeOnlyWhenThereIsOne)
{
    EXPECT_EQ(valueInChinese(transactionValue(JsonObject(Json::parse(R"({"amount":-250000})")))), QStringLiteral("-0.25 积分"));
    // The instant is a whole number of seconds, so handing it over as created_at in seconds loses
    // nothing.
    const DateTime when = DateTime::fromMillisecondsSinceEpoch(1767261600000LL, true);
    const Json withTime = {{"amount", "3000000"}, {"created_at", when.secondsSinceEpoch()}};
    EXPECT_EQ(valueInChinese(transactionValue(JsonObject(withTime))), QStringLiteral("3 积分 · ") + settingsShortTime(when));
    // The time after the amount kept the line Chinese in English once.
    EXPECT_EQ(valueInEnglish(transactionValue(JsonObject(withTime))), QStringLiteral("3 credits · ") + settingsShortTime(when));
}

TEST(SettingsValueTexts, DeviceTimesAreRelativeUnderADay)
{
    const DateTime now = DateTime::fromMillisecondsSinceEpoch(1767261600000LL, true);
    // A negative argument gives a time after now.
    const auto ago = [&](qint64 seconds) { return now.minus(std::chrono::seconds(seconds)).toIso8601(); };
    EXPECT_EQ(valueInChinese(formatDeviceTime(ago(30), now)), QStringLiteral("刚刚在线"));
    // A time one hour ahead shows as just online, not as a negative age.
    EXPECT_EQ(valueInChinese(formatDeviceTime(ago(-3600), now)), QStringLiteral("刚刚在线"));
    EXPECT_EQ(valueInChinese(formatDeviceTime(ago(5 * 60), now)), QStringLiteral("5 分钟前"));
    EXPECT_EQ(valueInEnglish(formatDeviceTime(ago(5 * 60), now)), QStringLiteral("5 minutes ago"));
    // 3 * 3600 + 59 seconds is cut down to 3 full hours.
    EXPECT_EQ(valueInChinese(formatDeviceTime(ago(3 * 3600 + 59), now)), QStringLiteral("3 小时前"));
    EXPECT_EQ(valueInEnglish(formatDeviceTime(ago(3 * 3600 + 59), now)), QStringLiteral("3 hours ago"));
    const DateTime twoDays = now.minus(std::chrono::hours(48));
    EXPECT_EQ(valueInChinese(formatDeviceTime(twoDays.toIso8601(), now)), settingsShortTime(twoDays));
    EXPECT_EQ(valueInChinese(formatDeviceTime(QStringLiteral("  "), now)), QStringLiteral("从未在线"));
    // Text that is no time is shown as it came, while the blank one above counts as never online.
    EXPECT_EQ(valueInChinese(formatDeviceTime(QStringLiteral("yesterday-ish"), now)), QStringLiteral("yesterday-ish"));
}

TEST(SettingsValueTexts, FailureTextsDropTheGenericPrefixOnly)
{
    const auto plain = std::make_exception_ptr(AppError(QStringLiteral("load devices failed")));
    EXPECT_EQ(settingsFullFailureText(plain), QStringLiteral("Exception: load devices failed"));
    EXPECT_EQ(settingsFailureText(plain), QStringLiteral("load devices failed"));
    const auto state = std::make_exception_ptr(StateError(QStringLiteral("stuck")));
    // "Bad state: " tells the kind of error, so it survives where "Exception: " is removed.
    EXPECT_EQ(settingsFailureText(state), QStringLiteral("Bad state: stuck"));
}

} // namespace settings_values_tests
