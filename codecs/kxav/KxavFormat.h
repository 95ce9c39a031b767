/* KxavFormat.h - kxav's file-format descriptors (KxavFormat.cpp). */
#ifndef KXAV_FORMAT_H
#define KXAV_FORMAT_H

#include "VexaPlugin.h"

namespace kxav {
/* The file formats, ended by a descriptor whose dwFourCC is 0. */
const FileFormatDesc* FormatTable();
/* VexaPrepareSettings for the FORMAT target: checks the tags for the
 * format fourcc and keeps them for this thread; 1 or 0. */
int32_t PrepareFormatSettings(VexaFourCC fourcc, const char* text);
}

#endif
