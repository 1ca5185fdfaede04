#pragma once

#include <QtCore/QtGlobal>

#include <chrono>
#include <span>

// The wait before a retry of the delivery queues: the table's entry for the
// attempt (the last entry from then on; a negative attempt counts as 0),
// times 0.8 + 0.4 × random, a draw in [0, 1), so within ±20 % of the entry;
// rounded to whole milliseconds and never under `floor`.
std::chrono::milliseconds jitteredBackoff(std::span<const qint64> tableMs, qint64 attempt, double random,
                                          std::chrono::milliseconds floor);
