/*
 * PlaneScalerSimd.h - which instruction-set level the plane scaler uses.
 *
 * The level is picked at run time from what the CPU offers: by default the
 * highest one, except where a lower one is known to be faster (SSSE3 rather
 * than AVX2 on the first Zen cores). Every level gives byte-identical
 * results; the setter exists so that tests and benchmarks can run each level
 * in turn. The setting is process-wide: change it only while no scaling call
 * runs.
 */
#ifndef VEXA_PLANE_SCALER_SIMD_H
#define VEXA_PLANE_SCALER_SIMD_H

#include <stdint.h>

enum : int32_t {
    kScalerSimdNone = 0,   // portable C++
    kScalerSimdSse2 = 1,
    kScalerSimdSsse3 = 2,
    kScalerSimdAvx2 = 3,
};

// Highest level this CPU (and build) supports.
int32_t GetScalerMaxSimdLevel();
// Level in use.
int32_t GetScalerSimdLevel();
// Uses nLevel, clamped to GetScalerMaxSimdLevel(); a negative nLevel goes
// back to the default choice. Returns the level now in use.
int32_t SetScalerSimdLevel(int32_t nLevel);
// Short name of a level ("c", "sse2", "ssse3", "avx2").
const char* GetScalerSimdName(int32_t nLevel);

#endif
