#pragma once

#include <QtCore/QStringList>

class Clock;

// Relative time labels for the time facet, from a fixed table of day bands
// (inclusive at both ends; neighbouring bands overlap at some ends) and a
// calendar-year rule.
class TimeDecay {
public:
    explicit TimeDecay(const Clock &clock);

    // Sorted labels for a time in seconds since the epoch; "很久以前" when
    // nothing applies.
    QStringList getRelativeLabels(double time) const;
    // The labels, then the given terms that are not among them.
    QStringList enrichWhenDimension(const QStringList &terms, double time) const;
    // Every label the table and the year rule can give, sorted, once each.
    static QStringList getAllTimeTerms();

private:
    const Clock &m_clock;
};
