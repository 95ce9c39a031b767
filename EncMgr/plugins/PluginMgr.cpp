// The per-file plug-in manager.
#include "EncMgr/plugins/PluginMgr.h"

#include <string>

#include "EncMgr/plugins/FileSettings.h"
#include "EncMgr/plugins/FourCC.h"
#include "EncMgr/plugins/PluginRegistry.h"
#include "Vexa_Log.h"

namespace {

// One output buffer per file and stream, handed to pfnEncode with its size.
constexpr int32_t kVideoOutBufSize = VEXA_VIDEO_OUTBUF_SIZE;
constexpr int32_t kAudioOutBufSize = VEXA_AUDIO_OUTBUF_SIZE;

// An encoder's result is a byte count in its output buffer. A count the
// buffer cannot hold would hand the format bytes that lie outside it: it is
// refused, with one line a file and stream (bLogged), naming pszWrite.
bool CountFits(int32_t n, int32_t nCapacity, const EncoderDesc* pDesc, const VexaChar* pszWrite, bool& bLogged) {
    if (n >= 0 && n <= nCapacity) return true;
    if (!bLogged) {
        LogPrintf(VEXA_TEXT("PluginMgr::%ls encoder[%ls] returned %d bytes for a %d-byte buffer."), pszWrite,
                  FourCCText(pDesc->dwFourCC).c_str(), n, nCapacity);
        bLogged = true;
    }
    return false;
}

void DestroyEncoder(const EncoderDesc* pDesc, VexaHandle hEncoder) {
    if (pDesc && hEncoder != 0 && pDesc->pfnDestroy) pDesc->pfnDestroy(hEncoder);
}

// What a Create that does not reach its end undoes: the encoder instances it
// made, the video instance first, then, through Close(0, 0), the output
// buffers allocated so far. It runs on every failure return and also when an
// output buffer cannot be allocated, so that no instance is left behind.
class CreateUndo {
public:
    explicit CreateUndo(PluginMgr& mgr) : m_mgr(mgr) {}
    ~CreateUndo() {
        if (!m_bArmed) return;
        DestroyEncoder(m_pVideoDesc, m_hVideo);
        DestroyEncoder(m_pAudioDesc, m_hAudio);
        m_mgr.Close(0, 0);
    }
    CreateUndo(const CreateUndo&) = delete;
    CreateUndo& operator=(const CreateUndo&) = delete;

    void SetVideo(const EncoderDesc* pDesc, VexaHandle h) {
        m_pVideoDesc = pDesc;
        m_hVideo = h;
    }
    void SetAudio(const EncoderDesc* pDesc, VexaHandle h) {
        m_pAudioDesc = pDesc;
        m_hAudio = h;
    }
    void Dismiss() { m_bArmed = false; }

private:
    PluginMgr& m_mgr;
    bool m_bArmed = true;
    const EncoderDesc* m_pVideoDesc = nullptr;
    const EncoderDesc* m_pAudioDesc = nullptr;
    VexaHandle m_hVideo = 0;
    VexaHandle m_hAudio = 0;
};

// One target's settings while its plug-in holds them: handed over by Begin,
// cleared (a null text) by End or, on a failure return, by the destructor.
class PendingSettings {
public:
    PendingSettings(int32_t nTarget, const std::string& text, const std::string& firstLine)
        : m_nTarget(nTarget), m_text(text), m_firstLine(firstLine) {}
    ~PendingSettings() { End(); }
    PendingSettings(const PendingSettings&) = delete;
    PendingSettings& operator=(const PendingSettings&) = delete;

