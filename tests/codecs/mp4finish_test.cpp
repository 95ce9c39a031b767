// The MP4 finisher (codecs/kxav/Mp4Finish.h) against libavformat's own
// writer: the same packets written once as a plain MP4 and once fragmented
// as kxav records them; the fragmented one finished in memory must read
// back packet for packet as the plain one, with the same time and sample
// tables, durations and edit lists, and no fragment left.
#include "Mp4Finish.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t Be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// A file in memory for libavformat's writer and reader.
struct MemFile {
    Bytes data;
    size_t pos = 0;
};

int MemWrite(void* o, uint8_t* buf, int n) {
    MemFile* f = static_cast<MemFile*>(o);
    if (f->pos + size_t(n) > f->data.size()) f->data.resize(f->pos + size_t(n));
    std::memcpy(f->data.data() + f->pos, buf, size_t(n));
    f->pos += size_t(n);
    return n;
}
int MemRead(void* o, uint8_t* buf, int n) {
    MemFile* f = static_cast<MemFile*>(o);
    const size_t left = f->data.size() - f->pos;
    if (left == 0) return AVERROR_EOF;
    const size_t k = left < size_t(n) ? left : size_t(n);
    std::memcpy(buf, f->data.data() + f->pos, k);
    f->pos += k;
    return int(k);
}
int64_t MemSeek(void* o, int64_t off, int whence) {
    MemFile* f = static_cast<MemFile*>(o);
    if (whence == AVSEEK_SIZE) return int64_t(f->data.size());
    int64_t to = off;
    if ((whence & 3) == SEEK_CUR) to += int64_t(f->pos);
    if ((whence & 3) == SEEK_END) to += int64_t(f->data.size());
    if (to < 0) return -1;
    f->pos = size_t(to);
    return to;
}

enum Audio { kNoAudio, kAac, kOpus };

struct Layout {
    const char* name;
    bool video;
    Audio audio;
    const char* fragDuration;  // microseconds
    const char* interleave;    // frag_interleave
};

constexpr int kFrames = 91;   // video frames, decode order I P B B ...
constexpr int kPackets = 140; // audio packets

