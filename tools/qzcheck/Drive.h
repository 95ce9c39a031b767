// Drive.h - driving encoders and file formats the way the manager does:
// generated material (YV12 pictures, PCM tones), the parameter cases, the
// check of revised values against what the manager accepts, one encoder
// instance with guarded buffers, and one output file in the manager's call
// order (FileSession).
//
// Ranges accepted after a revision (what the manager can go on with):
//   picture sides 1 ... 16384, frame rate positive and finite,
//   sample rate 1000 ... 768000 Hz, 1 or 2 channels, 16 bits per sample.
#ifndef QZCHECK_DRIVE_H
#define QZCHECK_DRIVE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Checks.h"
#include "Memory.h"
#include "VexaPlugin.h"

namespace qz {

constexpr int32_t kMaxSide = 16384;
constexpr int32_t kMinRate = 1000, kMaxRate = 768000;
// The manager converts equal channel counts from 1 to 8 and mixes 3 to 8
// channels down to 1 or 2.
constexpr int32_t kMaxChannels = 8;

int64_t Yv12Bytes(int32_t w, int32_t h);
// A moving test picture: Y, then V, then U.
std::vector<uint8_t> Picture(int32_t w, int32_t h, int frame);
// A 440 Hz tone (each further channel an octave up), interleaved.
std::vector<int16_t> Tone(int32_t rate, int32_t channels, int64_t start, int32_t frames);

EncParam BaseParams();
// An empty text when the values left behind are acceptable; else what is wrong.
// "before" is what the revise callback was given: a value it left unchanged
// is the manager's to refuse and not counted against the plug-in.
// With strict set (strictness 8 and up), an out-of-range value accepted
// unchanged is named in *warn.
std::string CheckVideoRevision(const EncParam& before, const EncParam& after, std::string* warn = nullptr);
std::string CheckAudioRevision(const AudioParam& before, const AudioParam& after, std::string* warn = nullptr);
void SetStrictRevision(bool strict);

// One encoder instance, each callback through Call(), with the manager's
// output buffer followed by a guard page and every input in read-only pages.
class EncoderInstance {
public:
    explicit EncoderInstance(const EncoderDesc& d) : m_Desc(d) {}
    ~EncoderInstance();
    bool IsVideo() const { return m_Desc.nType == VEXA_ENCODER_VIDEO; }
    // The revise slot of the encoder's kind; true when it accepts (or is absent).
    // Reports a failure for values outside the accepted ranges.
    bool Revise(EncParam& p, const std::string& what);
    // pfnCreate with the record's code for this kind; false for 0.
    bool Create(EncParam& p);
    // pfnEncode of one buffer (copied into read-only pages); checks the count:
    // never above the capacity, and below 0 (the encoder's error result) only
    // where mayRefuse says that the case is one an encoder may refuse (a
    // small capacity, an empty or oversized buffer).
    // capacity 0: the manager's (1 MiB video, 256 KiB audio).
    int32_t Encode(const void* data, int32_t size, int32_t capacity = 0, bool mayRefuse = false);
    const uint8_t* Output() const { return m_pOut ? m_pOut->Data() : nullptr; }
    uint32_t LastFlags() const { return m_nFlags; }
    // The extra callback of this kind, if any, with values set to 0 first.
    void GetExtra(VexaParam extra[4]);
    void Destroy();
    VexaHandle Handle() const { return m_hInst; }
    const EncoderDesc& Desc() const { return m_Desc; }

private:
    EncoderDesc m_Desc;
    VexaHandle m_hInst = 0;
    std::unique_ptr<GuardedBlock> m_pOut;
    uint32_t m_nFlags = 0;
};

// Which codec a file's stream uses and whether the format takes it direct.
struct StreamChoice {
    bool on = false;
    VexaFourCC codec = 0;
    bool direct = false;
    bool haveEncoder = false;
    EncoderDesc enc{};
    std::string encModule;
};
// The first entry of the list that can be fed: an encoder of the right kind
// at hand, or a direct YV12 / PCMS entry (fed raw, no encoder needed).
StreamChoice ChooseStream(Context& ctx, const CodecList& list, bool video);

// One output file, created, written and closed in the manager's call order.
class FileSession {
public:
    explicit FileSession(const FormatEntry& f) : m_Fmt(f) {}
    ~FileSession();
    // Revises and creates the encoders, then the file; false when the file
    // was not created (encoder instances already made are destroyed).
    bool Create(const std::string& path, EncParam& p, const StreamChoice& v, const StreamChoice& a);
    // One picture / piece of PCM; the format's result.
    int32_t WriteVideo(const void* data, int32_t size);
    int32_t WriteAudio(const void* data, int32_t size);
    void Close(VexaParam p1, VexaParam p2);
    bool Open() const { return m_hFile != 0; }
    const EncParam& Params() const { return m_Param; }
    bool VideoOn() const { return m_bVideo; }
    bool AudioOn() const { return m_bAudio; }

private:
    FormatEntry m_Fmt;
    EncParam m_Param{};
    VexaHandle m_hFile = 0;
    std::unique_ptr<EncoderInstance> m_pVideo, m_pAudio;
    bool m_bVideoDirect = false, m_bAudioDirect = false, m_bVideo = false, m_bAudio = false;
};

// Writes a whole clip: frames pictures at the record's size and rate with
// the tone interleaved by time in pieces of pieceFrames sample frames (when
// there is no video, frames pieces of audio). Counts what was written;
// reports a write that returned 0. pieceFrames 0: random piece sizes from rng.
struct ClipCounts {
    int64_t videoFrames = 0, audioFrames = 0;
    bool ok = true;
};
ClipCounts WriteClip(FileSession& s, int frames, int32_t pieceFrames, uint32_t* rng = nullptr);

// The file as ffprobe reads it (with --probe); reports what does not match.
void ProbeFile(const Options& opt, const std::string& path, const EncParam& p, const ClipCounts& c);

}  // namespace qz

#endif
