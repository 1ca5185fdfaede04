/*
 * Checks how DateTime reads and writes ISO 8601 text, converts between UTC and local time, and
 * treats local times around daylight saving changes. The first suite runs in whatever zone the
 * machine has, so it compares instants for UTC values and checks local ones by their written text.
 * The other suites share a fixture that sets TZ to Europe/Berlin, which fixes the expected
 * offsets: one hour in winter, two in summer. The table-driven suites run one test per row.
 */
#include "core/date_time.h"

#include "support/environment_override.h"

#include <QtCore/QDateTime>

#include <gtest/gtest.h>

struct IsoCase {
    const char *text;
    bool valid;
    bool utc;
    qint64 utcMicros; // only checked for UTC values
    // In the rows, the fraction has three digits when the time is a whole number of milliseconds
    // and six otherwise, and local values carry no zone suffix. Refused text has "" here, which is
    // not compared.
    const char *written;
};

// gtest finds this by argument-dependent lookup, so it must stay in the same namespace as IsoCase.
void PrintTo(const IsoCase &c, std::ostream *out)
{
    *out << '"' << c.text << '"';
}

class DateTimeParse : public ::testing::TestWithParam<IsoCase> {};

TEST_P(DateTimeParse, ReadsIsoTextAndWritesItBack)
{
    const IsoCase &c = GetParam();
    const auto parsed = DateTime::parse(QString::fromUtf8(c.text));
    // ASSERT, not EXPECT: the checks below dereference parsed, which is empty if valid text was
    // refused.
    ASSERT_EQ(parsed.has_value(), c.valid) << c.text;
    if (!c.valid)
        return;
    EXPECT_EQ(parsed->isUtc(), c.utc);
    // The instant of a local value depends on the machine's zone, so no fixed number can be
    // expected for it.
    if (c.utc) {
        EXPECT_EQ(parsed->microsecondsSinceEpoch(), c.utcMicros);
    }
    EXPECT_EQ(parsed->toIso8601(), QString::fromUtf8(c.written));
}

// An offset is subtracted to reach UTC: 09:08:09+02:00 and 02:38:09-0430 both give 07:08:09Z. A
// seventh fraction digit is cut, not rounded: .1234567 becomes 123456 microseconds.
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

// Local time is the process's zone (TZ): one with daylight saving, whatever
// the machine's own zone is, so that local values really are offset. Qt reads
// TZ again at each conversion, so setting it is enough.
class DateTimeInBerlin : public ::testing::Test {
protected:
    void SetUp() override
    {
        const qint64 summer = 1719792000000; // 2024-07-01T00:00:00Z
        // In July Berlin is two hours ahead, 7200 seconds. A fatal failure in SetUp keeps the test
        // body from running, so a machine without the zone data reports this message and not a
        // list of wrong offsets.
        ASSERT_EQ(QDateTime::fromMSecsSinceEpoch(summer, Qt::LocalTime).offsetFromUtc(), 7200)
            << "the zone Europe/Berlin is unknown here (scripts/install-deps installs tzdata)";
    }

    // As a member it is built before SetUp runs, and gtest makes a new fixture object for each
    // test.
    const EnvironmentOverride m_zone{"TZ", "Europe/Berlin"};
};

TEST_F(DateTimeInBerlin, LocalAndUtcFlagsConvertWithoutMovingTheInstant)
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
    // Milliseconds round down: -1 microsecond belongs to millisecond -1. Plain integer division
    // would give 0 and move the instant forward to the epoch.
    EXPECT_EQ(DateTime::fromMicrosecondsSinceEpoch(-1, true).millisecondsSinceEpoch(), -1);
    // Ordering goes by the instant even when the two flags differ.
    EXPECT_LT(utc, utc.plus(std::chrono::microseconds(1)).toLocal());
}

// Berlin: on 2024-03-31 the clocks go from 02:00 to 03:00 (01:00Z), on
// 2024-10-27 from 03:00 back to 02:00 (01:00Z).
struct LocalInstantCase {
    const char *name;
    const char *instant;  // UTC
    const char *local;    // the same instant written as local time
    const char *readBack; // the instant that local text reads as
};