// Writes the fixed packets: plain (index at the end) or fragmented; a key
// frame every 46 frames.
Bytes Write(const Layout& l, bool fragmented, int frames = kFrames, int audioPackets = kPackets) {
    MemFile f;
    AVFormatContext* oc = nullptr;
    EXPECT_GE(avformat_alloc_output_context2(&oc, nullptr, "mp4", nullptr), 0);
    uint8_t* buf = static_cast<uint8_t*>(av_malloc(4096));
    oc->pb = avio_alloc_context(buf, 4096, 1, &f, nullptr, MemWrite, MemSeek);
    AVStream* vs = nullptr;
    AVStream* as = nullptr;
    if (l.video) {
        vs = avformat_new_stream(oc, nullptr);
        vs->time_base = AVRational{1001, 30000};
        vs->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        vs->codecpar->codec_id = AV_CODEC_ID_MPEG4;
        vs->codecpar->width = 320;
        vs->codecpar->height = 240;
        vs->avg_frame_rate = AVRational{30000, 1001};
    }
    const int audioDur = l.audio == kOpus ? 960 : 1024;
    const int padding = l.audio == kOpus ? 312 : 1024;
    if (l.audio != kNoAudio) {
        as = avformat_new_stream(oc, nullptr);
        as->time_base = AVRational{1, 48000};
        AVCodecParameters* p = as->codecpar;
        p->codec_type = AVMEDIA_TYPE_AUDIO;
        p->sample_rate = 48000;
        av_channel_layout_default(&p->ch_layout, 2);
        p->frame_size = audioDur;
        p->initial_padding = padding;
        if (l.audio == kAac) {
            p->codec_id = AV_CODEC_ID_AAC;
            static const uint8_t asc[2] = {0x11, 0x90};
            p->extradata = static_cast<uint8_t*>(av_mallocz(2 + AV_INPUT_BUFFER_PADDING_SIZE));
            std::memcpy(p->extradata, asc, 2);
            p->extradata_size = 2;
        } else {
            p->codec_id = AV_CODEC_ID_OPUS;
            static const uint8_t head[19] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0x38, 0x01, 0x80, 0xBB, 0, 0, 0, 0, 0};
            p->extradata = static_cast<uint8_t*>(av_mallocz(19 + AV_INPUT_BUFFER_PADDING_SIZE));
            std::memcpy(p->extradata, head, 19);
            p->extradata_size = 19;
        }
    }
    AVDictionary* opts = nullptr;
    if (fragmented) {
        av_dict_set(&opts, "movflags", "frag_keyframe+delay_moov+default_base_moof", 0);
        av_dict_set(&opts, "frag_duration", l.fragDuration, 0);
        if (l.interleave) av_dict_set(&opts, "frag_interleave", l.interleave, 0);
    }
    EXPECT_GE(avformat_write_header(oc, &opts), 0);
    av_dict_free(&opts);
    uint32_t seed = 7;
    auto next = [&seed]() { return seed = seed * 1664525u + 1013904223u; };
    int vi = 0, ai = 0;
    while ((vs && vi < frames) || (as && ai < audioPackets)) {
        // Interleave by time: video frame vi at (vi - 2) * 1001/30000 s,
        // audio packet ai at (ai * dur - padding) / 48000 s.
        const double vt = vs && vi < frames ? (vi - 2) * 1001.0 / 30000 : 1e9;
        const double at = as && ai < audioPackets ? (ai * audioDur - padding) / 48000.0 : 1e9;
        AVPacket* pkt = av_packet_alloc();
        const int size = 100 + int(next() % 900);
        av_new_packet(pkt, size);
        for (int k = 0; k < size; ++k) pkt->data[k] = uint8_t(next() >> 24);
        if (vt <= at) {
            int pts = 0;
            if (vi > 0) {
                const int k = (vi - 1) / 3, r = (vi - 1) % 3;
                pts = r == 0 ? 3 * k + 3 : 3 * k + r;
            }
            pkt->pts = pts;
            pkt->dts = vi - 2;
            pkt->duration = 1;
            pkt->flags = vi % 46 == 0 ? AV_PKT_FLAG_KEY : 0;
            pkt->stream_index = vs->index;
            av_packet_rescale_ts(pkt, AVRational{1001, 30000}, vs->time_base);
            ++vi;
        } else {
            pkt->pts = pkt->dts = int64_t(ai) * audioDur - padding;
            pkt->duration = ai == audioPackets - 1 ? 500 : audioDur;
            pkt->flags = AV_PKT_FLAG_KEY;
            pkt->stream_index = as->index;
            av_packet_rescale_ts(pkt, AVRational{1, 48000}, as->time_base);
            ++ai;
        }
        EXPECT_GE(av_interleaved_write_frame(oc, pkt), 0);
        av_packet_free(&pkt);
    }
    EXPECT_GE(av_write_trailer(oc), 0);
    avio_flush(oc->pb);
    av_freep(&oc->pb->buffer);
    avio_context_free(&oc->pb);
    avformat_free_context(oc);
    return f.data;
}

struct Packet {
    int stream;
    int64_t pts, dts, duration;
    int flags;
    Bytes data;
    bool operator==(const Packet& o) const {
        return stream == o.stream && pts == o.pts && dts == o.dts && duration == o.duration && flags == o.flags &&
               data == o.data;
    }
};

// What libavformat's reader gives: every packet, and each stream's start
// and duration (in its time base). ok false when the file does not open.
struct ReadBack {
    bool ok = false;
    std::vector<Packet> packets;
    std::vector<std::pair<int64_t, int64_t>> streams;
};

