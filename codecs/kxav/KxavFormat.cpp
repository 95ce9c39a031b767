/*
 * KxavFormat.cpp - kxav's file formats: MP4 (plain and fragmented),
 * Matroska, WebM, MP3, FLAC and Ogg, written by libavformat from the packet
 * records (KxPacket.h) of kxav's and kxx264's encoders.
 *
 * A file's container header needs every stream's codec configuration, which
 * arrives with the stream's first record; encoders with lookahead give it
 * only after some input. So the writes hold the records back until every
 * stream of the file has given its first one (or until the close), then add
 * the streams, write the header and hand the held packets to libavformat's
 * interleaver, which from then on takes each packet as it comes.
 *
 * At the close the manager hands over each encoder's extra values:
 * pfnSetAudioExtra / pfnSetVideoExtra drain the encoder through the
 * KxDrainTable (extra 1) for its instance (extra 2), storing what comes out
 * like any write; pfnClose then writes the trailer.
 *
 * Time stamps come in the stream's own time base (1 / sample rate, or the
 * frame duration as an exact fraction) and are rescaled to the container's.
 * Audio that the encoder primes starts at pts -nInitialPadding; the stream
 * records the padding (initial_padding), and libavformat turns both into
 * the container's form: an MP4 edit list, Matroska's CodecDelay, Opus's
 * pre-skip, the MP3 LAME tag. Packet durations are always set (MP4 takes
 * the last frame's length from them).
 *
 * MP4 ('MP4 ', and .m4a without video) is written in fragments while it is
 * recorded (see Mp4Options), so that a file that never reaches its close
 * reads up to its last whole fragment; the close then turns it into a
 * plain MP4 in place (Mp4Finish.h: one moov with whole sample tables after
 * the media, the fragment headers turned into free boxes, no media copied).
 * 'MP4F' is fragmented MP4 (a fragment from each video key frame and at
 * least every half second) and stays so; its close rewrites the moov in
 * place with the whole file's durations and a mehd, in room the output
 * left after it (Mp4CompleteFragmented). Matroska, WebM and Ogg are
 * readable up to a cut as they are.
 *
 * The file is written through kxav's own output (KxavOutput.h): each
 * packet the format writes out reaches the system at once, and space held
 * in reserve lets the close finish a file whose disk filled up: the write
 * after the disk turned full is refused, and the trailer still goes in.
 *
 * Per-file settings (VexaPrepareSettings, FORMAT target): the tags title,
 * artist, comment, date (the file's) and video.language, audio.language
 * (ISO 639-2, three small letters), in every format that holds the
 * stream; encoder in MP4 only (libavformat writes its own name into the
 * other formats' encoder tags, and an "encoder" asked for would be lost);
 * faststart (0 or 1, 'MP4 ' only): the close puts the moov before the
 * media; duration (seconds, 'MP4 ' only): the recording's expected length,
 * which with faststart=1 makes the writer leave a free box after the first
 * moov sized for the finished one (ReserveIndexRoom), so that the close
 * puts the moov there instead of rewriting the file (the rewrite when it
 * does not fit; the log says which). Without faststart it changes nothing.
 */
#include "KxavFormat.h"

