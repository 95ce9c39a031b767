// TestSource.h - the built-in test source: moving colour bars and a tone.
#ifndef QZENC_TESTSOURCE_H
#define QZENC_TESTSOURCE_H

#include "Sources.h"

#include <memory>

namespace qz {

// Moving colour bars, nFrames frames (-1: without end).
std::unique_ptr<VideoSource> MakeBars(int32_t width, int32_t height, double fps, int64_t nFrames);
// A sine tone of nTotal sample frames: 440 Hz, each further channel an octave up.
std::unique_ptr<AudioSource> MakeTone(int32_t rate, int32_t channels, int64_t nTotal);

}  // namespace qz

#endif
