/*
 * MeasureInTurns.h - times several implementations of one job in turns, a
 * batch of each per round, so that on a shared machine every one of them
 * meets the same conditions; each keeps its best batch.
 */
#ifndef VEXA_BENCH_MEASURE_IN_TURNS_H
#define VEXA_BENCH_MEASURE_IN_TURNS_H

#include <stdint.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// One implementation under measurement.
struct Entry {
    std::string name;
    std::function<void()> fn;
    int64_t nBatch;  // runs per batch, about dBatchSeconds
    double dBest;    // best runs per second seen
};

// Warms every entry up and sizes its batch to about dBatchSeconds, then runs
// dSecondsEach / dBatchSeconds + 1 rounds of one batch of each, in order.
inline void MeasureInTurns(std::vector<Entry>& entries, double dSecondsEach, double dBatchSeconds) {
    using Clock = std::chrono::steady_clock;
    for (Entry& e : entries) {
        e.fn();  // warm up
        e.nBatch = 1;
        for (;;) {
            const Clock::time_point t0 = Clock::now();
            for (int64_t i = 0; i < e.nBatch; ++i) {
                e.fn();
            }
            if (std::chrono::duration<double>(Clock::now() - t0).count() >= dBatchSeconds) {
                break;
            }
            e.nBatch *= 2;
        }
        e.dBest = 0.0;
    }
    const int32_t nRounds = static_cast<int32_t>(dSecondsEach / dBatchSeconds) + 1;
    for (int32_t r = 0; r < nRounds; ++r) {
        for (Entry& e : entries) {
            const Clock::time_point t0 = Clock::now();
            for (int64_t i = 0; i < e.nBatch; ++i) {
                e.fn();
            }
            const double d = std::chrono::duration<double>(Clock::now() - t0).count();
            const double dRate = static_cast<double>(e.nBatch) / d;
            if (dRate > e.dBest) {
                e.dBest = dRate;
            }
        }
    }
}

}  // namespace bench

#endif
