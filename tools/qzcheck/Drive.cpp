// Encoders and file formats driven in the manager's order, with checks.
#include "Drive.h"

#include <cmath>
#include <cstring>

#include "CheckedCall.h"
#include "Report.h"
#include "Text.h"
#include "platform/TextConvert.h"

namespace qz {
namespace {

// Both ends are inclusive: a side of 1 passes, 0 and negative sides do not.
bool SideOk(int32_t n) { return n >= 1 && n <= kMaxSide; }
// The finite test is needed because infinity is also greater than zero; NaN fails as well.
bool RateOk(double r) { return std::isfinite(r) && r > 0.0; }

// The caller owns the state in *s, so one seed replays the same sequence. A zero state would yield
// zero for ever under xorshift, so it is replaced by a fixed non-zero word first.
uint32_t NextRandom(uint32_t* s) {
    // xorshift32: small, and the same sequence on every platform.
    uint32_t x = *s ? *s : 0x9E3779B9u;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *s = x;
    return x;
}

}  // namespace

// Size of a picture with a full luma plane and two chroma planes at half resolution, where odd
// sides round up: 5x3 gives 15 + 2 * (3 * 2) = 27 bytes.
int64_t Yv12Bytes(int32_t w, int32_t h) {
    // Widened before the addition and the products, so large 32-bit sides do not overflow.
    const int64_t cw = (static_cast<int64_t>(w) + 1) / 2, ch = (static_cast<int64_t>(h) + 1) / 2;
    return static_cast<int64_t>(w) * h + 2 * cw * ch;
}

// A deterministic moving test picture: luma runs diagonally within 16...235 and shifts by three
// steps a frame, the first chroma plane varies only across and the second only down, both within
// 96...159. Swapped chroma planes therefore look different. For x 100, y 119, frame 1 the luma is
// 16 + 222 % 220 = 18.
std::vector<uint8_t> Picture(int32_t w, int32_t h, int frame) {
    std::vector<uint8_t> p(static_cast<size_t>(Yv12Bytes(w, h)));
    // One index runs through all three planes, so the order of the loops is the memory layout. The
    // chroma sides below must round as in Yv12Bytes, or k would miss the end of the buffer.
    size_t k = 0;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) p[k++] = static_cast<uint8_t>(16 + ((x + y + 3 * frame) % 220));
    const int32_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    for (int32_t y = 0; y < ch; ++y)
        for (int32_t x = 0; x < cw; ++x) p[k++] = static_cast<uint8_t>(128 + ((x * 7 + frame) % 64) - 32);
    for (int32_t y = 0; y < ch; ++y)
        for (int32_t x = 0; x < cw; ++x) p[k++] = static_cast<uint8_t>(128 + ((y * 5 + frame) % 64) - 32);
    return p;
}

// Interleaved 16-bit sines, with each channel an octave above the one before (440 Hz, 880 Hz, 1760
// Hz and so on, starting again after eight). The start argument is the absolute position in sample
// frames, so pieces made one after the other join without a jump.
std::vector<int16_t> Tone(int32_t rate, int32_t channels, int64_t start, int32_t frames) {
    std::vector<int16_t> pcm(static_cast<size_t>(frames) * static_cast<size_t>(channels));
    const double pi2 = 6.283185307179586;
    for (int32_t i = 0; i < frames; ++i)
        for (int32_t c = 0; c < channels; ++c) {
            // Time comes from the absolute position and not from a running phase, so the samples
            // do not depend on how the clip is cut into pieces.
            const double t = static_cast<double>(start + i) / rate;
            const double v = 8000.0 * std::sin(pi2 * 440.0 * static_cast<double>(1 << (c & 7)) * t);
            pcm[static_cast<size_t>(i) * channels + c] = static_cast<int16_t>(std::lround(v));
        }
    return pcm;
}

// A plain starting point for tests. Whatever is not set here stays zero, including both codec
// codes, which the revision checks report if they are still zero afterwards, and the bNoAudio and
// bNoVideo flags, so both streams start switched on.
EncParam BaseParams() {
    EncParam p;
    std::memset(&p, 0, sizeof p);
    p.video.nWidth = 160;
    p.video.nHeight = 120;
    p.video.dFrameRate = 25.0;
    p.video.nBitrate = 1000000;
    p.audio.nSampleRate = 44100;
    p.audio.nChannels = 2;
    p.audio.nBitrate = 128000;
    p.audio.nBitsPerSample = 16;
    p.dwFileFourCC = VEXA_FOURCC('A', 'V', 'I', ' ');
    return p;
}

