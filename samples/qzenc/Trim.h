// Trim.h - -ss/-t on the readers that have no seeking of their own (the
// built-in YUV4MPEG2 and WAVE readers, the test source): whole frames and
// whole sample frames are skipped at the start and counted to the end.
// FFmpeg-read inputs trim themselves (AvReader, by timestamps).
#ifndef QZENC_TRIM_H
#define QZENC_TRIM_H

#include "Sources.h"

#include <memory>

namespace qz {

// skip frames are read and left out; then at most count frames are handed
// on (count < 0: to the end). Error() is the wrapped source's.
std::unique_ptr<VideoSource> TrimVideo(std::unique_ptr<VideoSource> in, int64_t skip, int64_t count);
std::unique_ptr<AudioSource> TrimAudio(std::unique_ptr<AudioSource> in, int64_t skip, int64_t count);

// Reads the source's first frame (or sample frame) now and hands it on
// first, so that a source with nothing to give (-ss at or past its end, an
// input without pictures or samples) is known before the output file is
// created; *empty is set when there was none. Everything else passes
// through unchanged: the same frames, and reads of the same sizes.
std::unique_ptr<VideoSource> ReadFirstVideo(std::unique_ptr<VideoSource> in, bool* empty);
std::unique_ptr<AudioSource> ReadFirstAudio(std::unique_ptr<AudioSource> in, bool* empty);

}  // namespace qz

#endif