    // Hands the text to pfnPrepare for dwFourCC; true when there is nothing
    // to hand or the plug-in took it. pszWho names the target in the log
    // line ("video encoder", ...).
    bool Begin(VexaPrepareSettingsFn pfnPrepare, VexaFourCC dwFourCC, const VexaChar* pszWho) {
        if (m_text.empty()) return true;
        if (!pfnPrepare) {
            std::basic_string<VexaChar> reason = VEXA_TEXT("is not taken: the ");
            reason += pszWho;
            reason += VEXA_TEXT("[");
            reason += FourCCText(dwFourCC).c_str();
            reason += VEXA_TEXT("] takes no settings");
            LogSettingLine(m_firstLine, reason.c_str());
            return false;
        }
        m_pfnPrepare = pfnPrepare;
        m_dwFourCC = dwFourCC;
        if (pfnPrepare(m_nTarget, dwFourCC, m_text.c_str()) != 0) return true;
        // The plug-in has named the key and the value; this line says whose
        // settings failed the file.
        LogPrintf(VEXA_TEXT("PluginMgr::Create the %ls[%ls] refused its settings."), pszWho,
                  FourCCText(dwFourCC).c_str());
        return false;
    }
    void End() {
        if (!m_pfnPrepare) return;
        VexaPrepareSettingsFn pfn = m_pfnPrepare;
        m_pfnPrepare = nullptr;
        pfn(m_nTarget, m_dwFourCC, nullptr);
    }

private:
    int32_t m_nTarget;
    const std::string& m_text;
    const std::string& m_firstLine;
    VexaPrepareSettingsFn m_pfnPrepare = nullptr;
    VexaFourCC m_dwFourCC = 0;
};

}  // namespace

int32_t IsDirectCodec(const CodecMapEntry* pCodecs, VexaFourCC dwFourCC) {
    if (!pCodecs) return 0;
    for (const CodecMapEntry* p = pCodecs; p->dwFourCC != 0; ++p)
        if (p->dwFourCC == dwFourCC) return p->bDirect;
    return 0;
}

PluginMgr::PluginMgr()
    : m_hFormat(0),
      m_hVideoEncoder(0),
      m_hAudioEncoder(0),
      m_pFormatDesc(nullptr),
      m_pVideoEncoderDesc(nullptr),
      m_pAudioEncoderDesc(nullptr),
      m_pAudioOutBuf(nullptr),
      m_pVideoOutBuf(nullptr),
      m_bAudioDirect(0),
      m_bVideoDirect(0),
      m_bAudioOpen(false),
      m_bVideoOpen(false),
      m_bAudioCountLogged(false),
      m_bVideoCountLogged(false) {}

PluginMgr::~PluginMgr() { Close(0, 0); }

