/*
 * Splits a model id into base and suffix by cutting known words off its end, joins the two again,
 * and turns a suffix into a number for sorting. The word tables decide what is cut, and the order
 * of kEfforts is also the ranking.
 */
#include "agent_kernel/devin_model_id.h"

#include <QtCore/QStringList>

#include <array>

namespace {

constexpr std::array kEfforts{"none", "low", "medium", "high", "xhigh", "max"};
constexpr std::array kSpeeds{"fast", "priority"};

// Cuts "-word" off the end of text when it ends with one of the words.
template<std::size_t N>
QString cutTrailingWord(QString &text, const std::array<const char *, N> &words)
{
    for (const char *word : words) {
        // The dash is part of the match, so "m-xhigh" is not cut at "high".
        const QString tail = QLatin1Char('-') + QLatin1String(word);
        if (text.endsWith(tail)) {
            text.chop(tail.size());
            return QString::fromLatin1(word);
        }
    }
    return {};
}

bool isNoSuffix(const QString &suffix)
{
    return suffix.isEmpty() || suffix == QLatin1String("default");
}

} // namespace

DevinModelId::Parts DevinModelId::split(const QString &id)
{
    const QString trimmed = id.trimmed();
    QString base = trimmed;
    // The speed word comes last, so it is cut first.
    const QString speed = cutTrailingWord(base, kSpeeds);
    // "m-high-fast" gives "fast", then "high", and so {"m", "high-fast"}. In "m-fast-high" the
    // speed is not last, so the result is {"m-fast", "high"}.
    const QString effort = cutTrailingWord(base, kEfforts);
    // An id made of suffix words alone, such as "-high", stays whole as the base.
    if (base.isEmpty())
        return {trimmed, QString()};
    if (!effort.isEmpty() && !speed.isEmpty())
        return {base, effort + QLatin1Char('-') + speed};
    return {base, effort.isEmpty() ? speed : effort};
}

QString DevinModelId::compose(const QString &base, const QString &effort)
{
    const QString trimmedBase = base.trimmed();
    const QString trimmedEffort = effort.trimmed();
    if (trimmedBase.isEmpty() || isNoSuffix(trimmedEffort))
        return trimmedBase;
    return trimmedBase + QLatin1Char('-') + trimmedEffort;
}

int DevinModelId::effortRank(const QString &suffix)
{
    const QString trimmed = suffix.trimmed();
    if (isNoSuffix(trimmed))
        return -1;
    const QStringList parts = trimmed.split(QLatin1Char('-'));
    // An unknown first word, or a speed without an effort, keeps rank 6 and sorts after "max": its
    // key is 60 against 50. "high-fast" gives 3 * 10 + 1 = 31.
    int rank = int(kEfforts.size());
    for (std::size_t i = 0; i < kEfforts.size(); ++i) {
        if (parts.first() == QLatin1String(kEfforts[i])) {
            rank = int(i);
            break;
        }
    }
    int key = rank * 10;
    if (parts.size() >= 2) {
        if (parts.at(1) == QLatin1String("fast"))
            key += 1;
        else if (parts.at(1) == QLatin1String("priority"))
            key += 2;
    }
    return key;
}
