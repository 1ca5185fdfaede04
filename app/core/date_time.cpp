#include "core/date_time.h"

#include <QtCore/QDateTime>
#include <QtCore/QRegularExpression>
#include <QtCore/QTimeZone>

namespace {

constexpr qint64 kMicrosPerMilli = 1000;
constexpr qint64 kMicrosPerSecond = 1000 * kMicrosPerMilli;
constexpr qint64 kMicrosPerDay = 86400 * kMicrosPerSecond;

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
    year += floorDiv(month - 1, 12);
    month = month - 1 - 12 * floorDiv(month - 1, 12) + 1;
    year -= month <= 2 ? 1 : 0;
    const qint64 era = floorDiv(year, 400);
    const qint64 yoe = year - era * 400;
    const qint64 mp = (month + 9) % 12;
    const qint64 doy = (153 * mp + 2) / 5 + day - 1;
    const qint64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civilFromDays(qint64 days, int &year, int &month, int &day)
{
    days += 719468;
    const qint64 era = floorDiv(days, 146097);
    const qint64 doe = days - era * 146097;
    const qint64 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const qint64 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const qint64 mp = (5 * doy + 2) / 153;
    day = int(doy - (153 * mp + 2) / 5 + 1);
    month = int(mp < 10 ? mp + 3 : mp - 9);
    year = int(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

// Microseconds of wall-clock fields read as UTC.
qint64 fieldsAsUtcMicros(qint64 year, qint64 month, qint64 day, qint64 hour, qint64 minute, qint64 second,
                         qint64 micros)
{
    const qint64 days = daysFromCivil(year, month, day);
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
    const qint64 firstGuess = wallMicros - localOffsetSecondsAt(wallMillis) * kMicrosPerSecond;
    const qint64 offset = localOffsetSecondsAt(floorDiv(firstGuess, kMicrosPerMilli));
    return wallMicros - offset * kMicrosPerSecond;
}

QString pad(qint64 value, int width)
{
    const bool negative = value < 0;
    QString digits = QString::number(negative ? -value : value).rightJustified(width, QLatin1Char('0'));
    return negative ? QLatin1Char('-') + digits : digits;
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
    if (!m_isUtc)
        wall += localOffsetSecondsAt(millisecondsSinceEpoch()) * kMicrosPerSecond;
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
    QString year;
    if (f.year >= 0 && f.year <= 9999)
        year = pad(f.year, 4);
    else
        year = (f.year < 0 ? QStringLiteral("-") : QStringLiteral("+")) + pad(f.year < 0 ? -f.year : f.year, 6);
    QString text = year + QLatin1Char('-') + pad(f.month, 2) + QLatin1Char('-') + pad(f.day, 2) + QLatin1Char('T')
        + pad(f.hour, 2) + QLatin1Char(':') + pad(f.minute, 2) + QLatin1Char(':') + pad(f.second, 2)
        + QLatin1Char('.') + pad(f.millisecond, 3);
    if (f.microsecond != 0)
        text += pad(f.microsecond, 3);
    if (m_isUtc)
        text += QLatin1Char('Z');
    return text;
}

std::optional<DateTime> DateTime::parse(const QString &text)
{
    static const QRegularExpression pattern(QStringLiteral(
        R"(^([+-]?\d{4,6})-?(\d\d)-?(\d\d)(?:[T ](\d\d)(?::?(\d\d)(?::?(\d\d)(?:[.,](\d+))?)?)?( ?[zZ]| ?([-+])(\d\d)(?::?(\d\d))?)?)?$)"));
    const QRegularExpressionMatch m = pattern.match(text);
    if (!m.hasMatch())
        return std::nullopt;

    const auto number = [&](int group) -> qint64 {
        const QString captured = m.captured(group);
        return captured.isEmpty() ? 0 : captured.toLongLong();
    };
    const qint64 year = number(1);
    const qint64 month = number(2);
    const qint64 day = number(3);
    const qint64 hour = number(4);
    const qint64 minute = number(5);
    const qint64 second = number(6);
    qint64 micros = 0;
    const QString fraction = m.captured(7);
    if (!fraction.isEmpty()) {
        // Digits past the sixth are below our precision and are dropped.
        micros = fraction.left(6).leftJustified(6, QLatin1Char('0')).toLongLong();
    }
    // A six-digit year needs a sign, as ISO-8601's expanded form does.
    const QString yearText = m.captured(1);
    const int yearDigits = int(yearText.size()) - ((yearText.startsWith(QLatin1Char('+')) || yearText.startsWith(QLatin1Char('-'))) ? 1 : 0);
    if (yearDigits == 6 && !(yearText.startsWith(QLatin1Char('+')) || yearText.startsWith(QLatin1Char('-'))))
        return std::nullopt;
    if (yearDigits == 5)
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 24 || minute > 59 || second > 59)
        return std::nullopt;

    qint64 wall = fieldsAsUtcMicros(year, month, day, hour, minute, second, micros);
    if (m.captured(8).isEmpty())
        return DateTime(localFieldsToMicros(wall), false);
    if (!m.captured(9).isEmpty()) {
        const qint64 offsetMinutes = number(10) * 60 + number(11);
        const qint64 sign = m.captured(9) == QLatin1String("-") ? -1 : 1;
        wall -= sign * offsetMinutes * 60 * kMicrosPerSecond;
    }
    return DateTime(wall, true);
}