// Every field of the record is read where it is used: a revise or create
// callback may change any of them, and the later steps see the new values.
int32_t PluginMgr::Create(const VexaChar* pszPath, EncParam* pEncParam, const char* pszSettings) {
    if (!pszPath || !pEncParam || pEncParam->dwFileFourCC == 0) return 0;

    LogPrintf(VEXA_TEXT("PluginMgr::Create File[%ls]\r\n\t\tFile FourCC[%ls] Video FourCC[%ls] Audio FourCC[%ls]."),
              pszPath, FourCCText(pEncParam->dwFileFourCC).c_str(),
              FourCCText(pEncParam->video.dwFourCC).c_str(), FourCCText(pEncParam->audio.dwFourCC).c_str());

    // Empty for a file without settings: then none of the steps below that
    // concern settings calls or logs anything.
    FileSettings settings;
    if (!settings.Parse(pszSettings)) return 0;

    const FileFormatDesc* pFormat = FindFileFormat(pEncParam->dwFileFourCC);
    if (!pFormat) {
        LogPrintf(VEXA_TEXT("Have not found the [%ls] FileFormat Plugin."),
                  FourCCText(pEncParam->dwFileFourCC).c_str());
        return 0;
    }
    // A format without a codec list for a stream never gets that stream.
    if (!pFormat->pAudioCodecs) {
        LogPrintf(VEXA_TEXT("No audio encoder for file format[%ls]"), FourCCText(pFormat->dwFourCC).c_str());
        pEncParam->bNoAudio = 1;
    }
    if (!pFormat->pVideoCodecs) {
        LogPrintf(VEXA_TEXT("No video encoder for file format[%ls]"), FourCCText(pFormat->dwFourCC).c_str());
        pEncParam->bNoVideo = 1;
    }
    m_bVideoDirect = 0;
    m_bAudioDirect = 0;

    // From here on every return before the end is a failure and undoes what
    // this call made.
    CreateUndo undo(*this);
    const EncoderDesc* pVideoEncoder = nullptr;
    const EncoderDesc* pAudioEncoder = nullptr;
    VexaHandle hVideoEncoder = 0;
    VexaHandle hAudioEncoder = 0;

    if (pEncParam->bNoVideo != 0 && !settings.video.empty()) {
        LogSettingLine(settings.firstVideo, VEXA_TEXT("is for a file without video"));
        return 0;
    }
    if (pEncParam->bNoAudio != 0 && !settings.audio.empty()) {
        LogSettingLine(settings.firstAudio, VEXA_TEXT("is for a file without audio"));
        return 0;
    }

    if (pEncParam->bNoVideo == 0) {
        const EncoderDesc* pEnc = FindEncoder(pEncParam->video.dwFourCC);
        if (!pEnc) {
            LogPrintf(VEXA_TEXT("Have not found the [%ls] Video Encoder Plugin."),
                      FourCCText(pEncParam->video.dwFourCC).c_str());
            return 0;
        }
        if (pEnc->nType != VEXA_ENCODER_VIDEO) {
            LogPrintf(VEXA_TEXT("The encoder[%ls] is not for VIDEO type."), FourCCText(pEnc->dwFourCC).c_str());
            return 0;
        }
        PendingSettings pending(VEXA_SETTINGS_VIDEO, settings.video, settings.firstVideo);
        if (!pending.Begin(FindEncoderPrepare(pEnc), pEnc->dwFourCC, VEXA_TEXT("video encoder"))) return 0;
        if (pEnc->pfnReviseVideoParams && pEnc->pfnReviseVideoParams(pEncParam) == 0) {
            LogPrintf(VEXA_TEXT("Can't revise these video params[%dx%d, %dbps]."), pEncParam->video.nWidth,
                      pEncParam->video.nHeight, pEncParam->video.nBitrate);
            return 0;
        }
        // The revision may have changed the code: the list and the instance
        // use the code as it stands now, the encoder stays the one found.
        m_bVideoDirect = IsDirectCodec(pFormat->pVideoCodecs, pEncParam->video.dwFourCC);
        if (m_bVideoDirect == 0) {
            hVideoEncoder = pEnc->pfnCreate ? pEnc->pfnCreate(pEncParam->video.dwFourCC, pEncParam) : 0;
            undo.SetVideo(pEnc, hVideoEncoder);
            pending.End();
            // A stream the host gave settings for is not dropped quietly: a
            // file without it is not the file asked for.
            if (hVideoEncoder == 0 && !settings.video.empty()) {
                LogPrintf(VEXA_TEXT("PluginMgr::Create the video encoder[%ls] made no instance with its settings."),
                          FourCCText(pEnc->dwFourCC).c_str());
                return 0;
            }
            if (hVideoEncoder == 0) {
                pEncParam->bNoVideo = 1;
                LogMessage(VEXA_TEXT("Create video encoder failure, make video disabled."));
            }
            m_pVideoOutBuf.reset(new uint8_t[kVideoOutBufSize]);
        }
        pVideoEncoder = pEnc;
    }

    if (pEncParam->bNoAudio == 0) {
        const EncoderDesc* pEnc = FindEncoder(pEncParam->audio.dwFourCC);
        if (!pEnc) {
            LogPrintf(VEXA_TEXT("Have not found the [%ls] Audio Encoder Plugin."),
                      FourCCText(pEncParam->audio.dwFourCC).c_str());
            return 0;
        }
        if (pEnc->nType != VEXA_ENCODER_AUDIO) {
            LogPrintf(VEXA_TEXT("The encoder[%ls] is not for AUDIO type."), FourCCText(pEnc->dwFourCC).c_str());
            return 0;
        }
        PendingSettings pending(VEXA_SETTINGS_AUDIO, settings.audio, settings.firstAudio);
        if (!pending.Begin(FindEncoderPrepare(pEnc), pEnc->dwFourCC, VEXA_TEXT("audio encoder"))) return 0;
        if (pEnc->pfnReviseAudioParams && pEnc->pfnReviseAudioParams(&pEncParam->audio) == 0) {
            LogPrintf(VEXA_TEXT("Can't revise these audio params[%dHz, %dChannels, %dbps, %dbits]."),
                      pEncParam->audio.nSampleRate, pEncParam->audio.nChannels, pEncParam->audio.nBitrate,
                      pEncParam->audio.nBitsPerSample);
            return 0;
        }
        m_bAudioDirect = IsDirectCodec(pFormat->pAudioCodecs, pEncParam->audio.dwFourCC);
        if (m_bAudioDirect == 0) {
            hAudioEncoder = pEnc->pfnCreate ? pEnc->pfnCreate(pEncParam->audio.dwFourCC, pEncParam) : 0;
            undo.SetAudio(pEnc, hAudioEncoder);
            pending.End();
            if (hAudioEncoder == 0 && !settings.audio.empty()) {
                LogPrintf(VEXA_TEXT("PluginMgr::Create the audio encoder[%ls] made no instance with its settings."),
                          FourCCText(pEnc->dwFourCC).c_str());
                return 0;
            }
            if (hAudioEncoder == 0) {
                pEncParam->bNoAudio = 1;
                LogMessage(VEXA_TEXT("Create audio encoder failure, make audio disabled."));
            }
            m_pAudioOutBuf.reset(new uint8_t[kAudioOutBufSize]);
        }
        pAudioEncoder = pEnc;
    }

    // A stream's tags for a stream the file does not have (any more) refuse
    // the file as a stream's encoder settings do.
    const struct {
        const char* pszPrefix;
        int32_t bNoStream;
        const VexaChar* pszReason;
    } streams[] = {{"video.", pEncParam->bNoVideo, VEXA_TEXT("is for a file without video")},
                   {"audio.", pEncParam->bNoAudio, VEXA_TEXT("is for a file without audio")}};
    for (const auto& stream : streams) {
        if (stream.bNoStream == 0) continue;
        const std::string line = settings.FormatLineFor(stream.pszPrefix);
        if (!line.empty()) {
            LogSettingLine(line, stream.pszReason);
            return 0;
        }
    }
    PendingSettings pendingFormat(VEXA_SETTINGS_FORMAT, settings.format, settings.firstFormat);
    if (!pendingFormat.Begin(FindFileFormatPrepare(pFormat), pFormat->dwFourCC, VEXA_TEXT("file format"))) return 0;
    VexaHandle hFormat = pFormat->pfnCreate ? pFormat->pfnCreate(pszPath, pEncParam) : 0;
    pendingFormat.End();
    if (hFormat == 0) {
        LogPrintf(VEXA_TEXT("Fail to create the file [%ls]."), pszPath);
        return 0;
    }

    undo.Dismiss();
    m_hFormat = hFormat;
    m_hVideoEncoder = hVideoEncoder;
    m_hAudioEncoder = hAudioEncoder;
    m_pFormatDesc = pFormat;
    m_pVideoEncoderDesc = pVideoEncoder;
    m_pAudioEncoderDesc = pAudioEncoder;
    // The flags as the format saw them decide: a stream that an encoder's or
    // the format's create switched off after it was set up gets no writes.
    m_bVideoOpen = pVideoEncoder != nullptr && pEncParam->bNoVideo == 0;
    m_bAudioOpen = pAudioEncoder != nullptr && pEncParam->bNoAudio == 0;
    m_bVideoCountLogged = false;
    m_bAudioCountLogged = false;
    return 1;
}