// Gates only the warnings in EncoderInstance::Revise; failures are reported whatever its value. It
// applies to all instances in the process.
bool g_bStrictRevision = false;

void SetStrictRevision(bool strict) { g_bStrictRevision = strict; }

// Appends to a comma-separated list; a null warn means that the caller does not want the warnings.
void AddWarn(std::string* warn, const std::string& what) {
    if (warn) *warn += (warn->empty() ? "" : ", ") + what;
}

// Compares the parameters before (b) and after (a) an accepted revision and returns the faults as
// text, empty when there are none. A bad side that was merely left alone is a warning; one the
// plug-in produced is a fault. Width 0 left at 0 warns, while 160 turned into 0, or 0 turned into
// -2, fails.
std::string CheckVideoRevision(const EncParam& b, const EncParam& a, std::string* warn) {
    std::string bad;
    auto side = [&bad, warn](const char* n, int32_t before, int32_t after) {
        if (!SideOk(after) && after == before && !SideOk(before))
            AddWarn(warn, Format("%s %d unchanged", n, static_cast<int>(after)));
        if (!SideOk(after) && (after != before || SideOk(before)))
            bad += Format("%s%s %d (given %d; sides must be 1...%d)", bad.empty() ? "" : ", ", n,
                          static_cast<int>(after), static_cast<int>(before), static_cast<int>(kMaxSide));
    };
    side("nWidth", b.video.nWidth, a.video.nWidth);
    side("nHeight", b.video.nHeight, a.video.nHeight);
    // Only a good rate turned bad counts; a rate that was already unusable passes without even a
    // warning.
    if (!RateOk(a.video.dFrameRate) && RateOk(b.video.dFrameRate))
        bad += Format("%sdFrameRate %g (given %g; must be positive and finite)", bad.empty() ? "" : ", ",
                      a.video.dFrameRate, b.video.dFrameRate);
    // A zero code is a fault even when it was zero on entry.
    if (a.video.dwFourCC == 0) bad += std::string(bad.empty() ? "" : ", ") + "video.dwFourCC 0";
    return bad;
}

// The audio counterpart, with the same split between values left alone and values made bad: 24
// bits left at 24 warns, 24 or 16 bits turned into 8 fails. A negative bitrate or a zero codec
// code is a fault whatever was given.
std::string CheckAudioRevision(const AudioParam& b, const AudioParam& a, std::string* warn) {
    std::string bad;
    const bool rateIn = b.nSampleRate >= kMinRate && b.nSampleRate <= kMaxRate;
    if (!rateIn && a.nSampleRate == b.nSampleRate)
        AddWarn(warn, Format("nSampleRate %d unchanged", static_cast<int>(a.nSampleRate)));
    const bool chOut = a.nChannels >= 1 && a.nChannels <= kMaxChannels;
    if (!chOut && a.nChannels == b.nChannels)
        AddWarn(warn, Format("nChannels %d unchanged", static_cast<int>(a.nChannels)));
    if (a.nBitsPerSample != 16 && a.nBitsPerSample == b.nBitsPerSample)
        AddWarn(warn, Format("nBitsPerSample %d unchanged", static_cast<int>(a.nBitsPerSample)));
    if ((a.nSampleRate < kMinRate || a.nSampleRate > kMaxRate) && (a.nSampleRate != b.nSampleRate || rateIn))
        bad += Format("nSampleRate %d (given %d; must be %d...%d Hz)", static_cast<int>(a.nSampleRate),
                      static_cast<int>(b.nSampleRate), static_cast<int>(kMinRate), static_cast<int>(kMaxRate));
    const bool chIn = b.nChannels >= 1 && b.nChannels <= kMaxChannels;
    if (!chOut && (a.nChannels != b.nChannels || chIn))
        bad += Format("%snChannels %d (given %d; must be 1...%d)", bad.empty() ? "" : ", ",
                      static_cast<int>(a.nChannels), static_cast<int>(b.nChannels), static_cast<int>(kMaxChannels));
    if (a.nBitsPerSample != 16 && (a.nBitsPerSample != b.nBitsPerSample || b.nBitsPerSample == 16))
        bad += Format("%snBitsPerSample %d (given %d; must be 16)", bad.empty() ? "" : ", ",
                      static_cast<int>(a.nBitsPerSample), static_cast<int>(b.nBitsPerSample));
    if (a.nBitrate < 0) bad += Format("%snBitrate %d", bad.empty() ? "" : ", ", static_cast<int>(a.nBitrate));
    if (a.dwFourCC == 0) bad += std::string(bad.empty() ? "" : ", ") + "audio.dwFourCC 0";
    return bad;
}