ReadBack Read(const Bytes& data) {
    ReadBack r;
    MemFile f;
    f.data = data;
    AVFormatContext* ic = avformat_alloc_context();
    uint8_t* buf = static_cast<uint8_t*>(av_malloc(4096));
    AVIOContext* pb = avio_alloc_context(buf, 4096, 0, &f, MemRead, nullptr, MemSeek);
    ic->pb = pb;
    const AVInputFormat* mov = av_find_input_format("mov");
    if (avformat_open_input(&ic, nullptr, mov, nullptr) == 0) {
        r.ok = true;
        for (unsigned i = 0; i < ic->nb_streams; ++i)
            r.streams.push_back({ic->streams[i]->start_time, ic->streams[i]->duration});
        AVPacket* pkt = av_packet_alloc();
        while (av_read_frame(ic, pkt) >= 0) {
            r.packets.push_back(Packet{pkt->stream_index, pkt->pts, pkt->dts, pkt->duration,
                                       pkt->flags & AV_PKT_FLAG_KEY, Bytes(pkt->data, pkt->data + pkt->size)});
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        avformat_close_input(&ic);
    } else {
        avformat_free_context(ic);
    }
    av_freep(&pb->buffer);
    avio_context_free(&pb);
    return r;
}

struct Top {
    std::string type;
    size_t at, size;
};

std::vector<Top> TopBoxes(const Bytes& d) {
    std::vector<Top> v;
    for (size_t at = 0; at + 8 <= d.size();) {
        const size_t size = Be32(d.data() + at);
        if (size < 8 || size > d.size() - at) break;
        v.push_back({std::string(reinterpret_cast<const char*>(d.data() + at + 4), 4), at, size});
        at += size;
    }
    return v;
}

// Every box under moov by path ("trak/mdia/mdhd"), in order.
void Tree(const Bytes& d, size_t from, size_t to, const std::string& path, std::multimap<std::string, Bytes>* out) {
    static const char* const kContainers[] = {"moov", "trak", "mdia", "minf", "stbl", "edts", "mvex"};
    for (size_t at = from; at + 8 <= to;) {
        const size_t size = Be32(d.data() + at);
        if (size < 8 || size > to - at) return;
        const std::string type(reinterpret_cast<const char*>(d.data() + at + 4), 4);
        const std::string p = path.empty() ? type : path + "/" + type;
        out->insert({p, Bytes(d.begin() + long(at), d.begin() + long(at + size))});
        for (const char* c : kContainers)
            if (type == c) Tree(d, at + 8, at + size, p, out);
        at += size;
    }
}

std::multimap<std::string, Bytes> MoovTree(const Bytes& d) {
    std::multimap<std::string, Bytes> t;
    for (const Top& b : TopBoxes(d))
        if (b.type == "moov") Tree(d, b.at, b.at + b.size, "", &t);
    return t;
}

// The finisher on memory, recording each write.
struct Recorder {
    Bytes data;
    struct Op {
        uint64_t at;
        size_t n;
        bool sync;
    };
    std::vector<Op> ops;
    size_t limit = SIZE_MAX;  // writes applied (the rest dropped: a stop midway)
};

int32_t RecRead(void* c, uint64_t at, void* buf, uint32_t n) {
    Recorder* r = static_cast<Recorder*>(c);
    if (at > r->data.size() || n > r->data.size() - at) return 0;
    std::memcpy(buf, r->data.data() + at, n);
    return 1;
}
int32_t RecWrite(void* c, uint64_t at, const void* buf, uint32_t n) {
    Recorder* r = static_cast<Recorder*>(c);
    r->ops.push_back({at, n, false});
    if (r->ops.size() > r->limit) return 1;
    if (at + n > r->data.size()) r->data.resize(size_t(at + n));
    std::memcpy(r->data.data() + at, buf, n);
    return 1;
}
int32_t RecSync(void* c) {
    static_cast<Recorder*>(c)->ops.push_back({0, 0, true});
    return 1;
}

int32_t Finish(Recorder* r) {
    kxav::Mp4Io io{r, RecRead, RecWrite, RecSync, r->data.size()};
    return kxav::Mp4Finish(io);
}

// The finished file reads packet for packet as libavformat's plain one, in
// each stream (the order across streams is the file's interleaving), with
// the same streams and the same tables (the chunk tables differ: the media
// lies where the fragments put it).
void ExpectReadsAsThePlainOne(const Bytes& plain, const Bytes& finished) {
    const ReadBack a = Read(plain), b = Read(finished);
    ASSERT_TRUE(a.ok && b.ok);
    ASSERT_EQ(a.packets.size(), b.packets.size());
    for (int st = 0; st < 2; ++st) {
        std::vector<const Packet*> pa, pb;
        for (const Packet& p : a.packets)
            if (p.stream == st) pa.push_back(&p);
        for (const Packet& p : b.packets)
            if (p.stream == st) pb.push_back(&p);
        ASSERT_EQ(pa.size(), pb.size());
        for (size_t i = 0; i < pa.size(); ++i)
            EXPECT_TRUE(*pa[i] == *pb[i]) << "stream " << st << " packet " << i << ": pts " << pa[i]->pts << "/"
                                          << pb[i]->pts << " dts " << pa[i]->dts << "/" << pb[i]->dts << " dur "
                                          << pa[i]->duration << "/" << pb[i]->duration;
    }
    EXPECT_EQ(a.streams, b.streams);

    const auto ta = MoovTree(plain), tb = MoovTree(finished);
    for (const char* path : {"moov/mvhd", "moov/trak/tkhd", "moov/trak/edts/elst", "moov/trak/mdia/mdhd",
                             "moov/trak/mdia/minf/stbl/stsd", "moov/trak/mdia/minf/stbl/stts",
                             "moov/trak/mdia/minf/stbl/stss", "moov/trak/mdia/minf/stbl/ctts",
                             "moov/trak/mdia/minf/stbl/stsz", "moov/trak/mdia/minf/stbl/sgpd",
                             "moov/trak/mdia/minf/stbl/sbgp"}) {
        auto ra = ta.equal_range(path), rb = tb.equal_range(path);
        std::vector<Bytes> va, vb;
        for (auto it = ra.first; it != ra.second; ++it) va.push_back(it->second);
        for (auto it = rb.first; it != rb.second; ++it) vb.push_back(it->second);
        EXPECT_EQ(va, vb) << path;
    }
    EXPECT_EQ(tb.count("moov/mvex"), 0u);
}

// The first is kxav's own ('MP4 '); the others what MP4F and other
// writers' settings give.
const Layout kLayouts[] = {
    {"video_aac_half_second", true, kAac, "500000", nullptr},
    {"video_aac_half_second_interleaved", true, kAac, "500000", "4"},
    {"video_aac_one_second", true, kAac, "1000000", nullptr},
    {"aac_alone", false, kAac, "500000", "4"},
    {"video_opus", true, kOpus, "500000", "4"},
};

class Mp4FinishLayouts : public ::testing::TestWithParam<Layout> {};

TEST_P(Mp4FinishLayouts, FinishedFileReadsAsThePlainOneWithTheSameTables) {
    const Layout& l = GetParam();
    const Bytes plain = Write(l, false);
    Recorder r;
    r.data = Write(l, true);
    const size_t fragSize = r.data.size();
    int moofs = 0;
    for (const Top& b : TopBoxes(r.data)) moofs += b.type == "moof";
    ASSERT_GT(moofs, 3) << "the fragmented file has fragments";
    ASSERT_EQ(Finish(&r), kxav::kMp4Finished);

    // Top level: ftyp first, one moov, last; no moof; the media not moved.
    const std::vector<Top> top = TopBoxes(r.data);
    ASSERT_FALSE(top.empty());
    EXPECT_EQ(top.front().type, "ftyp");
    EXPECT_EQ(top.back().type, "moov");
    EXPECT_EQ(top.back().at, fragSize) << "the new moov follows what was there";
    int moovs = 0;
    size_t covered = 0;
    for (const Top& b : top) {
        moovs += b.type == "moov";
        EXPECT_NE(b.type, "moof");
        EXPECT_NE(b.type, "mfra");
        covered += b.size;
    }
    EXPECT_EQ(moovs, 1);
    EXPECT_EQ(covered, r.data.size()) << "the boxes cover the file";

    ExpectReadsAsThePlainOne(plain, r.data);
}

// Fast start: written into a second file, ftyp, one moov, then the mdat
// boxes as they were (each whole, none left out); no fragment header, no
// free box; the chunk offsets moved with the media. The input is read only.
TEST_P(Mp4FinishLayouts, FastStartPutsTheMoovInFrontAndReadsAsThePlainOne) {
    const Layout& l = GetParam();
    const Bytes plain = Write(l, false);
    Recorder in;
    in.data = Write(l, true);
    const Bytes frag = in.data;
    Recorder out;
    kxav::Mp4Io ii{&in, RecRead, RecWrite, RecSync, in.data.size()};
    kxav::Mp4Io oo{&out, RecRead, RecWrite, RecSync, 0};
    ASSERT_EQ(kxav::Mp4FinishFastStart(ii, oo), kxav::kMp4Finished);
    EXPECT_EQ(in.data, frag) << "the fragmented file is left as it was";
    for (const Recorder::Op& o : in.ops) EXPECT_TRUE(o.sync) << "nothing written into the input";

    const std::vector<Top> top = TopBoxes(out.data);
    ASSERT_GE(top.size(), 3u);
    EXPECT_EQ(top[0].type, "ftyp");
    EXPECT_EQ(top[1].type, "moov");
    size_t covered = 0, media = 0, mdats = 0;
    for (size_t i = 0; i < top.size(); ++i) {
        covered += top[i].size;
        if (i >= 2) {
            EXPECT_EQ(top[i].type, "mdat") << "box " << i;
        }
        if (top[i].type == "mdat") media += top[i].size, ++mdats;
    }
    EXPECT_EQ(covered, out.data.size()) << "the boxes cover the file";
    size_t fragMedia = 0, fragMdats = 0;
    for (const Top& b : TopBoxes(frag))
        if (b.type == "mdat") fragMedia += b.size, ++fragMdats;
    EXPECT_EQ(mdats, fragMdats);
    EXPECT_EQ(media, fragMedia) << "every mdat whole";
    ExpectReadsAsThePlainOne(plain, out.data);
    // A chunk table in each track, no fragment defaults.
    const auto tree = MoovTree(out.data);
    EXPECT_EQ(tree.count("moov/mvex"), 0u);
    EXPECT_GE(tree.count("moov/trak/mdia/minf/stbl/stco") + tree.count("moov/trak/mdia/minf/stbl/co64"),
              size_t(l.video) + size_t(l.audio != kNoAudio));
}

INSTANTIATE_TEST_SUITE_P(Layouts, Mp4FinishLayouts, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& i) { return std::string(i.param.name); });

