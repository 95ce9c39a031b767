// Test support: an in-process fake file format that takes an audio and a
// video codec direct (so the media file's own bytes reach its write
// callbacks), and a twin without an audio list, registered through the
// registry seam. The caller supplies the callbacks that record what arrives.
#ifndef VEXA_TEST_DIRECT_FAKES_H
#define VEXA_TEST_DIRECT_FAKES_H

#include <cstring>

#include "EncMgr/plugins/PluginRegistry.h"

namespace vexa_test {

constexpr VexaFourCC kFakeFmt = VEXA_FOURCC('T', 'F', 'M', 'T');         // direct audio and video
constexpr VexaFourCC kFakeFmtNoAudio = VEXA_FOURCC('T', 'N', 'O', 'A');  // no audio list
constexpr VexaFourCC kFakeAud = VEXA_FOURCC('A', 'P', 'C', 'M');
constexpr VexaFourCC kFakeVid = VEXA_FOURCC('V', 'Y', 'V', '1');

struct DirectFakeCallbacks {
    VexaEncReviseVideoFn reviseVideo;
    VexaEncReviseAudioFn reviseAudio;
    VexaFmtCreateFn create;
    VexaFmtWriteFn writeAudio;
    VexaFmtWriteFn writeVideo;
    VexaFmtCloseFn close;
};

namespace detail {
inline VexaHandle VEXA_CALL InertCreate(VexaFourCC, EncParam*) { return 0; }
inline int32_t VEXA_CALL InertEncode(VexaHandle, const void*, int32_t, void*, int32_t, uint32_t*, uint32_t*) {
    return 0;
}
inline int32_t VEXA_CALL InertDestroy(VexaHandle) { return 0; }
inline const CodecMapEntry* AudioList() {
    static const CodecMapEntry list[] = {{kFakeAud, 1}, {0, 0}};
    return list;
}
inline const CodecMapEntry* VideoList() {
    static const CodecMapEntry list[] = {{kFakeVid, 1}, {0, 0}};
    return list;
}
}  // namespace detail

// Empties the registries and registers the two encoders and two formats.
inline void RegisterDirectFakes(const DirectFakeCallbacks& cb) {
    EncoderDesc enc[3];
    std::memset(enc, 0, sizeof enc);
    enc[0].dwFourCC = kFakeVid;
    enc[0].nType = VEXA_ENCODER_VIDEO;
    enc[0].pfnReviseVideoParams = cb.reviseVideo;
    enc[1].dwFourCC = kFakeAud;
    enc[1].nType = VEXA_ENCODER_AUDIO;
    enc[1].pfnReviseAudioParams = cb.reviseAudio;
    for (EncoderDesc* e : {&enc[0], &enc[1]}) {
        e->pfnCreate = detail::InertCreate;
        e->pfnEncode = detail::InertEncode;
        e->pfnDestroy = detail::InertDestroy;
    }
    FileFormatDesc fmt[3];
    std::memset(fmt, 0, sizeof fmt);
    fmt[0].dwFourCC = kFakeFmt;
    fmt[0].pAudioCodecs = detail::AudioList();
    fmt[0].pVideoCodecs = detail::VideoList();
    fmt[1] = fmt[0];
    fmt[1].dwFourCC = kFakeFmtNoAudio;
    fmt[1].pAudioCodecs = nullptr;
    for (FileFormatDesc* f : {&fmt[0], &fmt[1]}) {
        f->pfnCreate = cb.create;
        f->pfnWriteAudio = cb.writeAudio;
        f->pfnWriteVideo = cb.writeVideo;
        f->pfnClose = cb.close;
    }
    const VexaChar name[] = {'f', 'a', 'k', 'e', 0};
    UninitPlugins();
    RegisterEncoders(enc, name);
    RegisterFileFormats(fmt, name);
    BuildCatalogues();
}

}  // namespace vexa_test

#endif
