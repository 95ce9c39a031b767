/* KxavFormat.h - kxav's file-format descriptors (KxavFormat.cpp). */
#ifndef KXAV_FORMAT_H
#define KXAV_FORMAT_H

#include "VexaPlugin.h"

namespace kxav {
/* The file formats, ended by a descriptor whose dwFourCC is 0. */
const FileFormatDesc* FormatTable();
}

#endif
