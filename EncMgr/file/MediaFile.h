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
#include <memory>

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
    // Boundary the canvas image starts on.
    static constexpr int32_t kCanvasImageAlign = 64;
    // Largest picture side the geometry handles without overflowing 32 bits.
    static constexpr int32_t kMaxPictureSide = 16384;
    // Sample rates the converter takes, host's and target's alike, in Hz.
    static constexpr int32_t kMinSampleRate = 1000;
    static constexpr int32_t kMaxSampleRate = 768000;
    // Most writes one host frame may cause: the target frame rate may be at
    // most this many times the source's.
    static constexpr double kMaxFrameRepeat = 10000.0;

    MediaFile();
    virtual ~MediaFile();
    MediaFile(const MediaFile&) = delete;
    MediaFile& operator=(const MediaFile&) = delete;

    // Copies the host's records, creates the plug-in instances and builds
    // the converter and canvas. 1 on success, 0 on failure (logged).
    // pszSettings: null, or the file's settings text for the plug-ins
    // (PluginMgr::Create).
    int32_t Create(const VexaChar* pszPath, const EncParam* pEncParam, const VidInfo* pVidInfo,
                   const AudInfo* pAudInfo, const char* pszSettings = nullptr);
    // Interleaved 16-bit PCM in the host's format. A buffer whose converted
    // output fits the audio buffer goes on in one write; a larger one is fed
    // to the converter in pieces of whole input frames whose output fits,
    // each handed on as it is made (0 when any of them failed).
    int32_t WriteAudio(const void* pData, int32_t nBytes);
    // One planar 4:2:0 frame at the host's size. 0 for a dropped frame, for
    // a frame that any of its repetitions failed to write, and, when frames
    // are scaled, for a size above 0 that is shorter than the host's picture
    // (0 means not given; the frame is then trusted).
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
    int32_t GetResamplerCapacity() const { return m_pResampler ? m_pResampler->GetCapacity() : 0; }

private:
    // Does a feed of nSamples make output that fits the audio buffer, with
    // an estimate the converter's store holds without growing?
    bool PieceFits(int32_t nSamples) const;

    PluginMgr m_PluginMgr;
    std::unique_ptr<AudioResampler> m_pResampler;
    std::unique_ptr<int16_t[]> m_pAudioBuf;
    // The canvas block (header, image, one spare row) lies inside its
    // allocation so that the image starts on a 64-byte boundary: the
    // scaler's rows then start aligned whenever the width is a multiple of
    // the vector width (the heaps give 8 or 16 bytes, and the header is 40).
    std::unique_ptr<uint8_t[]> m_pCanvasMem;
    uint8_t* m_pCanvas;
    PlaneScalerCachePtr m_pScalerCache;  // with the canvas; may be null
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
    // A short frame was logged for this file.
    bool m_bShortFrameLogged;
};

#endif