// ---- EncoderInstance ------------------------------------------------------

EncoderInstance::~EncoderInstance() { Destroy(); }

// Returns false only when the plug-in refuses. A missing callback counts as acceptance without
// changes, and an accepted but faulty result is reported while the return stays true. The revision
// is made in p itself, so the caller goes on with the revised values.
bool EncoderInstance::Revise(EncParam& p, const std::string& what) {
    const std::string c = FourCCText(m_Desc.dwFourCC);
    if (IsVideo()) {
        if (!m_Desc.pfnReviseVideoParams) return true;
        // The callback overwrites p, so the comparison needs a copy taken first.
        const EncParam before = p;
        const int32_t ok = Call("pfnReviseVideoParams", m_Desc.pfnReviseVideoParams, &p);
        if (!ok) return false;
        std::string warn;
        const std::string bad = CheckVideoRevision(before, p, &warn);
        if (!bad.empty()) Fail("pfnReviseVideoParams of " + c + " accepted " + what + " and left " + bad);
        if (!warn.empty() && g_bStrictRevision)
            Warn("pfnReviseVideoParams of " + c + " accepted " + what + " with " + warn +
                 " (outside what the manager takes: better refused)");
        return true;
    }
    // The audio callback receives only the audio block, whereas the video callback receives the
    // whole EncParam.
    if (!m_Desc.pfnReviseAudioParams) return true;
    const AudioParam before = p.audio;
    const int32_t ok = Call("pfnReviseAudioParams", m_Desc.pfnReviseAudioParams, &p.audio);
    if (!ok) return false;
    std::string warn;
    const std::string bad = CheckAudioRevision(before, p.audio, &warn);
    if (!bad.empty()) Fail("pfnReviseAudioParams of " + c + " accepted " + what + " and left " + bad);
    if (!warn.empty() && g_bStrictRevision)
        Warn("pfnReviseAudioParams of " + c + " accepted " + what + " with " + warn +
             " (outside what the manager takes: better refused)");
    return true;
}

// The codec code passed on is read from p, so it must be filled in, and any revision done, before
// this call. A zero handle means failure.
bool EncoderInstance::Create(EncParam& p) {
    if (!m_Desc.pfnCreate) return false;
    const VexaFourCC code = IsVideo() ? p.video.dwFourCC : p.audio.dwFourCC;
    m_hInst = Call("pfnCreate", m_Desc.pfnCreate, code, &p);
    // Made once and reused by later calls. Since it is made even when the plug-in returns zero, a
    // non-zero m_hInst implies that m_pOut exists, which Encode relies on.
    if (!m_pOut)
        m_pOut.reset(new GuardedBlock(IsVideo() ? VEXA_VIDEO_OUTBUF_SIZE : VEXA_AUDIO_OUTBUF_SIZE,
                                      GuardedBlock::Kind::Output));
    return m_hInst != 0;
}

// Encodes one input and returns the plug-in's result unaltered, errors included. A capacity above
// zero and below the full size tests a short buffer; any other value means the full size. With
// mayRefuse a negative result is not reported, but a result above the capacity still is.
int32_t EncoderInstance::Encode(const void* data, int32_t size, int32_t capacity, bool mayRefuse) {
    if (!m_hInst || !m_Desc.pfnEncode) return 0;
    const int32_t full = IsVideo() ? VEXA_VIDEO_OUTBUF_SIZE : VEXA_AUDIO_OUTBUF_SIZE;
    std::unique_ptr<GuardedBlock> small;
    uint8_t* out = m_pOut->Data();
    // A block of exactly the announced size lets a write past nOutCapacity hit the guard instead
    // of landing unnoticed in the spare room of the full buffer.
    if (capacity > 0 && capacity < full) {
        small.reset(new GuardedBlock(static_cast<size_t>(capacity), GuardedBlock::Kind::Output));
        out = small->Data();
    } else {
        capacity = full;
    }
    // A zero-length input still gets a valid, read-only address.
    GuardedBlock in(size > 0 ? static_cast<size_t>(size) : 0, GuardedBlock::Kind::ReadOnlyInput, data);
    const void* pIn = in.Data();
    // Cleared for each call, so an encoder that sets no flags does not pass on those of the
    // previous one.
    m_nFlags = 0;
    // Video takes its flags through the first of the last two pointers and audio through the
    // second; the other one is null.
    const int32_t n = Call("pfnEncode", m_Desc.pfnEncode, m_hInst, pIn, size, static_cast<void*>(out), capacity,
                           IsVideo() ? &m_nFlags : nullptr, IsVideo() ? nullptr : &m_nFlags);
    if (n > capacity)
        Fail(Format("pfnEncode of %s returned %d for %d input bytes: above nOutCapacity (%d)",
                    FourCCText(m_Desc.dwFourCC).c_str(), static_cast<int>(n), static_cast<int>(size),
                    static_cast<int>(capacity)));
    else if (n < 0 && !mayRefuse)
        Fail(Format("pfnEncode of %s returned %d (an error) for %d bytes of valid material, nOutCapacity %d",
                    FourCCText(m_Desc.dwFourCC).c_str(), static_cast<int>(n), static_cast<int>(size),
                    static_cast<int>(capacity)));
    // The short block dies with this call, so its bytes move to m_pOut, where callers look for
    // them. The bound on n keeps the copy inside the short block.
    if (small && n > 0 && n <= capacity) std::memcpy(m_pOut->Data(), out, static_cast<size_t>(n));
    return n;
}

