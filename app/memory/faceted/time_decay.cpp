/*
 * Derives relative time labels from the age of a memory and from its calendar year. The age in
 * whole days is checked against a table of overlapping bands, the year rule adds its own label,
 * and a set merges repeats before sorting. The same table also supplies the full list of labels
 * for the vocabulary, so a label added to it reaches both uses.
 */
#include "memory/faceted/time_decay.h"

#include "core/clock.h"

#include <QtCore/QSet>

#include <array>
#include <cmath>

namespace {

struct Band {
    int from;
    int to;
    std::initializer_list<const char16_t *> labels;
};

// Overlaps are intended to give several labels: an age of 5 days lies in 3 to 6 and in 5 to 8, and
// so collects 前几天, 这周 and 上一周.
const std::array<Band, 13> &bands()
{
    static const std::array<Band, 13> table{{
        {0, 0, {u"今天"}},
        {1, 1, {u"昨天"}},
        {2, 2, {u"前天"}},
        {3, 6, {u"前几天"}},
        {5, 8, {u"这周", u"上一周"}},
        {7, 13, {u"上一周"}},
        {12, 15, {u"上一周", u"上个月"}},
        {14, 29, {u"上个月"}},
        {28, 32, {u"上个月", u"前几个月"}},
        {30, 89, {u"前几个月"}},
        {90, 364, {u"今年"}},
        {365, 729, {u"去年"}},
        {730, 99999, {u"前年", u"很久以前"}},
    }};
    return table;
}

const QString kThisYear = QStringLiteral("今年");
const QString kLastYear = QStringLiteral("去年");
const QString kLongAgo = QStringLiteral("很久以前");

// A QSet has no fixed order; sorting makes the result the same from run to run.
QStringList sortedUnique(const QSet<QString> &labels)
{
    QStringList list(labels.begin(), labels.end());
    list.sort();
    return list;
}

} // namespace

TimeDecay::TimeDecay(const Clock &clock)
    : m_clock(clock)
{
}

QStringList TimeDecay::getRelativeLabels(double time) const
{
    const DateTime now = m_clock.now();
    const double nowSeconds = double(now.millisecondsSinceEpoch()) / 1000.0;
    // Whole days elapsed: a turn from 23 hours ago is still "today".
    const double age = std::floor((nowSeconds - time) / 86400.0);
    QSet<QString> labels;
    for (const Band &band : bands()) {
        if (age >= band.from && age <= band.to) {
            for (const char16_t *label : band.labels)
                labels.insert(QString::fromUtf16(label));
        }
    }
    // Years are compared in local time, apart from the age: on 1 January, an entry from 30
    // December gets 前天 by age and 去年 by year.
    const int year = DateTime::fromMillisecondsSinceEpoch(qint64(std::llround(time * 1000.0))).toLocal().fields().year;
    const int currentYear = now.toLocal().fields().year;
    if (year == currentYear)
        labels.insert(kThisYear);
    else if (currentYear == year + 1)
        labels.insert(kLastYear);
    // Reached, for example, by an age above 99999 days, past the last band.
    if (labels.isEmpty())
        return {kLongAgo};
    return sortedUnique(labels);
}

QStringList TimeDecay::enrichWhenDimension(const QStringList &terms, double time) const
{
    QStringList result = getRelativeLabels(time);
    for (const QString &term : terms) {
        if (!result.contains(term))
            result.append(term);
    }
    return result;
}

QStringList TimeDecay::getAllTimeTerms()
{
    // The fallback label 很久以前 needs no separate mention, as the last band already contains it.
    QSet<QString> labels{kThisYear, kLastYear};
    for (const Band &band : bands()) {
        for (const char16_t *label : band.labels)
            labels.insert(QString::fromUtf16(label));
    }
    return sortedUnique(labels);
}