// The file reads whole at every step of the finishing: the new moov is
// written and synced before any box is retyped, and a stop after any
// write leaves a file that gives every packet.
TEST(Mp4Finish, EveryStepLeavesAFileThatReadsWhole) {
    const Layout& l = kLayouts[0];
    const Bytes frag = Write(l, true);
    const ReadBack whole = Read(Write(l, false));
    Recorder full;
    full.data = frag;
    ASSERT_EQ(Finish(&full), kxav::kMp4Finished);
    ASSERT_GE(full.ops.size(), 3u);
    EXPECT_EQ(full.ops[0].at, frag.size()) << "the first write appends the new moov";
    EXPECT_TRUE(full.ops[1].sync) << "synced before the retyping";
    EXPECT_TRUE(full.ops.back().sync);
    size_t writes = 0;
    for (const Recorder::Op& o : full.ops) writes += !o.sync;
    for (size_t stop = 0; stop <= writes; ++stop) {
        Recorder r;
        r.data = frag;
        r.limit = stop;
        Finish(&r);
        const ReadBack b = Read(r.data);
        ASSERT_TRUE(b.ok) << "after " << stop << " writes";
        EXPECT_EQ(b.packets.size(), whole.packets.size()) << "after " << stop << " writes";
    }
}

// What the finisher leaves alone: a plain file, and a cut fragmented one
// (what a killed writer leaves stays as it is: it reads as it stands).
TEST(Mp4Finish, LeavesPlainAndCutFilesUntouched) {
    const Layout& l = kLayouts[0];
    Recorder plain;
    plain.data = Write(l, false);
    const Bytes before = plain.data;
    EXPECT_EQ(Finish(&plain), kxav::kMp4NotFragmented);
    EXPECT_EQ(plain.data, before);

    const Bytes frag = Write(l, true);
    const std::vector<Top> top = TopBoxes(frag);
    // Cut inside the third mdat.
    size_t cut = 0;
    int mdats = 0;
    for (const Top& b : top)
        if (b.type == "mdat" && ++mdats == 3) cut = b.at + b.size / 2;
    ASSERT_GT(cut, 0u);
    Recorder r;
    r.data.assign(frag.begin(), frag.begin() + long(cut));
    const Bytes cutData = r.data;
    EXPECT_EQ(Finish(&r), kxav::kMp4Unreadable);
    EXPECT_EQ(r.data, cutData);
    EXPECT_TRUE(Read(r.data).ok);
}

}  // namespace

