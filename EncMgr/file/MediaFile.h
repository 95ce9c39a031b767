// One output media file, from its creation to its close.
//
// The file owns its plug-in manager (the file-format and encoder instances)
// and adapts the host's material to what the file is to hold: audio through
// a sample-rate and channel converter, video by dropping or repeating frames
// to meet the target frame rate and, when size or display aspect differ, by
// scaling each frame into a letterboxed black canvas of the target size.
// Everything the conversions need is decided once, in Create.
#ifndef VEXA_MEDIA_FILE_H
#define VEXA_MEDIA_FILE_H

#include <cstdint>

#include "EncMgr/convert/AudioResampler.h"
#include "EncMgr/convert/PlaneScaler.h"
#include "EncMgr/plugins/PluginMgr.h"
#include "VexaTypes.h"

// 1 when a - b >= tolerance, -1 when a - b <= -tolerance, else 0 (also when
// the difference is not a number).
int32_t CompareWithTolerance(double a, double b, double tolerance);

class MediaFile {
public:
    // Size of the converted-audio buffer, in 16-bit samples.
    static constexpr int32_t kAudioBufSamples = 262144;
    // Size of the canvas block's bitmap header.
    static constexpr int32_t kCanvasHeaderSize = 40;
    // Largest picture side the geometry handles without overflowing 32 bits.
    static constexpr int32_t kMaxPictureSide = 16384;

    MediaFile();
    virtual ~MediaFile();
    MediaFile(const MediaFile&) = delete;
    MediaFile& operator=(const MediaFile&) = delete;

    // Copies the host's records, creates the plug-in instances and builds
    // the converter and canvas. 1 on success, 0 on failure (logged).
    int32_t Create(const VexaChar* pszPath, const EncParam* pEncParam, const VidInfo* pVidInfo,
                   const AudInfo* pAudInfo);
    // Interleaved 16-bit PCM in the host's format.
    int32_t WriteAudio(const void* pData, int32_t nBytes);
    // One planar 4:2:0 frame at the host's size. 0 for a dropped frame.
    int32_t WriteVideo(const void* pFrame, int32_t nSize);
    // Closes the plug-in instances (a and b reach the file format's close
    // callback) and releases the converter, buffers and canvas.
    void Close(VexaParam dwParam1, VexaParam dwParam2);

    // For inspection.
    const EncParam& GetEncParam() const { return m_EncParam; }
    int32_t GetFramesIn() const { return m_nFramesIn; }
    int32_t GetFramesOut() const { return m_nFramesOut; }
    bool HasCanvas() const { return m_pCanvas != nullptr; }
    bool HasResampler() const { return m_pResampler != nullptr; }

private:
    PluginMgr m_PluginMgr;
    AudioResampler* m_pResampler;
    int16_t* m_pAudioBuf;
    uint8_t* m_pCanvas;
    EncParam m_EncParam;
    VidInfo m_VidInfo;
    PlaneDesc m_SrcLuma;
    PlaneDesc m_DstLuma;
    PlaneDesc m_SrcChroma;
    PlaneDesc m_DstChroma;
    int32_t m_nFramesIn;
    int32_t m_nFramesOut;
    // The canvas holds a picture inside the letterbox rectangle (and black
    // everywhere else, which only the scaler could change).
    bool m_bCanvasHasPicture;
};

#endif
