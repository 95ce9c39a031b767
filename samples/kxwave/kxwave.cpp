// kxwave: RIFF/WAVE files of 16-bit PCM, "WAVE". Takes "PCMS" direct and has
// no video. More than two channels are described with WAVE_FORMAT_EXTENSIBLE
// and the standard speaker mask. The header is written at create and its
// sizes are refreshed after every second of audio and at close, so a file
// whose writer was killed holds all but (at most) its last second. A write
// that would take the file past what RIFF's 32-bit size fields can describe
// fails (0) and writes nothing, so the file stays valid.
#include "KxSample.h"

#include <new>

namespace {

// RIFF size (file size - 8) must fit in 32 bits, the data pad byte included.
constexpr uint64_t kRiffFileLimit = 0xFFFFFFFFull + 8 - 1;

struct WaveFile {
    kx::OutFile file;
    uint64_t nHeaderSize = 0;  // 44, or 68 with WAVE_FORMAT_EXTENSIBLE
    uint64_t nDataBytes = 0;
    uint64_t nRefreshedBytes = 0;  // data bytes the header last described
    uint64_t nLimit = 0;
    int32_t nRate = 0;
    int32_t nChannels = 0;
};

bool WriteHeader(WaveFile& w) {
    kx::Bytes b;
    const uint64_t data = w.nDataBytes;
    const uint32_t fmt = kx::PcmFormatSize(w.nChannels, false);
    b.Tag("RIFF");
    b.U32(static_cast<uint32_t>(w.nHeaderSize - 8 + data + (data & 1)));
    b.Tag("WAVE");
    b.Tag("fmt ");
    b.U32(fmt);
    kx::PcmFormat(b, w.nChannels, w.nRate, false);
    b.Tag("data");
    b.U32(static_cast<uint32_t>(data));
    w.nRefreshedBytes = data;
    return w.file.WriteAt(0, b.Data(), b.Size());
}

VexaHandle VEXA_CALL WaveCreate(const VexaChar* pszPath, EncParam* pEncParam) {
    if (!pszPath || !pEncParam) return 0;
    if (pEncParam->bNoAudio) {
        VexaPluginLog("kxwave", "a WAVE file holds audio only, and this file's audio is off");
        return 0;
    }
    const AudioParam& a = pEncParam->audio;
    if (a.nBitsPerSample != 16 || a.nSampleRate <= 0 || a.nChannels < 1 || a.nChannels > 8) {
        VexaPluginLog("kxwave", "WAVE: cannot store audio of %d Hz, %d channels, %d bits", a.nSampleRate,
                      a.nChannels, a.nBitsPerSample);
        return 0;
    }
    WaveFile* w = new (std::nothrow) WaveFile;
    if (!w) return 0;
    w->nRate = a.nSampleRate;
    w->nChannels = a.nChannels;
    w->nHeaderSize = 12 + 8 + kx::PcmFormatSize(a.nChannels, false) + 8;
    w->nLimit = kx::RiffLimit(kRiffFileLimit);
    if (!w->file.Create(pszPath)) {
        VexaPluginLog("kxwave", "cannot create %s: %s", kx::Utf16ToUtf8(pszPath).c_str(), w->file.ErrorText().c_str());
        delete w;
        return 0;
    }
    const uint8_t zero[68] = {};
    if (!w->file.Append(zero, static_cast<size_t>(w->nHeaderSize)) || !WriteHeader(*w)) {
        VexaPluginLog("kxwave", "cannot write the header of %s: %s", kx::Utf16ToUtf8(pszPath).c_str(),
                      w->file.ErrorText().c_str());
        w->file.Discard();
        delete w;
        return 0;
    }
    return reinterpret_cast<VexaHandle>(w);
}

int32_t VEXA_CALL WaveWriteAudio(VexaHandle h, const void* pData, int32_t nSize, uint32_t) {
    WaveFile* w = reinterpret_cast<WaveFile*>(h);
    if (!w || !pData || nSize <= 0) return 0;
    const uint64_t data = w->nDataBytes + static_cast<uint64_t>(nSize);
    if (w->nHeaderSize + data + (data & 1) > w->nLimit) {
        VexaPluginLog("kxwave", "the file would pass its size limit of %llu bytes: audio refused",
                      static_cast<unsigned long long>(w->nLimit));
        return 0;
    }
    if (!w->file.Append(pData, static_cast<size_t>(nSize))) {
        VexaPluginLog("kxwave", "cannot write %d bytes of audio: %s", nSize, w->file.ErrorText().c_str());
        return 0;
    }
    w->nDataBytes = data;
    // A second of audio since the sizes were last written: write them again.
    // The data chunk may then end in an odd byte without its pad byte, which
    // readers take as a cut file; the close sets it right.
    const uint64_t second = static_cast<uint64_t>(w->nRate) * static_cast<uint64_t>(w->nChannels) * 2u;
    if (data - w->nRefreshedBytes >= second) WriteHeader(*w);
    return 1;
}

int32_t VEXA_CALL WaveWriteVideo(VexaHandle, const void*, int32_t, uint32_t) { return 0; }

int32_t VEXA_CALL WaveClose(VexaHandle h, VexaParam, VexaParam) {
    WaveFile* w = reinterpret_cast<WaveFile*>(h);
    if (!w) return 0;
    if (w->nDataBytes & 1) {
        const uint8_t pad = 0;
        if (!w->file.Append(&pad, 1)) {
            // No room for the pad byte: drop the odd last byte instead.
            w->nDataBytes -= 1;
            w->file.Truncate(w->nHeaderSize + w->nDataBytes);
        }
    }
    bool ok = WriteHeader(*w);
    ok = w->file.Close() && ok;
    delete w;
    return ok ? 1 : 0;
}

const CodecMapEntry g_AudioCodecs[] = {{kx::kFourCCPcm, 1}, {0, 0}};

struct Table {
    FileFormatDesc d[2];
    Table() {
        std::memset(d, 0, sizeof d);
        d[0].dwFourCC = kx::kFourCCWave;
        kx::SetText(d[0].szShortName, 10, "wav");
        kx::SetText(d[0].szName, 64, "WAVE audio");
        kx::SetText(d[0].szDescription, 128, "RIFF/WAVE file with 16-bit PCM audio (up to 4 GiB)");
        d[0].pAudioCodecs = g_AudioCodecs;
        d[0].pVideoCodecs = nullptr;
        d[0].pfnCreate = WaveCreate;
        d[0].pfnWriteAudio = WaveWriteAudio;
        d[0].pfnWriteVideo = WaveWriteVideo;
        d[0].pfnClose = WaveClose;
    }
};

const Table g_Table;

}  // namespace

extern "C" VEXA_PLUGIN_EXPORT const FileFormatDesc* GetFileFormats(void) { return g_Table.d; }