namespace {

// A file cut inside a fragment (a write the full disk refused midway) goes
// back to its last whole fragment, which every reader opens; a whole file
// keeps its length.
TEST(Mp4Finish, WholeLengthEndsAtTheLastWholeFragment) {
    const Bytes frag = Write(kLayouts[0], true);
    std::vector<Top> top = TopBoxes(frag);
    size_t moof = 0, mdat = 0;
    int seen = 0;
    for (const Top& b : top) {
        if (b.type == "moof" && ++seen == 3) moof = b.at;
        if (b.type == "mdat" && seen == 3 && !mdat) mdat = b.at;
    }
    ASSERT_GT(mdat, moof);
    const struct {
        const char* where;
        size_t cut;
        size_t whole;
    } cases[] = {
        {"inside the moof", moof + 40, moof},
        {"after the moof's header", moof + 8, moof},
        {"at the mdat", mdat, moof},
        {"inside the mdat", mdat + 100, moof},
        {"whole", frag.size(), frag.size()},
    };
    for (const auto& c : cases) {
        Recorder r;
        r.data.assign(frag.begin(), frag.begin() + long(c.cut));
        kxav::Mp4Io io{&r, RecRead, RecWrite, RecSync, r.data.size()};
        EXPECT_EQ(kxav::Mp4WholeLength(io), c.whole) << c.where;
        const Bytes kept(frag.begin(), frag.begin() + long(c.whole));
        EXPECT_TRUE(Read(kept).ok) << c.where;
    }
    Recorder bad;
    bad.data.assign(frag.begin(), frag.begin() + long(moof + 40));
    EXPECT_FALSE(Read(bad.data).ok) << "a file cut inside a moof is refused: why it is cut back";
}

}  // namespace