// Fills all four values in every case: zero without an instance or a callback, and for audio only
// the first two can become non-zero.
void EncoderInstance::GetExtra(VexaParam extra[4]) {
    for (int i = 0; i < 4; ++i) extra[i] = 0;
    if (!m_hInst) return;
    // Each value alone before a guard page: writing past one (as if the
    // pointers were an array) faults.
    const char* kWhat = "the guard page right after an extra value (a write past the value a pointer names)";
    // Each block starts at zero, so a value the plug-in leaves untouched reads as zero.
    const VexaParam zero = 0;
    std::unique_ptr<GuardedBlock> v[4];
    for (int i = 0; i < 4; ++i) v[i].reset(new GuardedBlock(sizeof(VexaParam), GuardedBlock::Kind::Output, &zero, kWhat));
    VexaParam* p[4];
    for (int i = 0; i < 4; ++i) p[i] = reinterpret_cast<VexaParam*>(v[i]->Data());
    if (IsVideo() && m_Desc.pfnGetVideoExtra)
        Call("pfnGetVideoExtra", m_Desc.pfnGetVideoExtra, m_hInst, p[0], p[1], p[2], p[3]);
    if (!IsVideo() && m_Desc.pfnGetAudioExtra) Call("pfnGetAudioExtra", m_Desc.pfnGetAudioExtra, m_hInst, p[0], p[1]);
    for (int i = 0; i < 4; ++i) std::memcpy(&extra[i], p[i], sizeof(VexaParam));
}

// Can be called repeatedly: the handle is cleared, so pfnDestroy runs once per successful Create.
void EncoderInstance::Destroy() {
    if (m_hInst && m_Desc.pfnDestroy) Call("pfnDestroy", m_Desc.pfnDestroy, m_hInst);
    m_hInst = 0;
}

// ---- Choosing and driving a file --------------------------------------------

StreamChoice ChooseStream(Context& ctx, const CodecList& list, bool video) {
    // Takes the first entry of the format's list that can be used, so the order of the list is the
    // order of preference.
    StreamChoice s;
    if (!list.present) return s;
    const std::vector<FoundEncoder> cat = ctx.Catalogue();
    const VexaFourCC raw = video ? VEXA_FOURCC('Y', 'V', '1', '2') : VEXA_FOURCC('P', 'C', 'M', 'S');
    for (const CodecMapEntry& e : list.entries) {
        const FoundEncoder* hit = nullptr;
        // The first encoder with the code decides, whatever its type. If it is of the wrong type
        // the entry is dropped, even when a later encoder with the same code would fit.
        for (const FoundEncoder& fe : cat)
            if (fe.desc.dwFourCC == e.dwFourCC) {
                hit = &fe;
                break;
            }
        if (hit && hit->desc.nType == (video ? VEXA_ENCODER_VIDEO : VEXA_ENCODER_AUDIO)) {
            s.on = true;
            s.codec = e.dwFourCC;
            s.direct = e.bDirect != 0;
            s.haveEncoder = true;
            s.enc = hit->desc;
            s.encModule = hit->module;
            return s;
        }
        // Raw material needs no encoder when the format takes it direct; the stream is then on
        // with haveEncoder left unset.
        if (!hit && e.bDirect && e.dwFourCC == raw) {
            s.on = true;
            s.codec = e.dwFourCC;
            s.direct = true;
            return s;
        }
    }
    return s;
}

