#pragma once

#include <QtCore/QString>

#include <chrono>
#include <compare>
#include <optional>

// A point in time with microsecond precision that remembers whether it is
// meant as UTC or as local time. Two values are equal only when both the
// instant and the flag match; ordering compares instants.
class DateTime {
public:
    DateTime() = default;

    static DateTime fromMicrosecondsSinceEpoch(qint64 micros, bool isUtc = false);
    static DateTime fromMillisecondsSinceEpoch(qint64 millis, bool isUtc = false);
    // The calendar fields in UTC or in the local zone.
    static std::optional<DateTime> fromFields(int year, int month, int day, int hour = 0, int minute = 0,
                                              int second = 0, int millisecond = 0, int microsecond = 0,
                                              bool isUtc = false);

    // Reads ISO-8601: a date, optionally "T" or a space and a time with an
    // optional fraction, and an optional "Z" or numeric offset. With a zone the
    // value is UTC, without one it is local. Gives none for anything else.
    static std::optional<DateTime> parse(const QString &text);

    qint64 microsecondsSinceEpoch() const { return m_micros; }
    qint64 millisecondsSinceEpoch() const;
    qint64 secondsSinceEpoch() const;
    bool isUtc() const { return m_isUtc; }

    DateTime toUtc() const { return DateTime(m_micros, true); }
    DateTime toLocal() const { return DateTime(m_micros, false); }

    DateTime plus(std::chrono::microseconds duration) const { return DateTime(m_micros + duration.count(), m_isUtc); }
    DateTime minus(std::chrono::microseconds duration) const { return DateTime(m_micros - duration.count(), m_isUtc); }
    std::chrono::microseconds since(const DateTime &earlier) const
    {
        return std::chrono::microseconds(m_micros - earlier.m_micros);
    }

    bool isAtSameMomentAs(const DateTime &other) const { return m_micros == other.m_micros; }
    bool isBefore(const DateTime &other) const { return m_micros < other.m_micros; }
    bool isAfter(const DateTime &other) const { return m_micros > other.m_micros; }

    struct Fields {
        int year = 1970;
        int month = 1;
        int day = 1;
        int hour = 0;
        int minute = 0;
        int second = 0;
        int millisecond = 0;
        int microsecond = 0;
    };
    // Calendar fields in the value's own zone (UTC or local).
    Fields fields() const;

    // "2024-05-06T07:08:09.123" with three more digits when the microseconds
    // are not zero, and "Z" for UTC values. Local values carry no offset.
    QString toIso8601() const;

    friend bool operator==(const DateTime &, const DateTime &) = default;
    friend std::strong_ordering operator<=>(const DateTime &a, const DateTime &b)
    {
        return a.m_micros <=> b.m_micros;
    }

private:
    DateTime(qint64 micros, bool isUtc)
        : m_micros(micros)
        , m_isUtc(isUtc)
    {
    }

    qint64 m_micros = 0;
    bool m_isUtc = true;
};