namespace {

// Box paths under moov with their bytes, for one path.
std::vector<Bytes> At(const std::multimap<std::string, Bytes>& t, const char* path) {
    std::vector<Bytes> v;
    auto r = t.equal_range(path);
    for (auto it = r.first; it != r.second; ++it) v.push_back(it->second);
    return v;
}

// The moof offsets of every fragment index entry (tfra, version 1 as
// libavformat writes it).
std::vector<uint64_t> IndexOffsets(const Bytes& d) {
    std::vector<uint64_t> out;
    for (const Top& b : TopBoxes(d)) {
        if (b.type != "mfra") continue;
        for (size_t at = b.at + 8; at + 8 <= b.at + b.size;) {
            const size_t size = Be32(d.data() + at);
            if (size < 8) break;
            if (std::memcmp(d.data() + at + 4, "tfra", 4) == 0 && d[at + 8] == 1) {
                const uint32_t sizes = Be32(d.data() + at + 16), n = Be32(d.data() + at + 20);
                const size_t entry = 16 + ((sizes >> 4) & 3) + 1 + ((sizes >> 2) & 3) + 1 + (sizes & 3) + 1;
                for (uint32_t i = 0; i < n; ++i) {
                    const uint8_t* e = d.data() + at + 24 + i * entry + 8;
                    out.push_back((uint64_t(Be32(e)) << 32) | Be32(e + 4));
                }
            }
            at += size;
        }
    }
    return out;
}

// A fragmented file that stays so (MP4F): as kxav's output leaves it, a
// free box after the moov that libavformat did not see (its fragment index
// short by that box); completed, the moov has the plain file's durations
// and edit lists and a mehd of the movie's length, the free box the rest
// of the room, the index points at the fragments, and every packet reads as
// before. Without the room the file is left as it is.
TEST(Mp4Finish, FragmentedFileGetsItsDurationsAndMehdInTheRoomAfterTheMoov) {
    for (const Layout& l : kLayouts) {
        SCOPED_TRACE(l.name);
        const Bytes plain = Write(l, false);
        const Bytes frag = Write(l, true);
        size_t moovEnd = 0;
        for (const Top& b : TopBoxes(frag))
            if (b.type == "moov") moovEnd = b.at + b.size;
        ASSERT_GT(moovEnd, 0u);
        constexpr size_t kRoom = 128;
        Bytes roomy(frag.begin(), frag.begin() + long(moovEnd));
        const uint8_t freeBox[8] = {0, 0, 0, kRoom, 'f', 'r', 'e', 'e'};
        roomy.insert(roomy.end(), freeBox, freeBox + 8);
        roomy.resize(roomy.size() + kRoom - 8, 0);
        roomy.insert(roomy.end(), frag.begin() + long(moovEnd), frag.end());
        const ReadBack before = Read(roomy);
        ASSERT_TRUE(before.ok);

        Recorder r;
        r.data = roomy;
        kxav::Mp4Io io{&r, RecRead, RecWrite, RecSync, r.data.size()};
        ASSERT_EQ(kxav::Mp4CompleteFragmented(io), kxav::kMp4Finished);
        EXPECT_EQ(r.data.size(), roomy.size()) << "nothing added";
        const std::vector<Top> top = TopBoxes(r.data);
        ASSERT_GE(top.size(), 4u);
        EXPECT_EQ(top[0].type, "ftyp");
        EXPECT_EQ(top[1].type, "moov");
        EXPECT_EQ(top[2].type, "free");
        EXPECT_EQ(top[2].at + top[2].size, moovEnd + kRoom) << "the moov and the free box fill the room";
        EXPECT_EQ(top[3].type, "moof");

        const auto tp = MoovTree(plain), tc = MoovTree(r.data);
        for (const char* path : {"moov/mvhd", "moov/trak/tkhd", "moov/trak/mdia/mdhd", "moov/trak/edts/elst"})
            EXPECT_EQ(At(tp, path), At(tc, path)) << path;
        const std::vector<Bytes> mehd = At(tc, "moov/mvex/mehd"), mvhd = At(tc, "moov/mvhd");
        ASSERT_EQ(mehd.size(), 1u);
        ASSERT_EQ(mvhd.size(), 1u);
        ASSERT_EQ(mehd[0].size(), 16u);
        EXPECT_EQ(Be32(mehd[0].data() + 12), Be32(mvhd[0].data() + 24)) << "mehd: the movie's duration";
        EXPECT_GT(Be32(mehd[0].data() + 12), 2900u) << "about three seconds (ms)";
        EXPECT_EQ(At(tc, "moov/mvex/trex"), At(MoovTree(frag), "moov/mvex/trex"));

        const std::vector<uint64_t> index = IndexOffsets(r.data);
        ASSERT_FALSE(index.empty());
        for (uint64_t off : index) {
            bool moof = false;
            for (const Top& b : top) moof |= b.type == "moof" && b.at == off;
            EXPECT_TRUE(moof) << "index entry at " << off;
        }
        const ReadBack after = Read(r.data);
        ASSERT_TRUE(after.ok);
        EXPECT_TRUE(after.packets == before.packets);

        // No room (the moov right before the first fragment): untouched.
        Recorder tight;
        tight.data = frag;
        kxav::Mp4Io tio{&tight, RecRead, RecWrite, RecSync, tight.data.size()};
        EXPECT_EQ(kxav::Mp4CompleteFragmented(tio), kxav::kMp4TooLarge);
        EXPECT_EQ(tight.data, frag);
    }
}

}  // namespace