// After an explicit Close the handle is already zero, so this does not close the file twice.
FileSession::~FileSession() { Close(0, 0); }

// Revises and creates the encoders, video first, and then opens the file. p is changed on the way:
// it receives the codec codes, the revised values and the flags of streams that are off. An
// encoder that refuses the parameters ends the whole attempt, while one that fails to create only
// loses its stream.
bool FileSession::Create(const std::string& path, EncParam& p, const StreamChoice& v, const StreamChoice& a) {
    const FileFormatDesc& d = m_Fmt.desc;
    if (!d.pAudioCodecs || !a.on) p.bNoAudio = 1;
    if (!d.pVideoCodecs || !v.on) p.bNoVideo = 1;
    if (!p.bNoVideo) {
        p.video.dwFourCC = v.codec;
        if (v.haveEncoder) {
            m_pVideo.reset(new EncoderInstance(v.enc));
            if (!m_pVideo->Revise(p, "the file's video parameters")) {
                Fail("the video encoder " + FourCCText(v.codec) + " refused the file's video parameters");
                return false;
            }
        }
        m_bVideoDirect = v.direct;
        // A direct stream has its parameters revised but no encoder instance created, since the
        // raw bytes go straight to the format. The flag must be set before the format's pfnCreate,
        // which reads p.
        if (!m_bVideoDirect && m_pVideo && !m_pVideo->Create(p)) p.bNoVideo = 1;
    }
    if (!p.bNoAudio) {
        p.audio.dwFourCC = a.codec;
        if (a.haveEncoder) {
            m_pAudio.reset(new EncoderInstance(a.enc));
            if (!m_pAudio->Revise(p, "the file's audio parameters")) {
                Fail("the audio encoder " + FourCCText(a.codec) + " refused the file's audio parameters");
                // The video encoder may already be running here, so it is destroyed before giving
                // up.
                m_pVideo.reset();
                return false;
            }
        }
        m_bAudioDirect = a.direct;
        if (!m_bAudioDirect && m_pAudio && !m_pAudio->Create(p)) p.bNoAudio = 1;
    }
    const auto wide = textconv::FromUtf8(path.c_str());
    m_hFile = Call("pfnCreate (file format)", d.pfnCreate, reinterpret_cast<const VexaChar*>(wide.c_str()), &p);
    // Taken after the call, so m_Param and the two stream flags below follow p as the format's
    // callback left it.
    m_Param = p;
    if (!m_hFile) {
        m_pVideo.reset();  // destroys, video first
        m_pAudio.reset();
        return false;
    }
    m_bVideo = !p.bNoVideo;
    m_bAudio = !p.bNoAudio;
    return true;
}

// Returns the format's own result, or 0 when no file is open or the stream is off. Direct bytes
// are passed from a read-only copy with flags 0; otherwise the encoder's output goes on with the
// flags of that same call.
int32_t FileSession::WriteVideo(const void* data, int32_t size) {
    if (!m_hFile || !m_bVideo) return 0;
    const FileFormatDesc& d = m_Fmt.desc;
    if (m_bVideoDirect) {
        GuardedBlock in(static_cast<size_t>(size), GuardedBlock::Kind::ReadOnlyInput, data);
        return Call("pfnWriteVideo", d.pfnWriteVideo, m_hFile, static_cast<const void*>(in.Data()), size, 0u);
    }
    const int32_t n = m_pVideo->Encode(data, size);
    return Call("pfnWriteVideo", d.pfnWriteVideo, m_hFile, static_cast<const void*>(m_pVideo->Output()), n,
                m_pVideo->LastFlags());
}

// Works like WriteVideo, except that an empty input returns 0 without reaching the encoder or the
// format.
int32_t FileSession::WriteAudio(const void* data, int32_t size) {
    if (!m_hFile || !m_bAudio || size == 0) return 0;
    const FileFormatDesc& d = m_Fmt.desc;
    if (m_bAudioDirect) {
        GuardedBlock in(static_cast<size_t>(size), GuardedBlock::Kind::ReadOnlyInput, data);
        return Call("pfnWriteAudio", d.pfnWriteAudio, m_hFile, static_cast<const void*>(in.Data()), size, 0u);
    }
    const int32_t n = m_pAudio->Encode(data, size);
    return Call("pfnWriteAudio", d.pfnWriteAudio, m_hFile, static_cast<const void*>(m_pAudio->Output()), n,
                m_pAudio->LastFlags());
}

