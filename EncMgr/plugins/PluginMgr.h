// The per-file plug-in manager: ties one output file to its file-format
// plug-in and its two encoders.
//
// Create selects the file format and the encoders by FourCC in the
// registries, lets the encoders revise the file's parameters, creates the
// encoder instances (or notes that the format takes a codec's data itself)
// and has the file format create the file. WriteAudio and WriteVideo carry
// one piece of data through the stream's encoder into the file format, or
// straight into it. Close hands the encoders' extra values to the file
// format, closes the file and destroys the encoder instances.
//
// The descriptor pointers point into the registries, which do not change
// while a file is open. A slot that a broken plug-in left null is never
// called: a missing create callback counts as a create that made nothing, a
// missing encode or write callback as a write that stored nothing, and a
// missing close or destroy callback is left out.
//
// What an encoder returns is checked before the format sees it: a count
// below 0 or above the output buffer's capacity is a failed encode (the
// format's write is not called, the write returns 0), logged once per file
// and stream. The stream flags bNoVideo and bNoAudio as the record holds them
// once the file format created its file are the ones the file keeps: a
// stream switched off by then gets no writes, whatever was set up for it.
#ifndef VEXA_PLUGIN_MGR_H
#define VEXA_PLUGIN_MGR_H

#include <cstdint>
#include <memory>

#include "VexaPlugin.h"

// bDirect of the first entry of pCodecs whose dwFourCC is dwFourCC, as
// stored; 0 for a null list and for a code the list does not name before its
// terminator.
int32_t IsDirectCodec(const CodecMapEntry* pCodecs, VexaFourCC dwFourCC);

class PluginMgr {
public:
    PluginMgr();
    // Runs Close(0, 0).
    virtual ~PluginMgr();
    PluginMgr(const PluginMgr&) = delete;
    PluginMgr& operator=(const PluginMgr&) = delete;

    // Opens the file at pszPath as *pEncParam describes it; the plug-ins may
    // revise *pEncParam in place, and bNoVideo/bNoAudio tell the caller
    // afterwards which streams the file has. Returns 1 when the file is
    // open, 0 on failure (one log line says why). Called once, on a manager
    // that is not open. The record must stay at its address until Close.
    //
    // pszSettings, null or a settings text (Vexa_EncMgr.h,
    // QZCreateFileWithSettings), steers the plug-ins of this file: each
    // target's lines reach its plug-in's VexaPrepareSettings right before
    // its revise and create calls, and a null text after them. A null text,
    // or one with no line for any target, makes exactly the calls and log
    // lines of a file without settings.
    int32_t Create(const VexaChar* pszPath, EncParam* pEncParam, const char* pszSettings = nullptr);
    // One piece of audio / one video frame; the file format's result, or 0.
    int32_t WriteAudio(const void* pData, int32_t nSize);
    int32_t WriteVideo(const void* pData, int32_t nSize);
    // Hands over the extra values, closes the file with the two values and
    // destroys the encoders. Safe to repeat: a second call does nothing.
    void Close(VexaParam dwParam1, VexaParam dwParam2);

private:
    friend struct PluginMgrProbe;  // read-only view for the unit tests

    VexaHandle m_hFormat;
    VexaHandle m_hVideoEncoder;
    VexaHandle m_hAudioEncoder;
    const FileFormatDesc* m_pFormatDesc;
    const EncoderDesc* m_pVideoEncoderDesc;
    const EncoderDesc* m_pAudioEncoderDesc;
    std::unique_ptr<uint8_t[]> m_pAudioOutBuf;
    std::unique_ptr<uint8_t[]> m_pVideoOutBuf;
    int32_t m_bAudioDirect;
    int32_t m_bVideoDirect;
    // Open for writes: set up and still switched on when the format created
    // the file.
    bool m_bAudioOpen;
    bool m_bVideoOpen;
    // An impossible encoder count was logged for this file and stream.
    bool m_bAudioCountLogged;
    bool m_bVideoCountLogged;
};

#endif
