/* KxavEncoder.h - kxav's encoder descriptors (KxavEncoder.cpp). */
#ifndef KXAV_ENCODER_H
#define KXAV_ENCODER_H

#include "VexaPlugin.h"

namespace kxav {
/* The encoders, ended by a descriptor whose dwFourCC is 0. */
const EncoderDesc* EncoderTable();
}

#endif
