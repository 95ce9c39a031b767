// Byte layouts of the shared records, checked by writing fields and reading
// the bytes back at the offsets hosts and plug-ins rely on.
#include <gtest/gtest.h>

#include <cstring>

#include "VexaPlugin.h"
#include "Vexa_EncMgr.h"

// Pins the binary layout of EncParam and the byte order of character codes. Each checked field
// gets its own value in a zeroed record and is read back as raw bytes at a fixed offset, so a
// moved or resized field shows up as a mismatch. The size comes from a function compiled as C,
// which ties both languages to one layout.
extern "C" int vexa_c99_sizeof_encparam(void);

namespace {

// Copying the bytes avoids alignment and aliasing trouble; off + 4 must stay within rec.
template <typename T>
uint32_t WordAt(const T& rec, size_t off) {
    uint32_t v;
    std::memcpy(&v, reinterpret_cast<const unsigned char*>(&rec) + off, 4);
    return v;
}

TEST(Layout, EncParamFieldsSitAtTheirOffsets) {
    EncParam p;
    std::memset(&p, 0, sizeof p);
    p.video.dwFourCC = 1;
    p.video.nWidth = 2;
    p.video.nHeight = 3;
    p.video.dFrameRate = 29.97;
    p.video.nBitrate = 5;
    p.video.nAspectMode = 6;
    p.video.nScaleMode = 7;
    p.audio.dwFourCC = 8;
    p.audio.nSampleRate = 9;
    p.audio.nChannels = 10;
    p.audio.nBitrate = 11;
    p.audio.nBitsPerSample = 12;
    p.bNoVideo = 13;
    p.bNoAudio = 14;
    p.dwFileFourCC = 15;
    const size_t offs[] = {0, 4, 8, 24, 36, 40, 72, 76, 80, 84, 96, 100, 104, 108};
    const uint32_t vals[] = {1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    for (size_t i = 0; i < sizeof offs / sizeof offs[0]; ++i) EXPECT_EQ(WordAt(p, offs[i]), vals[i]) << offs[i];
    double d;
    std::memcpy(&d, reinterpret_cast<const unsigned char*>(&p) + 16, 8);
    EXPECT_EQ(d, 29.97);
    // The last field starts at 108, so 108 + 4 fills the record exactly, with no tail padding.
    EXPECT_EQ(vexa_c99_sizeof_encparam(), 112);
    EXPECT_EQ(alignof(EncParam), 8u);
}

// The export ordinals and the settings targets are part of the binary
// interface: hosts bind by ordinal, plug-ins switch on the target.
TEST(Layout, OrdinalsAndSettingsTargetsKeepTheirValues) {
    const int ordinals[] = {QZORD_CreateFile,    QZORD_CloseFile,      QZORD_WriteAudio, QZORD_WriteVideo,
                            QZORD_InitPlugins,   QZORD_UninitPlugins,  QZORD_GetFormats,
                            QZORD_CreateFileWithSettings};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(ordinals[i], i + 1);
    EXPECT_EQ(VEXA_SETTINGS_VIDEO, 1);
    EXPECT_EQ(VEXA_SETTINGS_AUDIO, 2);
    EXPECT_EQ(VEXA_SETTINGS_FORMAT, 3);
    // Five 32-bit arguments: the stdcall decoration QZCreateFileWithSettings@20.
    EXPECT_EQ(sizeof(const VexaChar*) + sizeof(const EncParam*) + sizeof(const VidInfo*) + sizeof(const AudInfo*) +
                  sizeof(const char*),
              5 * sizeof(void*));
}

TEST(Layout, FourCCFirstCharacterInLowestByte) {
    EXPECT_EQ(VEXA_FOURCC('Y', 'V', '1', '2'), 0x32315659u);
    EXPECT_EQ(sizeof(VexaChar), 2u);
}

}  // namespace