// Writes hand the caller's data and the encoder's output on by pointer: they
// allocate and copy nothing.
int32_t PluginMgr::WriteAudio(const void* pData, int32_t nSize) {
    if (!pData || nSize == 0 || !m_bAudioOpen) return 0;
    if (m_bAudioDirect != 0)
        return m_pFormatDesc->pfnWriteAudio ? m_pFormatDesc->pfnWriteAudio(m_hFormat, pData, nSize, 0) : 0;
    if (!m_pAudioOutBuf || m_hAudioEncoder == 0) return 0;
    if (!m_pAudioEncoderDesc->pfnEncode) return 0;
    uint32_t nFlags = 0;
    int32_t n = m_pAudioEncoderDesc->pfnEncode(m_hAudioEncoder, pData, nSize, m_pAudioOutBuf.get(), kAudioOutBufSize,
                                               nullptr, &nFlags);
    // A refused count leaves the flags unread.
    if (!CountFits(n, kAudioOutBufSize, m_pAudioEncoderDesc, VEXA_TEXT("WriteAudio"), m_bAudioCountLogged)) return 0;
    if (!m_pFormatDesc->pfnWriteAudio) return 0;
    return m_pFormatDesc->pfnWriteAudio(m_hFormat, m_pAudioOutBuf.get(), n, nFlags);
}

