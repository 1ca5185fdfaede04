/*
 * Converts between instants, held as microseconds since 1970, and calendar fields or ISO-8601
 * text. Fields become a day count plus a time of day as if they were UTC, and for local values the
 * zone's offset is then taken off; fields() goes the other way. Parsing tries a hand-written
 * reader for the usual shape first and a regular expression second. Both fill the same IsoParts,
 * whose values parse() checks afterwards.
 */
#include "core/date_time.h"

#include <QtCore/QDateTime>
#include <QtCore/QRegularExpression>
#include <QtCore/QTimeZone>

namespace {

constexpr qint64 kMicrosPerMilli = 1000;
constexpr qint64 kMicrosPerSecond = 1000 * kMicrosPerMilli;
constexpr qint64 kMicrosPerDay = 86400 * kMicrosPerSecond;

// Rounds down, where C++ division rounds toward zero: floorDiv(-1, 1000) is -1, not 0. With a
// positive divisor the remainder is then never negative, which the splitting of times before 1970
// relies on.
qint64 floorDiv(qint64 a, qint64 b)
{
    qint64 q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month may be out of
// range; it is carried into the year).
qint64 daysFromCivil(qint64 year, qint64 month, qint64 day)
{
    // Month 14 of 2023 becomes month 2 of 2024, and month 0 becomes December of the year before.
    year += floorDiv(month - 1, 12);
    month = month - 1 - 12 * floorDiv(month - 1, 12) + 1;
    // From here on a year starts in March, so that a leap day is its last day and shifts no other
    // month.
    year -= month <= 2 ? 1 : 0;
    const qint64 era = floorDiv(year, 400);
    const qint64 yoe = year - era * 400;
    const qint64 mp = (month + 9) % 12;
    // The fraction gives the days before month mp, counted from March as 0: 31 for April, 61 for
    // May.
    const qint64 doy = (153 * mp + 2) / 5 + day - 1;
    const qint64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 is the day number of 1970-01-01 counted from
    // 0000-03-01. For that date era is 4 and doe is 135080, so the result is 584388 + 135080 -
    // 719468 = 0.
    return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil(): both must use the same March-based year and the same day shift.
void civilFromDays(qint64 days, int &year, int &month, int &day)
{
    days += 719468;
    const qint64 era = floorDiv(days, 146097);
    const qint64 doe = days - era * 146097;
    // Takes out the leap days before dividing by 365. The last day of an era, 146096, gives 145999
    // / 365 = 399; the plain division would give 400, a year too many.
    const qint64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const qint64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const qint64 mp = (5 * doy + 2) / 153;
    day = int(doy - (153 * mp + 2) / 5 + 1);
    month = int(mp < 10 ? mp + 3 : mp - 9);
    // January and February close the March-based year, so they belong to the next calendar year.
    year = int(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

// Microseconds of wall-clock fields read as UTC.
qint64 fieldsAsUtcMicros(qint64 year, qint64 month, qint64 day, qint64 hour, qint64 minute, qint64 second,
                         qint64 micros)
{
    const qint64 days = daysFromCivil(year, month, day);
    // Fields are not checked here; an excess simply carries over, so hour 24 is midnight of the
    // next day.
    return days * kMicrosPerDay + ((hour * 60 + minute) * 60 + second) * kMicrosPerSecond + micros;
}

qint64 localOffsetSecondsAt(qint64 utcMillis)
{
    return QDateTime::fromMSecsSinceEpoch(utcMillis, Qt::LocalTime).offsetFromUtc();
}

// Wall-clock fields in the local zone to an instant. The offset is looked up
// twice so that times next to a daylight-saving change land on the right side.
qint64 localFieldsToMicros(qint64 wallMicros)
{
    const qint64 wallMillis = floorDiv(wallMicros, kMicrosPerMilli);
    // The first lookup treats the wall time as UTC and may land on the wrong side of a change. Say
    // the offset goes from +1 to +2 hours at 01:00 UTC: wall time 01:30 first finds +2 and guesses
    // 23:30 UTC, where the offset is +1, so the result is the correct 00:30 UTC.
    const qint64 firstGuess = wallMicros - localOffsetSecondsAt(wallMillis) * kMicrosPerSecond;
    const qint64 offset = localOffsetSecondsAt(floorDiv(firstGuess, kMicrosPerMilli));
    return wallMicros - offset * kMicrosPerSecond;
}

// Appends the decimal digits of a value that is not negative, with zeros in
// front up to the width; a longer number is written whole.
char *appendPadded(char *out, qint64 value, int width)
{
    // Enough for any qint64, whose largest value has 19 digits.
    char digits[20];
    int count = 0;
    // Digits come out lowest first and are copied in reverse below; the loop runs at least once so
    // that 0 yields a digit.
    do {
        digits[count++] = char('0' + value % 10);
        value /= 10;
    } while (value > 0);
    for (int i = count; i < width; ++i)
        *out++ = '0';
    while (count > 0)
        *out++ = digits[--count];
    return out;
}

// The parts of an ISO-8601 text; the numbers as written, not yet checked.
struct IsoParts {
    // Kept as text because parse() needs the sign and the number of digits.
    QStringView year;
    qint64 month = 0;
    qint64 day = 0;
    qint64 hour = 0;
    qint64 minute = 0;
    qint64 second = 0;
    QStringView fraction;
    bool zoned = false;
    // With a numeric offset: -1 or 1, else 0.
    int offsetSign = 0;
    qint64 offsetHours = 0;
    qint64 offsetMinutes = 0;
};

qint64 digitsValue(QStringView digits)
{
    qint64 value = 0;
    for (const QChar c : digits)
        value = value * 10 + (c.unicode() - u'0');
    return value;
}

// The shape nearly every stored and received time has,
// "YYYY-MM-DDTHH:MM:SS", an optional fraction, and an optional "Z" or
// numeric offset, read without the general pattern. Only texts that the
// pattern reads the same way are taken; anything else gives none.
std::optional<IsoParts> readCommonIsoShape(QStringView text)
{
    const auto digitAt = [&](qsizetype at) {
        return at < text.size() && text[at].unicode() >= u'0' && text[at].unicode() <= u'9';
    };
    // Like digitAt, this is false past the end of the text, so the checks below need no separate
    // length test.
    const auto isAt = [&](qsizetype at, char16_t c) { return at < text.size() && text[at].unicode() == c; };
    const auto twoDigits = [&](qsizetype at) { return digitAt(at) && digitAt(at + 1); };
    if (!(digitAt(0) && digitAt(1) && digitAt(2) && digitAt(3) && isAt(4, u'-') && twoDigits(5) && isAt(7, u'-')
          && twoDigits(8) && (isAt(10, u'T') || isAt(10, u' ')) && twoDigits(11) && isAt(13, u':') && twoDigits(14)
          && isAt(16, u':') && twoDigits(17)))
        return std::nullopt;
    IsoParts parts;
    parts.year = text.first(4);
    parts.month = digitsValue(text.sliced(5, 2));
    parts.day = digitsValue(text.sliced(8, 2));
    parts.hour = digitsValue(text.sliced(11, 2));
    parts.minute = digitsValue(text.sliced(14, 2));
    parts.second = digitsValue(text.sliced(17, 2));
    // The length of "YYYY-MM-DDTHH:MM:SS", which the check above has matched.
    qsizetype at = 19;
    if (isAt(at, u'.') || isAt(at, u',')) {
        const qsizetype start = ++at;
        while (digitAt(at))
            ++at;
        if (at == start)
            return std::nullopt;
        parts.fraction = text.sliced(start, at - start);
    }
    if (isAt(at, u'Z') || isAt(at, u'z')) {
        parts.zoned = true;
        ++at;
    } else if (isAt(at, u'+') || isAt(at, u'-')) {
        parts.zoned = true;
        parts.offsetSign = text[at].unicode() == u'-' ? -1 : 1;
        if (!twoDigits(at + 1))
            return std::nullopt;
        parts.offsetHours = digitsValue(text.sliced(at + 1, 2));
        at += 3;
        if (isAt(at, u':'))
            ++at;
        // The minutes are optional, so "+02", "+0200" and "+02:00" are all read, but a colon must
        // be followed by two digits.
        if (twoDigits(at)) {
            parts.offsetMinutes = digitsValue(text.sliced(at, 2));
            at += 2;
        } else if (isAt(at - 1, u':')) {
            return std::nullopt;
        }
    }
    // Text left over means another shape, which is left to the pattern.
    if (at != text.size())
        return std::nullopt;
    return parts;
}

std::optional<IsoParts> readIsoWithPattern(const QString &text)
{
    // Also takes a date alone, a time without seconds or minutes, missing separators, a signed or
    // longer year and a space before the zone. A zone needs a time before it. The year matches
    // greedily but gives digits back, so "20240506" still splits into 2024, 05 and 06.
    static const QRegularExpression pattern(QStringLiteral(
        R"(^([+-]?\d{4,6})-?(\d\d)-?(\d\d)(?:[T ](\d\d)(?::?(\d\d)(?::?(\d\d)(?:[.,](\d+))?)?)?( ?[zZ]| ?([-+])(\d\d)(?::?(\d\d))?)?)?$)"));
    const QRegularExpressionMatch m = pattern.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    // Groups that did not take part count as 0, so "2024-05-06T07" means 07:00:00.
    const auto number = [&](int group) -> qint64 {
        const QStringView captured = m.capturedView(group);
        return captured.isEmpty() ? 0 : captured.toLongLong();
    };
    IsoParts parts;
    // Views into `text`, which outlives the parts.
    parts.year = QStringView(text).sliced(m.capturedStart(1), m.capturedLength(1));
    parts.month = number(2);
    parts.day = number(3);
    parts.hour = number(4);
    parts.minute = number(5);
    parts.second = number(6);
    if (m.hasCaptured(7))
        parts.fraction = QStringView(text).sliced(m.capturedStart(7), m.capturedLength(7));
    parts.zoned = !m.capturedView(8).isEmpty();
    if (!m.capturedView(9).isEmpty()) {
        parts.offsetSign = m.capturedView(9) == QLatin1String("-") ? -1 : 1;
        parts.offsetHours = number(10);
        parts.offsetMinutes = number(11);
    }
    return parts;
}

} // namespace

DateTime DateTime::fromMicrosecondsSinceEpoch(qint64 micros, bool isUtc)
{
    return DateTime(micros, isUtc);
}

DateTime DateTime::fromMillisecondsSinceEpoch(qint64 millis, bool isUtc)
{
    return DateTime(millis * kMicrosPerMilli, isUtc);
}

std::optional<DateTime> DateTime::fromFields(int year, int month, int day, int hour, int minute, int second,
                                             int millisecond, int microsecond, bool isUtc)
{
    const qint64 wall =
        fieldsAsUtcMicros(year, month, day, hour, minute, second, qint64(millisecond) * kMicrosPerMilli + microsecond);
    return DateTime(isUtc ? wall : localFieldsToMicros(wall), isUtc);
}

qint64 DateTime::millisecondsSinceEpoch() const
{
    return floorDiv(m_micros, kMicrosPerMilli);
}

qint64 DateTime::secondsSinceEpoch() const
{
    return floorDiv(m_micros, kMicrosPerSecond);
}

DateTime::Fields DateTime::fields() const
{
    qint64 wall = m_micros;
    // An instant has exactly one local offset, so a single lookup is enough in this direction.
    if (!m_isUtc)
        wall += localOffsetSecondsAt(millisecondsSinceEpoch()) * kMicrosPerSecond;
    // Floor division keeps the rest within one day: one microsecond before 1970 is day -1 at
    // 23:59:59.999999.
    const qint64 days = floorDiv(wall, kMicrosPerDay);
    qint64 rest = wall - days * kMicrosPerDay;
    Fields f;
    civilFromDays(days, f.year, f.month, f.day);
    f.hour = int(rest / (3600 * kMicrosPerSecond));
    rest %= 3600 * kMicrosPerSecond;
    f.minute = int(rest / (60 * kMicrosPerSecond));
    rest %= 60 * kMicrosPerSecond;
    f.second = int(rest / kMicrosPerSecond);
    rest %= kMicrosPerSecond;
    f.millisecond = int(rest / kMicrosPerMilli);
    f.microsecond = int(rest % kMicrosPerMilli);
    return f;
}

QString DateTime::toIso8601() const
{
    const Fields f = fields();
    // The longest text has 30 characters: a signed six-digit year, six fraction digits and the
    // "Z".
    char text[48];
    char *out = text;
    if (f.year >= 0 && f.year <= 9999) {
        out = appendPadded(out, f.year, 4);
    } else {
        *out++ = f.year < 0 ? '-' : '+';
        // appendPadded() takes no negative values, so the sign is written first; year -5 becomes
        // "-000005".
        out = appendPadded(out, f.year < 0 ? -qint64(f.year) : f.year, 6);
    }
    *out++ = '-';
    out = appendPadded(out, f.month, 2);
    *out++ = '-';
    out = appendPadded(out, f.day, 2);
    *out++ = 'T';
    out = appendPadded(out, f.hour, 2);
    *out++ = ':';
    out = appendPadded(out, f.minute, 2);
    *out++ = ':';
    out = appendPadded(out, f.second, 2);
    *out++ = '.';
    out = appendPadded(out, f.millisecond, 3);
    if (f.microsecond != 0)
        out = appendPadded(out, f.microsecond, 3);
    if (m_isUtc)
        *out++ = 'Z';
    return QString::fromLatin1(text, out - text);
}

std::optional<DateTime> DateTime::parse(const QString &text)
{
    std::optional<IsoParts> read = readCommonIsoShape(text);
    if (!read)
        read = readIsoWithPattern(text);
    if (!read)
        return std::nullopt;
    const IsoParts &parts = *read;

    // Digits past the sixth are below our precision and are dropped.
    qint64 micros = 0;
    // A short fraction is filled up with zeros: "5" gives 500000 microseconds.
    for (qsizetype i = 0; i < 6; ++i)
        micros = micros * 10 + (i < parts.fraction.size() ? parts.fraction[i].unicode() - u'0' : 0);
    // A six-digit year needs a sign, as ISO-8601's expanded form does.
    const bool signedYear = parts.year.startsWith(QLatin1Char('+')) || parts.year.startsWith(QLatin1Char('-'));
    const int yearDigits = int(parts.year.size()) - (signedYear ? 1 : 0);
    if (yearDigits == 6 && !signedYear)
        return std::nullopt;
    // The pattern lets five digits through, but only four, or six with a sign, are accepted as a
    // year.
    if (yearDigits == 5)
        return std::nullopt;
    const qint64 year = parts.year.toLongLong();
    if (parts.month < 1 || parts.month > 12 || parts.day < 1 || parts.day > 31 || parts.hour > 24 || parts.minute > 59
        || parts.second > 59)
        return std::nullopt;

    qint64 wall = fieldsAsUtcMicros(year, parts.month, parts.day, parts.hour, parts.minute, parts.second, micros);
    if (!parts.zoned)
        return DateTime(localFieldsToMicros(wall), false);
    // Local time is ahead of UTC by a positive offset, so it is subtracted: 07:00+02:00 is 05:00
    // UTC. For "Z" the sign is 0 and nothing changes.
    wall -= parts.offsetSign * (parts.offsetHours * 60 + parts.offsetMinutes) * 60 * kMicrosPerSecond;
    return DateTime(wall, true);
}
