/* KxavEncoder.h - kxav's encoder descriptors (KxavEncoder.cpp). */
#ifndef KXAV_ENCODER_H
#define KXAV_ENCODER_H

#include "VexaPlugin.h"

namespace kxav {
/* The encoders, ended by a descriptor whose dwFourCC is 0. */
const EncoderDesc* EncoderTable();
/* VexaPrepareSettings for an encoder target (VIDEO or AUDIO): checks the
 * text for the encoder fourcc and keeps it for this thread; 1 or 0. */
int32_t PrepareEncoderSettings(int32_t target, VexaFourCC fourcc, const char* text);
}

#endif
