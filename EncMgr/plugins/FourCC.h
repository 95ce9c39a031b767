// The text form of a FourCC, as it appears in log lines.
#ifndef VEXA_FOURCC_H
#define VEXA_FOURCC_H

#include "VexaTypes.h"

// Four characters, lowest byte first, each byte taken as a signed 8-bit
// character before widening (so 0x80..0xFF become 0xFF80..0xFFFF); a zero
// byte ends the text early, so FourCC 0 gives an empty text.
struct FourCCText {
    VexaChar sz[5];
    explicit FourCCText(VexaFourCC dwFourCC);
    const VexaChar* c_str() const { return sz; }
};

#endif
