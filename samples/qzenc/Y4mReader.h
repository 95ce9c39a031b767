// Y4mReader.h - YUV4MPEG2 input (8-bit 4:2:0, progressive).
#ifndef QZENC_Y4MREADER_H
#define QZENC_Y4MREADER_H

#include "Sources.h"

#include <memory>

namespace qz {

// Opens path and reads its stream header; null with err set when it cannot.
std::unique_ptr<VideoSource> OpenY4m(const std::string& path, std::string& err);

}  // namespace qz

#endif