namespace {

// The fragmented file as kxav's output leaves it with room reserved in
// front: a free box of room bytes after the moov (libavformat's own
// offsets do not count it; the finisher reads the file's).
Bytes WithRoom(const Bytes& frag, size_t room, size_t* moovEnd) {
    *moovEnd = 0;
    for (const Top& b : TopBoxes(frag))
        if (b.type == "moov") *moovEnd = b.at + b.size;
    Bytes roomy(frag.begin(), frag.begin() + long(*moovEnd));
    const uint8_t freeBox[8] = {uint8_t(room >> 24), uint8_t(room >> 16), uint8_t(room >> 8), uint8_t(room),
                                'f', 'r', 'e', 'e'};
    roomy.insert(roomy.end(), freeBox, freeBox + 8);
    roomy.resize(roomy.size() + room - 8, 0);
    roomy.insert(roomy.end(), frag.begin() + long(*moovEnd), frag.end());
    return roomy;
}

size_t MoovSize(const Bytes& d) {
    for (const Top& b : TopBoxes(d))
        if (b.type == "moov") return b.size;
    return 0;
}

// In front, in place: the finished moov goes into the free box after the
// old one (the rest of the box stays free), the old moov, the fragment
// headers and the index become free boxes, the media does not move, and
// the file reads as libavformat's plain one; cut after its last mdat it
// still does. Room for the moov exactly, or with 8 bytes or more to spare,
// is enough; less (a free box cannot be smaller than its header) leaves
// the file untouched for the rewrite.
TEST(Mp4Finish, InFrontPutsTheMoovIntoTheReservedRoom) {
    for (const Layout& l : kLayouts) {
        SCOPED_TRACE(l.name);
        const Bytes plain = Write(l, false);
        const Bytes frag = Write(l, true);
        // The finished moov's size, from the finishing at the end.
        Recorder probe;
        probe.data = frag;
        ASSERT_EQ(Finish(&probe), kxav::kMp4Finished);
        const size_t moov = MoovSize(Bytes(probe.data.begin() + long(frag.size()), probe.data.end()));
        ASSERT_GT(moov, 0u);
        const struct {
            size_t room;
            int32_t result;
        } cases[] = {{moov + 4096, kxav::kMp4Finished}, {moov, kxav::kMp4Finished}, {moov + 8, kxav::kMp4Finished},
                     {moov + 4, kxav::kMp4NoRoom}, {moov - 1, kxav::kMp4NoRoom}};
        for (const auto& c : cases) {
            SCOPED_TRACE("room " + std::to_string(c.room) + " for a moov of " + std::to_string(moov));
            size_t moovEnd = 0;
            const Bytes roomy = WithRoom(frag, c.room, &moovEnd);
            Recorder r;
            r.data = roomy;
            kxav::Mp4Io io{&r, RecRead, RecWrite, RecSync, r.data.size()};
            uint64_t length = 0;
            ASSERT_EQ(kxav::Mp4FinishInFront(io, &length), c.result);
            if (c.result != kxav::kMp4Finished) {
                EXPECT_EQ(r.data, roomy) << "left for the rewrite";
                continue;
            }
            ExpectReadsAsThePlainOne(plain, r.data);
            ASSERT_GT(length, moovEnd);
            ASSERT_LE(length, r.data.size());
            r.data.resize(size_t(length));
            const std::vector<Top> top = TopBoxes(r.data);
            ASSERT_GE(top.size(), 4u);
            EXPECT_EQ(top[0].type, "ftyp");
            EXPECT_EQ(top[1].type, "free") << "the old moov";
            EXPECT_EQ(top[2].type, "moov");
            EXPECT_EQ(top[2].at, moovEnd) << "in the reserved room";
            EXPECT_EQ(top[2].size, moov);
            size_t i = 3;
            if (c.room > moov) {
                EXPECT_EQ(top[3].type, "free");
                EXPECT_EQ(top[3].at + top[3].size, moovEnd + c.room) << "the rest of the room";
                i = 4;
            }
            size_t covered = 0, mdats = 0;
            for (const Top& b : top) covered += b.size;
            for (; i < top.size(); ++i) {
                EXPECT_TRUE(top[i].type == "free" || top[i].type == "mdat") << top[i].type << " at " << top[i].at;
                mdats += top[i].type == "mdat";
            }
            EXPECT_EQ(top.back().type, "mdat") << "the file ends with its media";
            EXPECT_EQ(covered, r.data.size()) << "the boxes cover the file";
            size_t fragMdats = 0;
            for (const Top& b : TopBoxes(frag)) fragMdats += b.type == "mdat";
            EXPECT_EQ(mdats, fragMdats);
            for (size_t k = 0; k < roomy.size() && k < r.data.size(); ++k)
                if (k >= moovEnd + c.room && r.data[k] != roomy[k]) {
                    // Past the room only box headers change (a type or the
                    // spanning free box's size), never the media.
                    bool header = false;
                    for (const Top& b : TopBoxes(roomy)) header |= k >= b.at && k < b.at + 8;
                    ASSERT_TRUE(header) << "byte " << k << " of the media changed";
                }
            ExpectReadsAsThePlainOne(plain, r.data);
        }
    }
}

// The in-front finishing reads whole after any of its writes: the appended
// moov first (Mp4Finish's steps), then the copy behind the free box's
// header, then the header, then the appended copy retyped.
TEST(Mp4Finish, InFrontEveryStepLeavesAFileThatReadsWhole) {
    const Layout& l = kLayouts[0];
    const Bytes frag = Write(l, true);
    const ReadBack whole = Read(Write(l, false));
    size_t moovEnd = 0;
    const Bytes roomy = WithRoom(frag, 64 * 1024, &moovEnd);
    Recorder full;
    full.data = roomy;
    kxav::Mp4Io io{&full, RecRead, RecWrite, RecSync, full.data.size()};
    uint64_t length = 0;
    ASSERT_EQ(kxav::Mp4FinishInFront(io, &length), kxav::kMp4Finished);
    size_t writes = 0;
    for (const Recorder::Op& o : full.ops) writes += !o.sync;
    ASSERT_GE(writes, 6u);
    for (size_t stop = 0; stop <= writes; ++stop) {
        Recorder r;
        r.data = roomy;
        r.limit = stop;
        kxav::Mp4Io sio{&r, RecRead, RecWrite, RecSync, r.data.size()};
        uint64_t n = 0;
        kxav::Mp4FinishInFront(sio, &n);
        const ReadBack b = Read(r.data);
        ASSERT_TRUE(b.ok) << "after " << stop << " writes";
        EXPECT_EQ(b.packets.size(), whole.packets.size()) << "after " << stop << " writes";
    }
}

// The room reserved for a length holds the finished moov of a recording
// of that length (a minute of 29.97 fps video with B-frames and 48 kHz
// AAC, a key frame every 46 frames, a fragment every half second) without
// reserving several times what it needs.
TEST(Mp4Finish, IndexEstimateHoldsTheFinishedTablesOfThatLength) {
    const struct {
        const char* name;
        bool video;
        int frames, packets;
    } cases[] = {{"video_aac", true, 1800, 2813}, {"aac_alone", false, 0, 2813}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Layout l{c.name, c.video, kAac, "500000", nullptr};
        const Bytes frag = Write(l, true, c.frames, c.packets);
        Recorder r;
        r.data = frag;
        ASSERT_EQ(Finish(&r), kxav::kMp4Finished);
        const size_t finished = MoovSize(Bytes(r.data.begin() + long(frag.size()), r.data.end()));
        const size_t first = MoovSize(frag);
        ASSERT_GT(finished, first);
        const uint64_t room = kxav::Mp4IndexEstimate(60.0, c.video ? 30000.0 / 1001 : 0, 48000, 1024);
        EXPECT_GE(first + room, finished) << "the finished moov fits";
        EXPECT_LE(first + room, 3 * finished) << "not several times what it takes";
    }
    EXPECT_EQ(kxav::Mp4IndexEstimate(0, 30, 48000, 1024), 0u);
    EXPECT_EQ(kxav::Mp4IndexEstimate(1e9, 30, 48000, 1024), kxav::kMp4MaxReserve);
    EXPECT_GT(kxav::Mp4IndexEstimate(3600, 60, 48000, 1024), kxav::Mp4IndexEstimate(3600, 30, 48000, 1024));
}

}  // namespace
