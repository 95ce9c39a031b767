/*
 * Shifts a packed code out byte by byte into zero-terminated text.
 */
#include "EncMgr/plugins/FourCC.h"

#include <cstdint>

FourCCText::FourCCText(VexaFourCC dwFourCC) {
    int n = 0;
    for (int i = 0; i < 4; ++i) {
        const int8_t c = static_cast<int8_t>(static_cast<uint8_t>(dwFourCC >> (8 * i)));
        if (c == 0) break;
        // Sign-extend, then keep 16 bits: 0x80 becomes 0xFF80.
        sz[n++] = static_cast<VexaChar>(static_cast<uint16_t>(static_cast<int16_t>(c)));
    }
    // The loop fills at most four slots, so a terminator always fits.
    for (; n < 5; ++n) sz[n] = 0;
}
