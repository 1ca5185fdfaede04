#pragma once

#include <time.h>

#include <algorithm>
#include <cstdio>

// Keeps the optimiser from dropping a result the benchmark never reads.
template<typename T>
inline void keep(const T &value)
{
    asm volatile("" : : "r,m"(value) : "memory");
}

// The CPU time of this thread, in microseconds: on a machine shared with
// other work, time spent waiting for a core does not count.
inline double threadMicroseconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e6 + double(now.tv_nsec) / 1e3;
}

// How many calls make a round of about 20 ms, so that the clock's grain
// does not matter.
template<typename Work>
long callsPerRound(Work &work)
{
    long calls = 1;
    for (;;) {
        const double start = threadMicroseconds();
        for (long i = 0; i < calls; ++i)
            work();
        if (threadMicroseconds() - start > 20000 || calls > (1L << 24))
            return calls;
        calls *= 2;
    }
}

template<typename Work>
double microsecondsPerCallInRound(Work &work, long calls)
{
    const double start = threadMicroseconds();
    for (long i = 0; i < calls; ++i)
        work();
    return (threadMicroseconds() - start) / double(calls);
}

struct Figures {
    double ours = 0;
    double baseline = 0;
};

// Microseconds per call of each, in rounds that take turns, so that a slow
// spell of the machine falls on both; the fastest round of each counts, as
// the one least disturbed by other work.
template<typename Ours, typename Baseline>
Figures compare(Ours ours, Baseline baseline)
{
    const long oursCalls = callsPerRound(ours);
    const long baselineCalls = callsPerRound(baseline);
    Figures best{1e300, 1e300};
    for (int round = 0; round < 25; ++round) {
        best.ours = std::min(best.ours, microsecondsPerCallInRound(ours, oursCalls));
        best.baseline = std::min(best.baseline, microsecondsPerCallInRound(baseline, baselineCalls));
    }
    return best;
}

inline void printFigures(const char *what, const char *baselineName, Figures figures)
{
    std::printf("%-28s %9.3f us   %-24s %9.3f us   ratio %5.2fx\n", what, figures.ours, baselineName,
                figures.baseline, figures.ours / figures.baseline);
}