int32_t PluginMgr::WriteVideo(const void* pData, int32_t nSize) {
    if (!pData || !m_bVideoOpen) return 0;
    if (m_bVideoDirect != 0)
        return m_pFormatDesc->pfnWriteVideo ? m_pFormatDesc->pfnWriteVideo(m_hFormat, pData, nSize, 0) : 0;
    if (m_hVideoEncoder == 0 || !m_pVideoOutBuf) return 0;
    if (!m_pVideoEncoderDesc->pfnEncode) return 0;
    uint32_t nFlags = 0;
    int32_t n = m_pVideoEncoderDesc->pfnEncode(m_hVideoEncoder, pData, nSize, m_pVideoOutBuf.get(), kVideoOutBufSize,
                                               &nFlags, nullptr);
    if (!CountFits(n, kVideoOutBufSize, m_pVideoEncoderDesc, VEXA_TEXT("WriteVideo"), m_bVideoCountLogged)) return 0;
    if (!m_pFormatDesc->pfnWriteVideo) return 0;
    return m_pFormatDesc->pfnWriteVideo(m_hFormat, m_pVideoOutBuf.get(), n, nFlags);
}

// The audio extra values reach the format before the video ones; the
// encoders are destroyed only after the format's close, so whatever an extra
// value refers to stays valid while the file is finished.
void PluginMgr::Close(VexaParam dwParam1, VexaParam dwParam2) {
    if (m_hFormat != 0) {
        if (m_hAudioEncoder != 0 && m_pAudioEncoderDesc->pfnGetAudioExtra) {
            VexaParam dwExtra1 = 0, dwExtra2 = 0;
            m_pAudioEncoderDesc->pfnGetAudioExtra(m_hAudioEncoder, &dwExtra1, &dwExtra2);
            if (m_pFormatDesc->pfnSetAudioExtra) m_pFormatDesc->pfnSetAudioExtra(m_hFormat, dwExtra1, dwExtra2);
        }
        if (m_hVideoEncoder != 0 && m_pVideoEncoderDesc->pfnGetVideoExtra) {
            VexaParam dwExtra1 = 0, dwExtra2 = 0, dwExtra3 = 0, dwExtra4 = 0;
            m_pVideoEncoderDesc->pfnGetVideoExtra(m_hVideoEncoder, &dwExtra1, &dwExtra2, &dwExtra3, &dwExtra4);
            if (m_pFormatDesc->pfnSetVideoExtra)
                m_pFormatDesc->pfnSetVideoExtra(m_hFormat, dwExtra1, dwExtra2, dwExtra3, dwExtra4);
        }
        if (m_pFormatDesc->pfnClose) m_pFormatDesc->pfnClose(m_hFormat, dwParam1, dwParam2);
    }
    DestroyEncoder(m_pVideoEncoderDesc, m_hVideoEncoder);
    DestroyEncoder(m_pAudioEncoderDesc, m_hAudioEncoder);

    m_hFormat = 0;
    m_hVideoEncoder = 0;
    m_hAudioEncoder = 0;
    m_pFormatDesc = nullptr;
    m_pVideoEncoderDesc = nullptr;
    m_pAudioEncoderDesc = nullptr;
    m_pAudioOutBuf.reset();
    m_pVideoOutBuf.reset();
    m_bAudioDirect = 0;
    m_bVideoDirect = 0;
    m_bAudioOpen = false;
    m_bVideoOpen = false;
    m_bAudioCountLogged = false;
    m_bVideoCountLogged = false;
}