// WithParamInterface adds just the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the fixture's.
class LocalInstant : public DateTimeInBerlin, public ::testing::WithParamInterface<LocalInstantCase> {};

TEST_P(LocalInstant, IsWrittenInTheZonesOffsetAtThatInstant)
{
    const LocalInstantCase &row = GetParam();
    const auto instant = DateTime::parse(QString::fromUtf8(row.instant));
    ASSERT_TRUE(instant);
    const DateTime local = instant->toLocal();
    EXPECT_EQ(local.toIso8601(), QString::fromUtf8(row.local));
    const auto readBack = DateTime::parse(local.toIso8601());
    ASSERT_TRUE(readBack);
    EXPECT_FALSE(readBack->isUtc());
    EXPECT_EQ(readBack->toUtc().toIso8601(), QString::fromUtf8(row.readBack));
    // The calendar fields read as the text does.
    const DateTime::Fields f = local.fields();
    // Compared with readBack, not with local, because fields lose the offset just as the text
    // does. In FirstPassOfTheFold local is 00:30Z, but its fields, 02:30, give 01:30Z.
    EXPECT_EQ(DateTime::fromFields(f.year, f.month, f.day, f.hour, f.minute, f.second, f.millisecond, f.microsecond),
              *readBack);
}

// The rows sit on both sides of each change. Before the gap 00:59:59.999999Z plus one hour is
// 01:59:59.999999; a microsecond later the offset is two hours and 01:00Z is written 03:00. In the
// fold, 00:30Z plus two hours and 01:30Z plus one hour are both 02:30.
INSTANTIATE_TEST_SUITE_P(Cases, LocalInstant, ::testing::Values(
    LocalInstantCase{"Winter", "2024-01-15T12:00:00Z", "2024-01-15T13:00:00.000", "2024-01-15T12:00:00.000Z"},
    LocalInstantCase{"Summer", "2024-05-06T07:08:09.123456Z", "2024-05-06T09:08:09.123456",
                     "2024-05-06T07:08:09.123456Z"},
    LocalInstantCase{"LastBeforeTheGap", "2024-03-31T00:59:59.999999Z", "2024-03-31T01:59:59.999999",
                     "2024-03-31T00:59:59.999999Z"},
    LocalInstantCase{"FirstAfterTheGap", "2024-03-31T01:00:00Z", "2024-03-31T03:00:00.000", "2024-03-31T01:00:00.000Z"},
    LocalInstantCase{"LastBeforeTheFold", "2024-10-26T23:59:59.999999Z", "2024-10-27T01:59:59.999999",
                     "2024-10-26T23:59:59.999999Z"},
    // Both passes through the repeated hour are written alike; read back,
    // the text is the later of the two.
    LocalInstantCase{"FirstPassOfTheFold", "2024-10-27T00:30:00Z", "2024-10-27T02:30:00.000",
                     "2024-10-27T01:30:00.000Z"},
    LocalInstantCase{"SecondPassOfTheFold", "2024-10-27T01:30:00Z", "2024-10-27T02:30:00.000",
                     "2024-10-27T01:30:00.000Z"},
    LocalInstantCase{"AfterTheFold", "2024-10-27T02:00:00Z", "2024-10-27T03:00:00.000", "2024-10-27T02:00:00.000Z"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DateTimeInBerlin, AWallTimeInTheGapMovesForwardByTheGap)
{
    // 02:30 does not exist on this day. Taken with the offset before the change, one hour, it is
    // 01:30Z, which the new offset of two hours shows as 03:30.
    const auto inGap = DateTime::parse(QStringLiteral("2024-03-31T02:30:00"));
    ASSERT_TRUE(inGap);
    EXPECT_EQ(inGap->toUtc().toIso8601(), QStringLiteral("2024-03-31T01:30:00.000Z"));
    EXPECT_EQ(inGap->toIso8601(), QStringLiteral("2024-03-31T03:30:00.000"));
    EXPECT_EQ(DateTime::fromFields(2024, 3, 31, 2, 30), inGap);
}
