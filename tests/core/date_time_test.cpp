#include "core/date_time.h"

#include <gtest/gtest.h>

struct IsoCase {
    const char *text;
    bool valid;
    bool utc;
    qint64 utcMicros; // only checked for UTC values
    const char *written;
};

void PrintTo(const IsoCase &c, std::ostream *out)
{
    *out << '"' << c.text << '"';
}

class DateTimeParse : public ::testing::TestWithParam<IsoCase> {};

TEST_P(DateTimeParse, ReadsIsoTextAndWritesItBack)
{
    const IsoCase &c = GetParam();
    const auto parsed = DateTime::parse(QString::fromUtf8(c.text));
    ASSERT_EQ(parsed.has_value(), c.valid) << c.text;
    if (!c.valid)
        return;
    EXPECT_EQ(parsed->isUtc(), c.utc);
    if (c.utc) {
        EXPECT_EQ(parsed->microsecondsSinceEpoch(), c.utcMicros);
    }
    EXPECT_EQ(parsed->toIso8601(), QString::fromUtf8(c.written));
}

INSTANTIATE_TEST_SUITE_P(Cases, DateTimeParse, ::testing::Values(
    IsoCase{"2024-05-06T07:08:09Z", true, true, 1714979289000000, "2024-05-06T07:08:09.000Z"},
    IsoCase{"2024-05-06T07:08:09.123Z", true, true, 1714979289123000, "2024-05-06T07:08:09.123Z"},
    IsoCase{"2024-05-06T07:08:09.123456Z", true, true, 1714979289123456, "2024-05-06T07:08:09.123456Z"},
    IsoCase{"2024-05-06T07:08:09.1234567Z", true, true, 1714979289123456, "2024-05-06T07:08:09.123456Z"},
    IsoCase{"2024-05-06T09:08:09+02:00", true, true, 1714979289000000, "2024-05-06T07:08:09.000Z"},
    IsoCase{"2024-05-06T02:38:09-0430", true, true, 1714979289000000, "2024-05-06T07:08:09.000Z"},
    IsoCase{"2024-05-06 07:08:09z", true, true, 1714979289000000, "2024-05-06T07:08:09.000Z"},
    IsoCase{"2024-05-06T09:08:09,25+02", true, true, 1714979289250000, "2024-05-06T07:08:09.250Z"},
    IsoCase{"2024-05-06T07:08:09 Z", true, true, 1714979289000000, "2024-05-06T07:08:09.000Z"},
    IsoCase{"1969-12-31T23:59:59.999999Z", true, true, -1, "1969-12-31T23:59:59.999999Z"},
    IsoCase{"2024-05-06T07:08:09.5", true, false, 0, "2024-05-06T07:08:09.500"},
    IsoCase{"2024-05-06", true, false, 0, "2024-05-06T00:00:00.000"},
    IsoCase{"20240506T070809", true, false, 0, "2024-05-06T07:08:09.000"},
    IsoCase{"", false, false, 0, ""},
    IsoCase{"yesterday", false, false, 0, ""},
    IsoCase{"2024-13-01T00:00:00Z", false, false, 0, ""},
    IsoCase{"2024-05-06T07:08:09+2", false, false, 0, ""},
    IsoCase{"2024-05-06T07:08:09.Z", false, false, 0, ""},
    IsoCase{"2024-05-06T09:08:09+02:", false, false, 0, ""},
    IsoCase{"2024-05-06T07:08:09Zx", false, false, 0, ""},
    IsoCase{"2024-05-06T07:08:60Z", false, false, 0, ""},
    IsoCase{"2024-05-06T25:00:00Z", false, false, 0, ""}));

TEST(DateTimeTest, LocalAndUtcFlagsConvertWithoutMovingTheInstant)
{
    const DateTime utc = DateTime::fromMicrosecondsSinceEpoch(1714979289123456, true);
    const DateTime local = utc.toLocal();
    EXPECT_FALSE(local.isUtc());
    EXPECT_TRUE(local.isAtSameMomentAs(utc));
    EXPECT_NE(local, utc); // equality also compares the flag
    EXPECT_EQ(local.toUtc(), utc);
    // A local value written and read back stays the same local instant.
    EXPECT_EQ(DateTime::parse(local.toIso8601()), local);

    const auto fromFields = DateTime::fromFields(2024, 5, 6, 7, 8, 9, 123, 456, true);
    ASSERT_TRUE(fromFields);
    EXPECT_EQ(*fromFields, utc);
    EXPECT_EQ(utc.millisecondsSinceEpoch(), 1714979289123);
    EXPECT_EQ(DateTime::fromMicrosecondsSinceEpoch(-1, true).millisecondsSinceEpoch(), -1);
    EXPECT_LT(utc, utc.plus(std::chrono::microseconds(1)).toLocal());
}
