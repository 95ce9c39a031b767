// AvSources.h - an FFmpeg-read input (AvInput) behind qzenc's VideoSource /
// AudioSource interface. The AvInput stays owned by the caller and must
// outlive the sources; both kinds of one file share it.
#ifndef QZENC_AVSOURCES_H
#define QZENC_AVSOURCES_H

#include "AvReader.h"
#include "Sources.h"

#include <memory>

namespace qz {

// The input's video (its size, rate) and audio (its rate, channels as handed
// on); Error() is the input's (a read error, a truncated file).
std::unique_ptr<VideoSource> AvVideoSource(AvInput* in);
std::unique_ptr<AudioSource> AvAudioSource(AvInput* in);

}  // namespace qz

#endif
