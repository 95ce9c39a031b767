// WavReader.h - RIFF/WAVE input (16-bit PCM).
#ifndef QZENC_WAVREADER_H
#define QZENC_WAVREADER_H

#include "Sources.h"

#include <memory>

namespace qz {

// Opens path and finds its data chunk; null with err set when it cannot.
std::unique_ptr<AudioSource> OpenWav(const std::string& path, std::string& err);

}  // namespace qz

#endif