#include "KxPluginUtil.h"
#include "KxavCodecs.h"
#include "KxavLog.h"
#include "KxavOutput.h"
#include "Mp4Finish.h"
#include "KxRecords.h"
#include "KxSettings.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/intreadwrite.h>
}

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace kxav {
namespace {

using kx::RecordView;
using kx::ReadRecord;

struct FormatSetup {
    VexaFourCC fourcc;
    const char* muxer;
    const char* shortName;
    const char* name;
    const char* description;
    const CodecMapEntry* audio;
    const CodecMapEntry* video;
};

const CodecMapEntry kMp4Video[] = {{kEncH264, 0}, {kEncVp9, 0}, {kEncAv1, 0}, {0, 0}};
const CodecMapEntry kMp4Audio[] = {{kEncAac, 0}, {kEncMp3, 0}, {kEncOpus, 0}, {kEncFlac, 0}, {0, 0}};
const CodecMapEntry kMkvVideo[] = {{kEncH264, 0}, {kEncVp9, 0}, {kEncAv1, 0}, {0, 0}};
const CodecMapEntry kMkvAudio[] = {{kEncAac, 0}, {kEncMp3, 0}, {kEncOpus, 0}, {kEncVorbis, 0}, {kEncFlac, 0}, {0, 0}};
const CodecMapEntry kWebmVideo[] = {{kEncVp9, 0}, {kEncAv1, 0}, {0, 0}};
const CodecMapEntry kWebmAudio[] = {{kEncOpus, 0}, {kEncVorbis, 0}, {0, 0}};
const CodecMapEntry kMp3Audio[] = {{kEncMp3, 0}, {0, 0}};
const CodecMapEntry kFlacAudio[] = {{kEncFlac, 0}, {0, 0}};
const CodecMapEntry kOggAudio[] = {{kEncOpus, 0}, {kEncVorbis, 0}, {kEncFlac, 0}, {0, 0}};

const FormatSetup kSetups[] = {
    {kFmtMp4, "mp4", "mp4", "MP4 (ISO base media)", "ISO/IEC 14496-14 (.mp4, .m4a), index at the end", kMp4Audio,
     kMp4Video},
    {kFmtMp4Frag, "mp4", "mp4", "Fragmented MP4", "MP4 in fragments (.mp4): readable up to a cut", kMp4Audio,
     kMp4Video},
    {kFmtMkv, "matroska", "mkv", "Matroska", "Matroska (.mkv): readable up to a cut", kMkvAudio, kMkvVideo},
    {kFmtWebm, "webm", "webm", "WebM", "WebM (.webm): VP9 or AV1 with Opus or Vorbis", kWebmAudio, kWebmVideo},
    {kFmtMp3, "mp3", "mp3", "MP3", "MPEG audio (.mp3) with a LAME/Xing header", kMp3Audio, nullptr},
    {kFmtFlac, "flac", "flac", "FLAC", "Native FLAC (.flac)", kFlacAudio, nullptr},
    {kFmtOgg, "ogg", "ogg", "Ogg", "Ogg (.ogg, .opus): Opus, Vorbis or FLAC", kOggAudio, nullptr},
};

const FormatSetup* FindSetup(VexaFourCC fourcc) {
    for (const FormatSetup& s : kSetups)
        if (s.fourcc == fourcc) return &s;
    return nullptr;
}

// Both MP4 setups: fragmented while written, plain or fragmented at the close.
bool IsMp4(VexaFourCC fourcc) { return fourcc == kFmtMp4 || fourcc == kFmtMp4Frag; }

struct FormatSettings {
    std::vector<std::pair<std::string, std::string>> tags;
    std::string language[2];  // video, audio (kVideo, kAudio)
    std::string encoder;
    bool fastStart = false;  // MP4: the moov before the media at the close
    double duration = 0;     // MP4: the recording's expected length (s), 0 unknown
};

// The expected length's range: a positive number of seconds up to about
// 115 days (beyond it the reserve is at its cap anyway).
constexpr double kMaxDuration = 1e7;

// A decimal number of seconds ("90", "5400.5"); false for anything else.
// Read digit by digit: the C library's reading follows the host's locale,
// which may take ',' for the decimal point.
bool ParseSeconds(const std::string& v, double* out) {
    if (v.empty() || v.size() > 32 || v == ".") return false;
    double d = 0, scale = 1;
    bool fraction = false;
    for (char c : v) {
        if (c == '.' && !fraction) {
            fraction = true;
        } else if (c >= '0' && c <= '9') {
            if (fraction) {
                scale /= 10;
                d += (c - '0') * scale;
            } else {
                d = d * 10 + (c - '0');
            }
        } else {
            return false;
        }
    }
    if (!(d > 0) || d > kMaxDuration) return false;
    *out = d;
    return true;
}

bool IsLanguage(const std::string& v) {
    if (v.size() != 3) return false;
    for (char c : v)
        if (c < 'a' || c > 'z') return false;
    return true;
}

// Reads the format's settings; false (logged) at the first one refused.
bool ReadFormatSettings(const FormatSetup& setup, const std::vector<kx::Setting>& in, FormatSettings* out) {
    static const char* const kTags[] = {"title", "artist", "comment", "date", nullptr};
    const bool mp4 = IsMp4(setup.fourcc);
    for (const kx::Setting& s : in) {
        if (kx::OneOf(s.key, kTags)) {
            out->tags.emplace_back(s.key, s.value);
        } else if (s.key == "video.language" || s.key == "audio.language") {
            if (!IsLanguage(s.value)) {
                Log("%s: setting [%s] = [%s] refused: an ISO 639-2 code of three small letters", setup.name,
                    s.key.c_str(), s.value.c_str());
                return false;
            }
            out->language[s.key[0] == 'v' ? 0 : 1] = s.value;
        } else if (s.key == "encoder" && mp4) {
            out->encoder = s.value;
        } else if (s.key == "faststart" && setup.fourcc == kFmtMp4) {
            if (s.value != "0" && s.value != "1") {
                Log("%s: setting [%s] = [%s] refused: 0 or 1", setup.name, s.key.c_str(), s.value.c_str());
                return false;
            }
            out->fastStart = s.value == "1";
        } else if (s.key == "duration" && setup.fourcc == kFmtMp4) {
            if (!ParseSeconds(s.value, &out->duration)) {
                Log("%s: setting [%s] = [%s] refused: seconds, more than 0 and at most %.0f", setup.name,
                    s.key.c_str(), s.value.c_str(), kMaxDuration);
                return false;
            }
        } else if (s.key == "faststart" || s.key == "duration") {
            Log("%s: setting [%s] = [%s] refused: only MP4 files (not fragmented) are finished with the index in "
                "front",
                setup.name, s.key.c_str(), s.value.c_str());
            return false;
        } else if (s.key == "encoder") {
            Log("%s: setting [%s] = [%s] refused: only MP4 files keep an encoder tag of the host's", setup.name,
                s.key.c_str(), s.value.c_str());
            return false;
        } else {
            Log("%s: setting [%s] = [%s] refused: not a setting of this file format", setup.name, s.key.c_str(),
                s.value.c_str());
            return false;
        }
    }
    return true;
}

bool Holds(const CodecMapEntry* list, VexaFourCC fourcc) {
    for (const CodecMapEntry* e = list; e && e->dwFourCC; ++e)
        if (e->dwFourCC == fourcc) return true;
    return false;
}

struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

enum { kVideo = 0, kAudio = 1 };
// The free box after an MP4F moov: mehd (20 bytes at most) and 12 bytes
// for each of mvhd and a track's tkhd and mdhd turning 64-bit, two tracks.
constexpr int32_t kMp4FragRoom = 128;
static_assert(kMp4FragRoom >= 20 + 12 * 5 + 8, "room for mehd, the 64-bit durations and a free header");
static_assert(kVideo == 0 && kAudio == 1, "FormatSettings::language is indexed by stream kind");

struct StreamState {
    bool active = false;       // the file has this stream
    VexaFourCC codec = 0;      // the encoder's code
    bool gotFirst = false;     // its first record has come
    KxPacketHeader first{};    // that record's header
    std::vector<uint8_t> config;
    AVRational tb{0, 1};       // the encoder's time base
    AVStream* st = nullptr;
    int64_t shift = 0;         // added to the time stamps, in tb
    int64_t muxed = 0;         // packets handed to libavformat
    bool drained = false;
};

class Muxer {
public:
    explicit Muxer(const FormatSetup& s) : m_Setup(s) {}
    ~Muxer() { Abandon(); }

    bool Create(const VexaChar* path, const EncParam& p);
    int32_t Write(int kind, const void* data, int32_t size);
    int32_t Drain(int kind, VexaParam e1, VexaParam e2);
    int32_t Close();

private:
    bool Store(int kind, const uint8_t* data, size_t size);
    bool StartFile();
    bool Mux(int kind, const RecordView& r);
    bool DiskFullRefusal(const char* what);
    void FinishFlacHeader();
    void Abandon();
    void Mp4Options(AVDictionary** opts) const;
    void ReserveIndexRoom();
    bool FinishMp4();
    void CompleteMp4F();
    void TrimMp4();

    FormatSetup m_Setup;
    EncParam m_Param{};
    // The file's tags (key as libavformat names it, value), the streams'
    // languages, the encoder tag and fast start, from the settings.
    FormatSettings m_Settings;
    std::string m_Path;
    std::vector<VexaChar> m_WidePath;  // the name as given, for the finisher
    AVFormatContext* m_Oc = nullptr;
    OutputFile m_Out;
    StreamState m_Streams[2];
    bool m_Started = false;
    bool m_HeaderWritten = false;
    bool m_Failed = false;
    bool m_DiskFull = false;     // writes refused because the reserve could not be renewed
    int64_t m_FlacSamples = 0;   // FLAC samples stored (the file's STREAMINFO after a refusal)
    bool m_FlacFinal = false;    // the encoder's final STREAMINFO was stored
    double m_PagesOutAt = 0;     // Ogg: media time (s) when every page was last written out
    // Records held back until the header is written, in arrival order.
    struct Held {
        int kind;
        std::vector<uint8_t> rec;
    };
    std::vector<Held> m_Held;
};

bool Muxer::Create(const VexaChar* path, const EncParam& p) {
    m_Param = p;
    // The tags VexaPrepareSettings checked on this thread, if any.
    if (!ReadFormatSettings(m_Setup, kx::PendingSettings::Get(VEXA_SETTINGS_FORMAT), &m_Settings)) return false;
    m_Path = kx::Utf16ToUtf8(path);
    for (const VexaChar* c = path; *c; ++c) m_WidePath.push_back(*c);
    m_WidePath.push_back(0);
    if (m_Path.empty()) {
        Log("%s: no file name", m_Setup.muxer);
        return false;
    }
    const struct {
        int kind;
        bool off;
        VexaFourCC code;
        const CodecMapEntry* list;
    } want[2] = {{kVideo, p.bNoVideo != 0, p.video.dwFourCC, m_Setup.video},
                 {kAudio, p.bNoAudio != 0, p.audio.dwFourCC, m_Setup.audio}};
    for (const auto& w : want) {
        if (w.off) continue;
        if (!Holds(w.list, w.code)) {
            Log("%s files cannot hold the %s codec %.4s", m_Setup.name, w.kind == kVideo ? "video" : "audio",
                reinterpret_cast<const char*>(&w.code));
            return false;
        }
        m_Streams[w.kind].active = true;
        m_Streams[w.kind].codec = w.code;
    }
    if (m_Streams[kVideo].active) {
        const kx::Fraction fr = kx::RateToFraction(p.video.dFrameRate);
        if (fr.num == 0 || fr.num > INT32_MAX || !kx::PictureSizeOk(p.video.nWidth, p.video.nHeight)) {
            Log("%s: cannot store %dx%d video at %g fps", m_Setup.name, p.video.nWidth, p.video.nHeight,
                p.video.dFrameRate);
            return false;
        }
    }
    if (m_Streams[kAudio].active && (p.audio.nSampleRate < 1 || p.audio.nChannels < 1 || p.audio.nChannels > 8)) {
        Log("%s: cannot store audio of %d Hz, %d channels", m_Setup.name, p.audio.nSampleRate, p.audio.nChannels);
        return false;
    }
    if (!m_Streams[kVideo].active && !m_Streams[kAudio].active) {
        Log("%s: a file with neither video nor audio", m_Setup.name);
        return false;
    }
    int err = avformat_alloc_output_context2(&m_Oc, nullptr, m_Setup.muxer, m_Path.c_str());
    if (err < 0 || !m_Oc) {
        Log("%s: %s", m_Setup.muxer, AvError(err < 0 ? err : AVERROR(ENOMEM)).c_str());
        m_Oc = nullptr;
        return false;
    }
    // The file is made now, so that a path that cannot be written fails the
    // create rather than the first write. It is written through kxav's own
    // output (KxavOutput.h): straight to the system, with space in reserve
    // for the close.
    err = m_Out.Create(path);
    if (err < 0) {
        Log("cannot create %s: %s", m_Path.c_str(), AvError(err).c_str());
        avformat_free_context(m_Oc);
        m_Oc = nullptr;
        return false;
    }
    m_Oc->pb = m_Out.Avio();
    m_Oc->flags |= AVFMT_FLAG_CUSTOM_IO;
    // MP4F: room after the moov for what the close adds to it (the whole
    // length: mehd, and the durations, which may need 64-bit fields).
    if (m_Setup.fourcc == kFmtMp4Frag) m_Out.ReserveAfterHeader(kMp4FragRoom);
    return true;
}

// The MP4 writer's fragmenting, for 'MP4F' and 'MP4 ' alike: a fragment at
// each video key frame and at least every half second, every stream cut at
// the same time, so that a file cut anywhere holds all but the last half
// second; the close finishes 'MP4 ' into the plain form. delay_moov writes
// the moov with the first fragment, when the streams' start times are
// known: the edit lists then carry the audio priming and the video's
// composition delay as in a plain file. Each stream's part of a fragment
// stays in one run: FFmpeg 5.1's frag_interleave drops the last audio
// packets of a file beside video (2 of 95 in two seconds of AAC).
void Muxer::Mp4Options(AVDictionary** opts) const {
    if (!IsMp4(m_Setup.fourcc)) return;
    av_dict_set(opts, "movflags", "frag_keyframe+delay_moov+default_base_moof", 0);
    av_dict_set(opts, "frag_duration", "500000", 0);
}

// Fast start with the recording's expected length: a free box after the
// fragmented moov, as large as that moov plus what the finished sample
// tables of that length take (Mp4IndexEstimate), so that the close can put
// the new moov there instead of rewriting the file.
void Muxer::ReserveIndexRoom() {
    if (m_Setup.fourcc != kFmtMp4 || !m_Settings.fastStart || m_Settings.duration <= 0) return;
    const StreamState& v = m_Streams[kVideo];
    const StreamState& a = m_Streams[kAudio];
    const double fps = v.st ? m_Param.video.dFrameRate : 0.0;
    const uint32_t rate = a.st ? static_cast<uint32_t>(m_Param.audio.nSampleRate) : 0;
    const uint32_t frame = a.st && a.first.nDuration > 0 ? static_cast<uint32_t>(a.first.nDuration) : 0;
    const uint64_t bytes = Mp4IndexEstimate(m_Settings.duration, fps, rate, frame);
    m_Out.ReserveAfterHeader(static_cast<int64_t>(bytes), true);
}

// Turns the closed fragmented 'MP4 ' file into a plain MP4. A file that
// cannot be finished stays the fragmented one, which every reader takes:
// the failure is logged, the file kept. Fast start writes the finished
// file beside the fragmented one and renames it over it; where that fails
// (a disk without room for the copy) the file is finished in place, with
// the moov at the end, and the log says so.
bool Muxer::FinishMp4() {
    if (m_Settings.fastStart && m_Out.PadSize() > 0) {
        // Into the space reserved in front, when the index fits it.
        const int32_t f = Mp4FinishInFrontFile(m_WidePath.data());
        if (f == kMp4Finished) {
            Log("%s: %s: the index went into the %lld bytes reserved in front", m_Setup.name, m_Path.c_str(),
                static_cast<long long>(m_Out.PadSize()));
            return true;
        }
        if (f == kMp4NotFragmented) return true;
        Log("%s: %s: %s (%lld bytes): the file is rewritten with the index in front", m_Setup.name, m_Path.c_str(),
            Mp4FinishText(f), static_cast<long long>(m_Out.PadSize()));
    }
    if (m_Settings.fastStart) {
        const int32_t f = Mp4FinishFastStartFile(m_WidePath.data());
        if (f == kMp4Finished || f == kMp4NotFragmented) return true;
        Log("%s: %s: the index could not go in front (%s); it follows the media", m_Setup.name, m_Path.c_str(),
            Mp4FinishText(f));
    }
    const int32_t r = Mp4FinishFile(m_WidePath.data());
    if (r == kMp4Finished || r == kMp4NotFragmented) return true;
    Log("%s: %s left fragmented (%s)", m_Setup.name, m_Path.c_str(), Mp4FinishText(r));
    return r != kMp4IoFailed;
}

// 'MP4F' stays fragmented; the close gives its moov the whole file's
// durations and a mehd, in the room left after it. Where that cannot be
// done the file is complete as it stands (the durations of its first
// fragment, no mehd): logged, the file kept.
void Muxer::CompleteMp4F() {
    const int32_t r = Mp4CompleteFragmentedFile(m_WidePath.data());
    if (r != kMp4Finished && r != kMp4NotFragmented)
        Log("%s: %s keeps its first fragment's durations (%s)", m_Setup.name, m_Path.c_str(), Mp4FinishText(r));
}

// A file whose write failed midway (a full disk without the reserve) may
// end inside a fragment, and readers refuse one cut inside a moof: it is
// cut back to its last whole fragment, and stays fragmented.
void Muxer::TrimMp4() {
    const int32_t r = Mp4TrimFile(m_WidePath.data());
    if (r != kMp4Finished) Log("%s: %s could not be cut to its last whole fragment (%s)", m_Setup.name, m_Path.c_str(),
                               Mp4FinishText(r));
}

// Adds the streams and writes the header, then the held records.
bool Muxer::StartFile() {
    m_Started = true;
    for (int kind = 0; kind < 2; ++kind) {
        StreamState& s = m_Streams[kind];
        if (!s.active || !s.gotFirst) continue;  // a stream that never got a packet is left out
        AVStream* st = avformat_new_stream(m_Oc, nullptr);
        if (!st) {
            Log("%s: %s", m_Setup.muxer, AvError(AVERROR(ENOMEM)).c_str());
            return false;
        }
        s.st = st;
        if (!m_Settings.language[kind].empty())
            av_dict_set(&st->metadata, "language", m_Settings.language[kind].c_str(), 0);
        // Ogg keeps its comments with the stream (there is only audio).
        if (m_Setup.fourcc == kFmtOgg)
            for (const auto& t : m_Settings.tags) av_dict_set(&st->metadata, t.first.c_str(), t.second.c_str(), 0);
        AVCodecParameters* par = st->codecpar;
        par->codec_id = CodecIdOf(s.codec);
        st->time_base = s.tb;
        if (kind == kVideo) {
            const kx::Fraction fr = kx::RateToFraction(m_Param.video.dFrameRate);
            par->codec_type = AVMEDIA_TYPE_VIDEO;
            par->width = m_Param.video.nWidth;
            par->height = m_Param.video.nHeight;
            par->format = AV_PIX_FMT_YUV420P;
            par->sample_aspect_ratio = AVRational{1, 1};
            st->avg_frame_rate = AVRational{static_cast<int>(fr.num), static_cast<int>(fr.den)};
            st->r_frame_rate = st->avg_frame_rate;
        } else {
            par->codec_type = AVMEDIA_TYPE_AUDIO;
            par->sample_rate = m_Param.audio.nSampleRate;
            av_channel_layout_default(&par->ch_layout, m_Param.audio.nChannels);
            par->initial_padding = s.first.nInitialPadding;
            if (par->codec_id == AV_CODEC_ID_AAC || par->codec_id == AV_CODEC_ID_MP3 ||
                par->codec_id == AV_CODEC_ID_OPUS)
                par->frame_size = s.first.nDuration;
            if (par->codec_id == AV_CODEC_ID_FLAC) par->bits_per_raw_sample = 16;
            // Matroska's CodecDelay: the reader takes it off every block
            // time, so the Opus blocks go in with the pre-skip added.
            if (par->codec_id == AV_CODEC_ID_OPUS && (m_Setup.fourcc == kFmtMkv || m_Setup.fourcc == kFmtWebm))
                s.shift = s.first.nInitialPadding;
        }
        if (!s.config.empty()) {
            par->extradata = static_cast<uint8_t*>(av_mallocz(s.config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            if (!par->extradata) {
                Log("%s: %s", m_Setup.muxer, AvError(AVERROR(ENOMEM)).c_str());
                return false;
            }
            std::memcpy(par->extradata, s.config.data(), s.config.size());
            par->extradata_size = static_cast<int>(s.config.size());
        }
    }
    if (m_Oc->nb_streams == 0) {
        Log("%s: no packets came from any encoder; nothing to write", m_Setup.name);
        return false;
    }
    // What a killed writer leaves: every packet goes to the system as soon
    // as the format has written it out (Mux), and each format writes out at
    // least once a second of media: Matroska and WebM a cluster every half
    // second, fragmented MP4 a fragment (both streams cut at the same times
    // every half second, the audio interleaved with the video inside it), Ogg
    // a page every second (the Ogg writer holds a stream's last page back
    // until the next one is full: Mux makes it write out every page each
    // second), MP3 and FLAC every frame.
    AVDictionary* opts = nullptr;
    Mp4Options(&opts);
    ReserveIndexRoom();
    if (m_Setup.fourcc == kFmtMkv || m_Setup.fourcc == kFmtWebm) av_dict_set(&opts, "cluster_time_limit", "500", 0);
    if (m_Setup.fourcc == kFmtOgg) av_dict_set(&opts, "page_duration", "1000000", 0);
    const size_t n = m_Path.size();
    if (IsMp4(m_Setup.fourcc) && n >= 4 &&
        (m_Path.compare(n - 4, 4, ".m4a") == 0 || m_Path.compare(n - 4, 4, ".M4A") == 0))
        av_dict_set(&opts, "brand", "M4A ", 0);
    if (m_Setup.fourcc == kFmtMkv || m_Setup.fourcc == kFmtWebm) {
        // Matroska stores a primed stream's first packets before 0 (block
        // times are signed): keep every stream where it is rather than let
        // libavformat shift them all by the priming, which would move the
        // video against the audio. Opus gets CodecDelay on top.
        m_Oc->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
    }
    if (IsMp4(m_Setup.fourcc) && m_Streams[kAudio].st && m_Streams[kAudio].codec == kEncFlac) {
        // FLAC in MP4 ('fLaC' with 'dfLa') is FFmpeg's "experimental" mapping.
        m_Oc->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
    }
    for (const auto& t : m_Settings.tags) av_dict_set(&m_Oc->metadata, t.first.c_str(), t.second.c_str(), 0);
    // libavformat replaces "encoder" with its own name; MP4's writer takes
    // "encoding_tool" for the same tag (the one readers show as encoder).
    if (!m_Settings.encoder.empty())
        av_dict_set(&m_Oc->metadata, "encoding_tool", m_Settings.encoder.c_str(), 0);
    const int err = avformat_write_header(m_Oc, &opts);
    av_dict_free(&opts);
    if (err < 0) {
        Log("%s cannot write the header: %s", m_Setup.muxer, AvError(err).c_str());
        return false;
    }
    m_HeaderWritten = true;
    m_Out.Flush();
    for (const Held& h : m_Held) {
        RecordView r;
        if (!ReadRecord(h.rec.data(), h.rec.size(), &r) || !Mux(h.kind, r)) return false;
    }
    m_Held.clear();
    m_Held.shrink_to_fit();
    return true;
}

bool Muxer::Mux(int kind, const RecordView& r) {
    StreamState& s = m_Streams[kind];
    if (!s.st) return true;  // a stream left out of the header
    PacketPtr pkt(av_packet_alloc());
    int err = pkt ? av_new_packet(pkt.get(), static_cast<int>(r.hdr.nDataSize)) : AVERROR(ENOMEM);
    if (err < 0) {
        Log("%s: %s", m_Setup.muxer, AvError(err).c_str());
        return false;
    }
    if (r.hdr.nDataSize) std::memcpy(pkt->data, r.pData, r.hdr.nDataSize);
    pkt->pts = r.hdr.llPts + s.shift;
    pkt->dts = r.hdr.llDts + s.shift;
    pkt->duration = r.hdr.nDuration;
    pkt->flags = (r.hdr.dwFlags & KX_PACKET_KEY) ? AV_PKT_FLAG_KEY : 0;
    pkt->stream_index = s.st->index;
    // A configuration that changed (FLAC's final STREAMINFO). Not for MP4:
    // FFmpeg 5.1's MP4 writer leaks its copy; the first STREAMINFO (total
    // samples unknown) is valid there.
    const bool mp4 = IsMp4(m_Setup.fourcc);
    if (!mp4 && r.hdr.nConfigSize > 0 && s.gotFirst && r.pConfig != nullptr &&
        (r.hdr.nConfigSize != s.config.size() || std::memcmp(r.pConfig, s.config.data(), s.config.size()) != 0)) {
        uint8_t* side = av_packet_new_side_data(pkt.get(), AV_PKT_DATA_NEW_EXTRADATA, r.hdr.nConfigSize);
        if (side) std::memcpy(side, r.pConfig, r.hdr.nConfigSize);
        if (side && s.codec == kEncFlac) m_FlacFinal = true;
    }
    // Priming and end padding as libavformat's MP3 writer (LAME tag) and
    // Matroska writer (DiscardPadding for Opus) take them: skip-samples side
    // data on the first packet and on a last packet shorter than a frame.
    const AVCodecParameters* par = s.st->codecpar;
    if (par->codec_id == AV_CODEC_ID_MP3 || par->codec_id == AV_CODEC_ID_OPUS) {
        const bool first = s.muxed == 0 && r.hdr.nInitialPadding > 0;
        const int32_t pad = par->frame_size > r.hdr.nDuration && r.hdr.nDuration > 0 ? par->frame_size - r.hdr.nDuration : 0;
        if (first || pad > 0) {
            uint8_t* skip = av_packet_new_side_data(pkt.get(), AV_PKT_DATA_SKIP_SAMPLES, 10);
            if (skip) {
                std::memset(skip, 0, 10);
                AV_WL32(skip, first && par->codec_id == AV_CODEC_ID_MP3 ? static_cast<uint32_t>(r.hdr.nInitialPadding) : 0u);
                AV_WL32(skip + 4, static_cast<uint32_t>(pad));
            }
        }
    }
    if (r.hdr.nDataSize == 0 && pkt->side_data_elems == 0) return true;  // nothing to store
    ++s.muxed;
    if (s.codec == kEncFlac && r.hdr.nDataSize > 0) m_FlacSamples += r.hdr.nDuration;
    av_packet_rescale_ts(pkt.get(), s.tb, s.st->time_base);
    err = av_interleaved_write_frame(m_Oc, pkt.get());
    if (err < 0) {
        Log("%s cannot write a packet: %s", m_Setup.muxer, AvError(err).c_str());
        return false;
    }
    // Ogg: every second of media the page being filled ends and every page
    // is written out (the writer would hold up to two seconds).
    if (m_Setup.fourcc == kFmtOgg && s.tb.den > 0) {
        const double end = static_cast<double>(r.hdr.llPts + r.hdr.nDuration) * s.tb.num / s.tb.den;
        if (end - m_PagesOutAt >= 1.0) {
            m_PagesOutAt = end;
            err = av_write_frame(m_Oc, nullptr);
            if (err < 0) {
                Log("%s cannot write a page: %s", m_Setup.muxer, AvError(err).c_str());
                return false;
            }
        }
    }
    // Whatever the format wrote out (a frame, a cluster, a page, a
    // fragment) goes to the system now, not when 64 KiB have gathered.
    m_Out.Flush();
    if (m_Oc->pb->error < 0) {
        Log("%s cannot write a packet: %s", m_Setup.muxer, AvError(m_Oc->pb->error).c_str());
        return false;
    }
    return true;
}

// Stores a write's records: held back before the header, muxed after it.
bool Muxer::Store(int kind, const uint8_t* data, size_t size) {
    StreamState& s = m_Streams[kind];
    // Check the whole buffer first, so that a bad one stores nothing.
    AVRational known = s.tb;
    for (size_t at = 0; at < size;) {
        RecordView r{};
        const size_t used = ReadRecord(data + at, size - at, &r);
        if (!used) {
            Log("%s: the %s data is not a sequence of whole packet records", m_Setup.name,
                kind == kVideo ? "video" : "audio");
            return false;
        }
        // One time base for the whole stream.
        const AVRational tb{r.hdr.nTimeBaseNum, r.hdr.nTimeBaseDen};
        if (s.gotFirst || at > 0) {
            if (av_cmp_q(known, tb) != 0) {
                Log("%s: the %s time base changed within the stream", m_Setup.name, kind == kVideo ? "video" : "audio");
                return false;
            }
        } else {
            known = tb;
        }
        at += used;
    }
    for (size_t at = 0; at < size;) {
        RecordView r{};
        const size_t used = ReadRecord(data + at, size - at, &r);
        if (!used) return false;  // checked above
        if (!s.gotFirst) {
            s.gotFirst = true;
            s.first = r.hdr;
            s.tb = AVRational{r.hdr.nTimeBaseNum, r.hdr.nTimeBaseDen};
            s.config.assign(r.pConfig, r.pConfig + r.hdr.nConfigSize);
        }
        if (m_Started) {
            if (!Mux(kind, r)) return false;
        } else {
            m_Held.push_back(Held{kind, std::vector<uint8_t>(data + at, data + at + used)});
        }
        at += used;
    }
    if (!m_Started) {
        bool all = true;
        for (const StreamState& st : m_Streams)
            if (st.active && !st.gotFirst) all = false;
        if (all && !StartFile()) return false;
    }
    return true;
}

// The disk is full: the write is refused and stores nothing; what the file
// holds is finished at the close, inside the reserve.
bool Muxer::DiskFullRefusal(const char* what) {
    if (!m_Out.Full()) return false;
    Log("%s: %s: %s; the %s write is refused and the file is finished at the close with what it holds",
        m_Setup.name, m_Path.c_str(), AvError(AVERROR(ENOSPC)).c_str(), what);
    m_Failed = true;
    m_DiskFull = true;
    return true;
}

int32_t Muxer::Write(int kind, const void* data, int32_t size) {
    const char* what = kind == kVideo ? "video" : "audio";
    if (m_Failed) return 0;  // the failure was logged when it happened
    if (DiskFullRefusal(what)) return 0;
    if (!m_Streams[kind].active) {
        Log("%s: %s data for a file without %s", m_Setup.name, what, what);
        return 0;
    }
    if (size < 0 || (size > 0 && !data)) {
        Log("%s: no %s data to store (the encoder failed: %d)", m_Setup.name, what, size);
        return 0;
    }
    if (size == 0) return 1;  // an encoder holding its input back
    if (!Store(kind, static_cast<const uint8_t*>(data), static_cast<size_t>(size))) {
        m_Failed = true;
        return 0;
    }
    return 1;
}

int32_t Muxer::Drain(int kind, VexaParam e1, VexaParam e2) {
    StreamState& s = m_Streams[kind];
    if (!s.active || s.drained || e1 == 0) return 1;
    const KxDrainTable* t = reinterpret_cast<const KxDrainTable*>(e1);
    if (t->dwMagic != KX_DRAIN_MAGIC || !t->pfnDrain) return 1;  // not an encoder of this family
    s.drained = true;
    if (m_Failed && !m_DiskFull) return 0;  // the failure was logged when it happened
    const char* what = kind == kVideo ? "video" : "audio";
    // The encoder's last packets, gathered first: on a full disk they are
    // stored only where the reserve holds them with room to spare for the
    // format's closing writes.
    std::vector<std::vector<uint8_t>> outs;
    size_t total = 0;
    std::vector<uint8_t> buf(kind == kVideo ? VEXA_VIDEO_OUTBUF_SIZE : VEXA_AUDIO_OUTBUF_SIZE);
    for (;;) {
        const int32_t n = t->pfnDrain(static_cast<VexaHandle>(e2), buf.data(), static_cast<int32_t>(buf.size()));
        if (n == 0) break;
        if (n < 0) {
            Log("%s: the %s encoder failed while draining", m_Setup.name, what);
            m_Failed = true;
            return 0;
        }
        outs.emplace_back(buf.begin(), buf.begin() + n);
        total += static_cast<size_t>(n);
    }
    if (m_DiskFull && static_cast<int64_t>(total) * 2 + (64 << 10) > m_Out.Room()) {
        Log("%s: the disk is full: the %s encoder's last %lu bytes are left out", m_Setup.name, what,
            static_cast<unsigned long>(total));
        return 0;
    }
    for (const std::vector<uint8_t>& o : outs) {
        if (!Store(kind, o.data(), o.size())) {
            m_Failed = true;
            return 0;
        }
    }
    return m_Failed ? 0 : 1;
}

// Native FLAC after a refused write: the STREAMINFO at offset 8 counts the
// samples the file holds. Its MD5 becomes 0 ("not computed"): the encoder's
// covers samples the file may not hold.
void Muxer::FinishFlacHeader() {
    const StreamState& s = m_Streams[kAudio];
    if (m_Setup.fourcc != kFmtFlac || !s.st || m_FlacFinal || s.config.size() < 34) return;
    uint8_t info[34];
    std::memcpy(info, s.config.data(), sizeof info);
    const uint64_t total = static_cast<uint64_t>(m_FlacSamples) & 0xFFFFFFFFFull;
    info[13] = static_cast<uint8_t>((info[13] & 0xF0) | (total >> 32));
    AV_WB32(info + 14, static_cast<uint32_t>(total));
    std::memset(info + 18, 0, 16);
    AVIOContext* pb = m_Oc->pb;
    const int64_t end = avio_tell(pb);
    if (avio_seek(pb, 8, SEEK_SET) < 0) return;
    avio_write(pb, info, sizeof info);
    avio_seek(pb, end, SEEK_SET);
}

// Finishes the file: the trailer (index, rewritten headers) also after a
// refused or failed write, as long as everything handed to libavformat
// reached the disk, so the file holds whole what came before the failure.
int32_t Muxer::Close() {
    bool ok = !m_Failed;
    if (ok && !m_Started) ok = StartFile();
    bool whole = false;  // the trailer and the file's close went through
    if (m_Oc && m_HeaderWritten && m_Oc->pb && m_Oc->pb->error == 0) {
        const int err = av_write_trailer(m_Oc);
        if (err < 0) {
            Log("%s cannot finish the file: %s", m_Setup.muxer, AvError(err).c_str());
            ok = false;
        } else {
            whole = true;
            if (m_Failed) FinishFlacHeader();
        }
    }
    if (m_Oc) {
        m_Oc->pb = nullptr;
        const int err = m_Out.Finish();
        if (err < 0) {
            Log("%s: closing %s: %s", m_Setup.muxer, m_Path.c_str(), AvError(err).c_str());
            ok = false;
            whole = false;
        }
        avformat_free_context(m_Oc);
        m_Oc = nullptr;
        // After a full disk too: the file holds whole what came before the
        // refusal, and the reserve the close gave back holds the new moov
        // (into the room in front when there is one). Where it does not,
        // the file stays the fragmented one, which reads as it is.
        if ((ok || (m_DiskFull && whole)) && m_Setup.fourcc == kFmtMp4 && !FinishMp4()) ok = false;
        if (ok && m_Setup.fourcc == kFmtMp4Frag) CompleteMp4F();
        if (!ok && m_HeaderWritten && IsMp4(m_Setup.fourcc)) TrimMp4();
    }
    return ok ? 1 : 0;
}

void Muxer::Abandon() {
    if (!m_Oc) return;
    m_Oc->pb = nullptr;
    m_Out.Abandon();
    avformat_free_context(m_Oc);
    m_Oc = nullptr;
}

Muxer* FromHandle(VexaHandle h) { return reinterpret_cast<Muxer*>(h); }

template <int kIndex>
KXAV_ENTRY VexaHandle VEXA_CALL Create(const VexaChar* path, EncParam* p) {
    if (!path || !p) return 0;
    std::unique_ptr<Muxer> m(new Muxer(kSetups[kIndex]));
    if (!m->Create(path, *p)) return 0;
    return reinterpret_cast<VexaHandle>(m.release());
}

KXAV_ENTRY int32_t VEXA_CALL WriteVideo(VexaHandle h, const void* data, int32_t size, uint32_t) {
    return h ? FromHandle(h)->Write(kVideo, data, size) : 0;
}
KXAV_ENTRY int32_t VEXA_CALL WriteAudio(VexaHandle h, const void* data, int32_t size, uint32_t) {
    return h ? FromHandle(h)->Write(kAudio, data, size) : 0;
}
KXAV_ENTRY int32_t VEXA_CALL SetAudioExtra(VexaHandle h, VexaParam e1, VexaParam e2) {
    return h ? FromHandle(h)->Drain(kAudio, e1, e2) : 0;
}
KXAV_ENTRY int32_t VEXA_CALL SetVideoExtra(VexaHandle h, VexaParam e1, VexaParam e2, VexaParam, VexaParam) {
    return h ? FromHandle(h)->Drain(kVideo, e1, e2) : 0;
}
KXAV_ENTRY int32_t VEXA_CALL Close(VexaHandle h, VexaParam, VexaParam) {
    if (!h) return 0;
    Muxer* m = FromHandle(h);
    const int32_t r = m->Close();
    delete m;
    return r;
}

template <int kIndex>
FileFormatDesc MakeDesc() {
    const FormatSetup& s = kSetups[kIndex];
    FileFormatDesc d;
    std::memset(&d, 0, sizeof d);
    d.dwFourCC = s.fourcc;
    kx::SetText(d.szShortName, 10, s.shortName);
    kx::SetText(d.szName, 64, s.name);
    kx::SetText(d.szDescription, 128, s.description);
    d.pAudioCodecs = s.audio;
    d.pVideoCodecs = s.video;
    d.pfnCreate = Create<kIndex>;
    d.pfnWriteAudio = WriteAudio;
    d.pfnWriteVideo = WriteVideo;
    d.pfnClose = Close;
    d.pfnSetAudioExtra = SetAudioExtra;
    d.pfnSetVideoExtra = SetVideoExtra;
    return d;
}

static_assert(sizeof kSetups / sizeof kSetups[0] == 7, "one descriptor per setup");

}  // namespace

int32_t PrepareFormatSettings(VexaFourCC fourcc, const char* text) {
    const FormatSetup* setup = FindSetup(fourcc);
    if (!setup) {
        Log("settings for the file format %.4s: kxav has no such format", reinterpret_cast<const char*>(&fourcc));
        return 0;
    }
    FormatSettings tags;
    if (!ReadFormatSettings(*setup, kx::SplitSettings(text), &tags)) return 0;
    kx::PendingSettings::Set(VEXA_SETTINGS_FORMAT, text);
    return 1;
}

const FileFormatDesc* FormatTable() {
    static const FileFormatDesc table[] = {
        MakeDesc<0>(), MakeDesc<1>(), MakeDesc<2>(), MakeDesc<3>(), MakeDesc<4>(), MakeDesc<5>(), MakeDesc<6>(),
        FileFormatDesc{},
    };
    return table;
}

}  // namespace kxav
