/*
 * Scales a table entry by a random factor to get a retry wait; an empty table yields the floor
 * alone.
 */
#include "core/backoff.h"

#include <algorithm>
#include <cmath>

std::chrono::milliseconds jitteredBackoff(std::span<const qint64> tableMs, qint64 attempt, double random,
                                          std::chrono::milliseconds floor)
{
    if (tableMs.empty())
        return floor;
    const qint64 last = qint64(tableMs.size()) - 1;
    const qint64 base = tableMs[std::size_t(std::clamp<qint64>(attempt, 0, last))];
    // An entry of 1000 becomes 800 at a draw of 0 and 1000 at 0.5.
    const double jittered = double(base) * (0.8 + 0.4 * random);
    return std::max(std::chrono::milliseconds(std::llround(jittered)), floor);
}