// The order matters: the extra values are fetched while the encoders still live and handed to the
// format before pfnClose, audio before video, and only then are the encoders destroyed. A direct
// stream has no encoder handle and so delivers no extra values.
void FileSession::Close(VexaParam p1, VexaParam p2) {
    const FileFormatDesc& d = m_Fmt.desc;
    if (m_hFile) {
        VexaParam x[4];
        if (m_pAudio && m_pAudio->Handle() && m_pAudio->Desc().pfnGetAudioExtra) {
            m_pAudio->GetExtra(x);
            if (d.pfnSetAudioExtra) Call("pfnSetAudioExtra", d.pfnSetAudioExtra, m_hFile, x[0], x[1]);
        }
        if (m_pVideo && m_pVideo->Handle() && m_pVideo->Desc().pfnGetVideoExtra) {
            m_pVideo->GetExtra(x);
            if (d.pfnSetVideoExtra) Call("pfnSetVideoExtra", d.pfnSetVideoExtra, m_hFile, x[0], x[1], x[2], x[3]);
        }
        Call("pfnClose", d.pfnClose, m_hFile, p1, p2);
        m_hFile = 0;
    }
    m_pVideo.reset();
    m_pAudio.reset();
}

// Writes a synthetic clip with audio and video interleaved by time. At 44100 Hz and 25 frames a
// second, frame 1 needs audio up to 1764; with pieces of 1024 two are written, reaching 2048, and
// the next target of 3528 continues from there.
ClipCounts WriteClip(FileSession& s, int frames, int32_t pieceFrames, uint32_t* rng) {
    ClipCounts c;
    const EncParam& p = s.Params();
    const int32_t w = p.video.nWidth, h = p.video.nHeight;
    const double fps = p.video.dFrameRate;
    const int32_t rate = p.audio.nSampleRate, ch = p.audio.nChannels;
    // The parameters may have been revised by plug-ins, so they are tested again before they size
    // buffers or divide.
    const bool audio = s.AudioOn() && rate > 0 && ch > 0 && ch <= 8;
    const bool video = s.VideoOn() && w >= 1 && h >= 1 && w <= kMaxSide && h <= kMaxSide && RateOk(fps);
    // A positive pieceFrames fixes the size; otherwise it is 1024 without a generator, or 1...4096
    // drawn from rng.
    auto piece = [&]() -> int32_t {
        if (pieceFrames > 0 || !rng) return pieceFrames > 0 ? pieceFrames : 1024;
        return static_cast<int32_t>(1 + NextRandom(rng) % 4096);
    };
    // Writes whole pieces until the target is reached or passed, so audio can run ahead by up to
    // one piece less a sample frame. Without audio it does nothing.
    auto writeAudioUntil = [&](int64_t until) {
        while (audio && c.audioFrames < until) {
            const int32_t n = piece();
            const std::vector<int16_t> pcm = Tone(rate, ch, c.audioFrames, n);
            if (!s.WriteAudio(pcm.data(), static_cast<int32_t>(pcm.size() * sizeof(int16_t)))) {
                Fail(Format("pfnWriteAudio returned 0 for %d sample frames at frame %lld", static_cast<int>(n),
                            static_cast<long long>(c.audioFrames)));
                c.ok = false;
                return;
            }
            // Advanced only after a successful write; it is also the start position of the next
            // tone, which keeps the sound continuous.
            c.audioFrames += n;
        }
    };
    if (video) {
        for (int f = 0; f < frames && c.ok; ++f) {
            // Audio that ends by this frame's start, then the frame.
            writeAudioUntil(static_cast<int64_t>(std::floor(f * static_cast<double>(rate) / fps)));
            const std::vector<uint8_t> pic = Picture(w, h, f);
            if (!s.WriteVideo(pic.data(), static_cast<int32_t>(pic.size()))) {
                Fail(Format("pfnWriteVideo returned 0 for frame %d", f));
                c.ok = false;
                break;
            }
            ++c.videoFrames;
        }
        // Brings the audio up to the end of the last picture, since the loop stops at that
        // picture's start.
        if (c.ok) writeAudioUntil(static_cast<int64_t>(std::floor(frames * static_cast<double>(rate) / fps)));
    } else if (audio) {
        // Without pictures a frame counts as 1/25 second: 10 frames at 44100 Hz ask for 17640
        // sample frames.
        writeAudioUntil(static_cast<int64_t>(frames) * rate / 25);
    }
    return c;
}

}  // namespace qz
