/*
 * Mp4Finish.cpp - the fragmented-to-plain MP4 finisher (Mp4Finish.h).
 *
 * What it reads is what libavformat's mov writer makes with
 * delay_moov + default_base_moof: a moov whose traks carry tkhd, edts/elst
 * (the start offset; segment duration 0, "to the end"), mdia with mdhd and
 * a stbl holding the sample description (stsd) and empty tables, and mvex
 * with a trex per track; then moof (mfhd, a traf per track: tfhd, tfdt,
 * trun) + mdat pairs; at the end mfra. Any other layout of the ISO base
 * media format that says the same things is read as well (base data offset
 * present or not, several truns, defaults from trex or tfhd).
 *
 * The new tables are the ones the mov writer makes for a plain file from
 * the same packets: stts (durations), stss (video, when not every sample is
 * a sync sample), ctts (video, when a composition offset is not 0), stsc +
 * stco/co64 (a chunk is a run of a track's samples that lie back to back),
 * stsz, and for AAC and Opus the roll-recovery group (sgpd + sbgp). The
 * durations are the writer's too: mdhd from the first sample's presentation
 * to the last one's end (track time scale), tkhd and mvhd the presented
 * length after the edit list (movie time scale, rounded up), and the edit
 * list's open segment set to what it presents.
 */
#include "Mp4Finish.h"

#include "KxText.h"

#include <cstdio>
#include <cstring>
#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif
#include <string>
#include <vector>

namespace kxav {
namespace {

constexpr uint32_t Tag(const char* s) {
    return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
           uint32_t(uint8_t(s[3]));
}

uint32_t Be32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint64_t Be64(const uint8_t* p) { return (uint64_t(Be32(p)) << 32) | Be32(p + 4); }

void Put32(std::vector<uint8_t>& o, uint32_t v) {
    const uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    o.insert(o.end(), b, b + 4);
}
void Put64(std::vector<uint8_t>& o, uint64_t v) {
    Put32(o, uint32_t(v >> 32));
    Put32(o, uint32_t(v));
}
void Put16(std::vector<uint8_t>& o, uint16_t v) {
    o.push_back(uint8_t(v >> 8));
    o.push_back(uint8_t(v));
}
void Set32(std::vector<uint8_t>& o, size_t at, uint32_t v) {
    o[at] = uint8_t(v >> 24);
    o[at + 1] = uint8_t(v >> 16);
    o[at + 2] = uint8_t(v >> 8);
    o[at + 3] = uint8_t(v);
}

// Opens a box in o; EndBox writes its size.
size_t BeginBox(std::vector<uint8_t>& o, uint32_t type) {
    const size_t at = o.size();
    Put32(o, 0);
    Put32(o, type);
    return at;
}
void EndBox(std::vector<uint8_t>& o, size_t at) { Set32(o, at, uint32_t(o.size() - at)); }

// A box within a buffer: its type and where its payload lies.
struct Box {
    uint32_t type = 0;
    size_t start = 0;  // the header's first byte
    size_t body = 0;   // the payload's first byte
    size_t end = 0;    // one past the box
};

// The boxes between from and to in buf; false when one does not fit.
bool Children(const uint8_t* buf, size_t from, size_t to, std::vector<Box>* out) {
    out->clear();
    size_t at = from;
    while (at < to) {
        if (to - at < 8) return false;
        uint64_t size = Be32(buf + at);
        size_t head = 8;
        if (size == 1) {
            if (to - at < 16) return false;
            size = Be64(buf + at + 8);
            head = 16;
        } else if (size == 0) {
            size = to - at;
        }
        if (size < head || size > to - at) return false;
        Box b;
        b.type = Be32(buf + at + 4);
        b.start = at;
        b.body = at + head;
        b.end = at + size_t(size);
        out->push_back(b);
        at = b.end;
    }
    return true;
}

const Box* Find(const std::vector<Box>& v, uint32_t type) {
    for (const Box& b : v)
        if (b.type == type) return &b;
    return nullptr;
}

// Time-value rescaling as the mov writer does it (a * b / c, rounded up or
// down), without overflowing for the sizes a file holds.
int64_t Rescale(int64_t a, int64_t b, int64_t c, bool up) {
    if (c <= 0 || b < 0) return 0;
    const bool neg = a < 0;
    const uint64_t ua = neg ? uint64_t(0) - uint64_t(a) : uint64_t(a);
    const uint64_t ub = uint64_t(b), uc = uint64_t(c);
    // a * b / c as (a / c) * b + (a % c) * b / c: the remainder's product
    // stays below c * b, within 64 bits for 32-bit b and c.
    const uint64_t rb = (ua % uc) * ub;
    uint64_t q = (ua / uc) * ub + rb / uc;
    if (rb % uc != 0 && up != neg) q += 1;  // away from 0 when rounding up a positive or down a negative
    const int64_t r = int64_t(q);
    return neg ? -r : r;
}

struct Sample {
    uint64_t offset;
    uint32_t size;
    uint32_t duration;
    int64_t dts;
    int32_t cts;
    bool sync;
};

struct Track {
    uint32_t id = 0;
    uint32_t timescale = 0;
    uint32_t handler = 0;
    uint32_t codec = 0;  // the sample entry's type
    uint8_t esdsObject = 0;  // MPEG-4 audio object type indication ('mp4a')
    // trex defaults
    uint32_t defDescription = 1, defDuration = 0, defSize = 0, defFlags = 0;
    std::vector<Sample> samples;
    int64_t nextDts = 0;
    // From the edit list.
    int64_t emptyEdit = 0;   // an empty first segment (movie time scale)
    int64_t mediaTime = 0;   // where the presentation starts in the media
    bool hasEdit = false;
};

constexpr uint32_t kSampleNonSync = 0x10000;

// A top-level box of the file.
struct TopBox {
    uint32_t type;
    uint64_t at, size;
};

// Where a kept top-level box moves in the fast-start file.
struct Move {
    uint64_t from, end, to;
};

class Finisher {
public:
    explicit Finisher(const Mp4Io& io) : m_Io(io) {}
    int32_t Run();
    int32_t RunInFront(uint64_t* length);
    int32_t RunFastStart(const Mp4Io& out);
    int32_t RunFragmented();

private:
    bool ReadAt(uint64_t at, size_t n, std::vector<uint8_t>* out) {
        out->resize(n);
        return n == 0 || m_Io.read(m_Io.ctx, at, out->data(), static_cast<uint32_t>(n)) == 1;
    }
    bool ParseMoov();
    bool ParseMoof(uint64_t at, const std::vector<uint8_t>& moof);
    Track* TrackOf(uint32_t id) {
        for (Track& t : m_Tracks)
            if (t.id == id) return &t;
        return nullptr;
    }
    int32_t Prepare();
    int32_t Append(const std::vector<uint8_t>& moov);
    bool BuildMoov(std::vector<uint8_t>* out);
    uint64_t Relocate(uint64_t offset) const {
        for (const Move& m : m_Moves)
            if (offset >= m.from && offset < m.end) return offset - m.from + m.to;
        return offset;
    }
    void BuildBox(const std::vector<Box>& kids, const uint8_t* src, std::vector<uint8_t>& o, Track* t, int depth);
    void WriteTables(const Track& t, std::vector<uint8_t>& o);
    int64_t PresentedEnd(const Track& t) const;  // in the track's time scale, after the edit
    int64_t MediaSpan(const Track& t) const;     // first presentation to last end, track time scale

    const Mp4Io& m_Io;
    std::vector<uint8_t> m_Moov;
    uint64_t m_MoovAt = 0;
    uint32_t m_MovieScale = 0;
    std::vector<Track> m_Tracks;
    std::vector<uint64_t> m_Retype;  // offsets of boxes to turn into 'free'
    bool m_TooLarge = false;
    std::vector<TopBox> m_Top;                        // the whole top-level boxes
    std::vector<std::pair<uint64_t, uint64_t>> m_Moofs;  // offset, size
    uint64_t m_End = 0;                               // one past the last whole box
    std::vector<Move> m_Moves;                        // empty: the media stays where it is
    bool m_KeepFragments = false;                     // the durations and mehd only
    uint64_t m_MovieDuration = 0;                     // mvhd's, for mehd
};

bool Finisher::ParseMoov() {
    std::vector<Box> top, kids, mdia, minf, stbl;
    const uint8_t* m = m_Moov.data();
    if (!Children(m, 0, m_Moov.size(), &top) || top.size() != 1) return false;
    if (!Children(m, top[0].body, top[0].end, &kids)) return false;
    const Box* mvhd = Find(kids, Tag("mvhd"));
    if (!mvhd || mvhd->end - mvhd->body < 20) return false;
    m_MovieScale = Be32(m + mvhd->body + (m[mvhd->body] == 1 ? 20 : 12));
    if (m_MovieScale == 0) return false;
    for (const Box& k : kids) {
        if (k.type == Tag("trak")) {
            Track t;
            std::vector<Box> tk;
            if (!Children(m, k.body, k.end, &tk)) return false;
            const Box* tkhd = Find(tk, Tag("tkhd"));
            const Box* md = Find(tk, Tag("mdia"));
            if (!tkhd || !md || tkhd->end - tkhd->body < 24) return false;
            t.id = Be32(m + tkhd->body + (m[tkhd->body] == 1 ? 20 : 12));
            if (const Box* edts = Find(tk, Tag("edts"))) {
                std::vector<Box> e;
                if (!Children(m, edts->body, edts->end, &e)) return false;
                if (const Box* elst = Find(e, Tag("elst"))) {
                    const uint8_t* p = m + elst->body;
                    const bool v1 = p[0] == 1;
                    const size_t entry = v1 ? 20 : 12;
                    if (elst->end - elst->body < 8) return false;
                    const uint32_t n = Be32(p + 4);
                    if (n > (elst->end - elst->body - 8) / entry) return false;
                    for (uint32_t i = 0; i < n; ++i) {
                        const uint8_t* q = p + 8 + i * entry;
                        const int64_t dur = v1 ? int64_t(Be64(q)) : int64_t(Be32(q));
                        const int64_t mt = v1 ? int64_t(Be64(q + 8)) : int64_t(int32_t(Be32(q + 4)));
                        if (mt == -1) {
                            t.emptyEdit += dur;
                        } else {
                            t.mediaTime = mt;
                            t.hasEdit = true;
                            break;
                        }
                    }
                }
            }
            if (!Children(m, md->body, md->end, &mdia)) return false;
            const Box* mdhd = Find(mdia, Tag("mdhd"));
            const Box* hdlr = Find(mdia, Tag("hdlr"));
            const Box* mi = Find(mdia, Tag("minf"));
            if (!mdhd || !hdlr || !mi || mdhd->end - mdhd->body < 20 || hdlr->end - hdlr->body < 12) return false;
            t.timescale = Be32(m + mdhd->body + (m[mdhd->body] == 1 ? 20 : 12));
            t.handler = Be32(m + hdlr->body + 8);
            if (t.timescale == 0) return false;
            if (!Children(m, mi->body, mi->end, &minf)) return false;
            const Box* st = Find(minf, Tag("stbl"));
            if (!st || !Children(m, st->body, st->end, &stbl)) return false;
            const Box* stsd = Find(stbl, Tag("stsd"));
            if (!stsd || stsd->end - stsd->body < 16) return false;
            t.codec = Be32(m + stsd->body + 12);
            if (t.codec == Tag("mp4a")) {
                // The esds's DecoderConfigDescriptor names the object type
                // (0x40 AAC, 0x69/0x6B MPEG audio).
                for (size_t i = stsd->body + 16; i + 4 < stsd->end; ++i) {
                    if (Be32(m + i) == Tag("esds")) {
                        for (size_t j = i + 8; j + 2 < stsd->end; ++j) {
                            if (m[j] == 0x04) {  // DecoderConfigDescrTag
                                size_t k = j + 1;
                                while (k < stsd->end && (m[k] & 0x80)) ++k;
                                if (k + 1 < stsd->end) t.esdsObject = m[k + 1];
                                break;
                            }
                        }
                        break;
                    }
                }
            }
            if (TrackOf(t.id)) return false;
            m_Tracks.push_back(t);
        }
    }
    const Box* mvex = Find(kids, Tag("mvex"));
    if (!mvex) return false;
    std::vector<Box> mx;
    if (!Children(m, mvex->body, mvex->end, &mx)) return false;
    for (const Box& b : mx) {
        if (b.type != Tag("trex") || b.end - b.body < 24) continue;
        Track* t = TrackOf(Be32(m + b.body + 4));
        if (!t) continue;
        t->defDescription = Be32(m + b.body + 8);
        t->defDuration = Be32(m + b.body + 12);
        t->defSize = Be32(m + b.body + 16);
        t->defFlags = Be32(m + b.body + 20);
    }
    return !m_Tracks.empty();
}

bool Finisher::ParseMoof(uint64_t moofAt, const std::vector<uint8_t>& moof) {
    const uint8_t* m = moof.data();
    std::vector<Box> top, kids, tk;
    if (!Children(m, 0, moof.size(), &top) || top.size() != 1 || !Children(m, top[0].body, top[0].end, &kids))
        return false;
    uint64_t prevEnd = moofAt;  // where the previous traf's data ended
    for (const Box& traf : kids) {
        if (traf.type != Tag("traf")) continue;
        if (!Children(m, traf.body, traf.end, &tk)) return false;
        const Box* tfhd = Find(tk, Tag("tfhd"));
        if (!tfhd || tfhd->end - tfhd->body < 8) return false;
        const uint8_t* p = m + tfhd->body;
        const uint32_t flags = Be32(p) & 0xFFFFFF;
        Track* t = TrackOf(Be32(p + 4));
        if (!t) return false;
        size_t at = 8;
        const size_t len = tfhd->end - tfhd->body;
        auto need = [&](size_t n) { return at + n <= len; };
        uint64_t base = (flags & 0x20000) ? moofAt : prevEnd;
        uint32_t dDuration = t->defDuration, dSize = t->defSize, dFlags = t->defFlags;
        if (flags & 0x1) {
            if (!need(8)) return false;
            base = Be64(p + at);
            at += 8;
        }
        // The optional 32-bit fields in their order: the description index
        // (skipped), then the defaults of duration, size and flags.
        auto field = [&](uint32_t bit, uint32_t* v) {
            if (!(flags & bit)) return true;
            if (!need(4)) return false;
            if (v) *v = Be32(p + at);
            at += 4;
            return true;
        };
        if (!field(0x2, nullptr) || !field(0x8, &dDuration) || !field(0x10, &dSize) || !field(0x20, &dFlags))
            return false;
        if (const Box* tfdt = Find(tk, Tag("tfdt"))) {
            const uint8_t* q = m + tfdt->body;
            if (tfdt->end - tfdt->body < (q[0] == 1 ? 12u : 8u)) return false;
            const int64_t d = q[0] == 1 ? int64_t(Be64(q + 4)) : int64_t(Be32(q + 4));
            // A gap before the fragment lengthens the last sample, as
            // the plain tables have no other way to say it.
            if (!t->samples.empty() && d > t->nextDts) {
                Sample& last = t->samples.back();
                const int64_t longer = int64_t(last.duration) + (d - t->nextDts);
                if (longer <= int64_t(UINT32_MAX)) last.duration = uint32_t(longer);
            }
            t->nextDts = d;
        }
        uint64_t dataAt = base;
        for (const Box& b : tk) {
            if (b.type != Tag("trun")) continue;
            const uint8_t* r = m + b.body;
            const size_t rl = b.end - b.body;
            if (rl < 8) return false;
            const uint8_t version = r[0];
            const uint32_t rf = Be32(r) & 0xFFFFFF;
            const uint32_t n = Be32(r + 4);
            size_t ra = 8;
            if (rf & 0x1) {
                if (ra + 4 > rl) return false;
                dataAt = base + uint64_t(int64_t(int32_t(Be32(r + ra))));
                ra += 4;
            }
            uint32_t firstFlags = dFlags;
            const bool hasFirst = (rf & 0x4) != 0;
            if (hasFirst) {
                if (ra + 4 > rl) return false;
                firstFlags = Be32(r + ra);
                ra += 4;
            }
            const size_t per = 4 * (((rf & 0x100) != 0) + ((rf & 0x200) != 0) + ((rf & 0x400) != 0) +
                                    ((rf & 0x800) != 0));
            if (per && n > (rl - ra) / per) return false;
            if (t->samples.size() + n > 0x7FFFFFF) {
                m_TooLarge = true;
                return false;
            }
            for (uint32_t i = 0; i < n; ++i) {
                Sample s;
                s.duration = dDuration;
                s.size = dSize;
                uint32_t sf = (i == 0 && hasFirst) ? firstFlags : dFlags;
                s.cts = 0;
                if (rf & 0x100) s.duration = Be32(r + ra), ra += 4;
                if (rf & 0x200) s.size = Be32(r + ra), ra += 4;
                if (rf & 0x400) {
                    const uint32_t f = Be32(r + ra);
                    ra += 4;
                    if (!(i == 0 && hasFirst)) sf = f;
                }
                if (rf & 0x800) {
                    const uint32_t c = Be32(r + ra);
                    ra += 4;
                    s.cts = version == 0 && c > uint32_t(INT32_MAX) ? INT32_MAX : int32_t(c);
                }
                s.sync = (sf & kSampleNonSync) == 0;
                s.offset = dataAt;
                s.dts = t->nextDts;
                dataAt += s.size;
                t->nextDts += s.duration;
                t->samples.push_back(s);
            }
        }
        prevEnd = dataAt;
    }
    return true;
}

int64_t Finisher::MediaSpan(const Track& t) const {
    if (t.samples.empty()) return 0;
    int64_t end = 0;
    for (const Sample& s : t.samples) {
        const int64_t e = s.dts + s.cts + int64_t(s.duration);
        if (e > end) end = e;
    }
    const int64_t start = t.samples[0].dts + t.samples[0].cts;
    return end - start;
}

// The presentation's end in the track's time scale: the media after the
// edit's start, plus an empty edit before it.
int64_t Finisher::PresentedEnd(const Track& t) const {
    if (t.samples.empty()) return 0;
    int64_t end = 0;
    for (const Sample& s : t.samples) {
        const int64_t e = s.dts + s.cts + int64_t(s.duration);
        if (e > end) end = e;
    }
    return end - (t.hasEdit ? t.mediaTime : 0);
}

void WriteTimeBox(std::vector<uint8_t>& o, const uint8_t* src, size_t len, size_t idFields, uint64_t duration,
                  uint32_t type, bool int32Limit) {
    // mvhd, tkhd and mdhd: version/flags, creation and modification
    // times, idFields 32-bit fields, the duration, then the rest. Version 1
    // when the duration needs it.
    const bool v1src = src[0] == 1;
    const size_t timeLen = v1src ? 8 : 4;
    const size_t durAt = 4 + 2 * timeLen + 4 * idFields;
    const size_t restAt = durAt + timeLen;
    if (len < restAt) {
        const size_t at = BeginBox(o, type);
        o.insert(o.end(), src, src + len);
        EndBox(o, at);
        return;
    }
    const bool v1 = v1src || duration >= (int32Limit ? uint64_t(INT32_MAX) : uint64_t(UINT32_MAX));
    const size_t at = BeginBox(o, type);
    o.push_back(v1 ? 1 : 0);
    o.insert(o.end(), src + 1, src + 4);
    for (int i = 0; i < 2; ++i) {
        const uint64_t tv = v1src ? Be64(src + 4 + i * 8) : Be32(src + 4 + i * 4);
        if (v1) Put64(o, tv);
        else Put32(o, uint32_t(tv));
    }
    o.insert(o.end(), src + 4 + 2 * timeLen, src + durAt);
    if (v1) Put64(o, duration);
    else Put32(o, uint32_t(duration));
    o.insert(o.end(), src + restAt, src + len);
    EndBox(o, at);
}

void Finisher::WriteTables(const Track& t, std::vector<uint8_t>& o) {
    const std::vector<Sample>& s = t.samples;
    size_t at;
    // stts
    {
        std::vector<std::pair<uint32_t, uint32_t>> runs;
        for (const Sample& x : s) {
            if (!runs.empty() && runs.back().second == x.duration) ++runs.back().first;
            else runs.push_back({1, x.duration});
        }
        at = BeginBox(o, Tag("stts"));
        Put32(o, 0);
        Put32(o, uint32_t(runs.size()));
        for (const auto& r : runs) Put32(o, r.first), Put32(o, r.second);
        EndBox(o, at);
    }
    const bool video = t.handler == Tag("vide");
    size_t syncs = 0;
    for (const Sample& x : s) syncs += x.sync;
    if (video && syncs > 0 && syncs < s.size()) {
        at = BeginBox(o, Tag("stss"));
        Put32(o, 0);
        Put32(o, uint32_t(syncs));
        for (size_t i = 0; i < s.size(); ++i)
            if (s[i].sync) Put32(o, uint32_t(i + 1));
        EndBox(o, at);
    }
    bool anyCts = false, negative = false;
    for (const Sample& x : s) {
        anyCts |= x.cts != 0;
        negative |= x.cts < 0;
    }
    if (video && anyCts) {
        std::vector<std::pair<uint32_t, int32_t>> runs;
        for (const Sample& x : s) {
            if (!runs.empty() && runs.back().second == x.cts) ++runs.back().first;
            else runs.push_back({1, x.cts});
        }
        at = BeginBox(o, Tag("ctts"));
        Put32(o, negative ? 0x01000000u : 0u);
        Put32(o, uint32_t(runs.size()));
        for (const auto& r : runs) Put32(o, r.first), Put32(o, uint32_t(r.second));
        EndBox(o, at);
    }
    // Chunks: runs of samples back to back in the file.
    std::vector<uint64_t> chunkAt;
    std::vector<uint32_t> chunkLen;
    for (size_t i = 0; i < s.size(); ++i) {
        if (i > 0 && s[i].offset == s[i - 1].offset + s[i - 1].size) {
            ++chunkLen.back();
        } else {
            chunkAt.push_back(Relocate(s[i].offset));
            chunkLen.push_back(1);
        }
    }
    at = BeginBox(o, Tag("stsc"));
    Put32(o, 0);
    const size_t countAt = o.size();
    Put32(o, 0);
    uint32_t entries = 0;
    for (size_t c = 0; c < chunkLen.size(); ++c) {
        if (c > 0 && chunkLen[c] == chunkLen[c - 1]) continue;
        Put32(o, uint32_t(c + 1));
        Put32(o, chunkLen[c]);
        Put32(o, t.defDescription ? t.defDescription : 1);
        ++entries;
    }
    Set32(o, countAt, entries);
    EndBox(o, at);
    // stsz: one size when all are equal.
    bool same = !s.empty();
    for (const Sample& x : s) same &= x.size == s[0].size;
    at = BeginBox(o, Tag("stsz"));
    Put32(o, 0);
    Put32(o, same ? s[0].size : 0);
    Put32(o, uint32_t(s.size()));
    if (!same)
        for (const Sample& x : s) Put32(o, x.size);
    EndBox(o, at);
    const bool wide = !chunkAt.empty() && chunkAt.back() > UINT32_MAX;
    at = BeginBox(o, wide ? Tag("co64") : Tag("stco"));
    Put32(o, 0);
    Put32(o, uint32_t(chunkAt.size()));
    for (uint64_t c : chunkAt) {
        if (wide) Put64(o, c);
        else Put32(o, uint32_t(c));
    }
    EndBox(o, at);
    // Roll recovery, as the mov writer gives it: AAC one sample back for
    // every sample; Opus 80 ms of samples back, none for the first ones.
    std::vector<std::pair<uint32_t, uint32_t>> groups;  // (count, description index)
    std::vector<int16_t> rolls;
    if (s.empty()) return;
    if (t.codec == Tag("mp4a") && t.esdsObject == 0x40) {
        groups.push_back({uint32_t(s.size()), 1});
        rolls.push_back(1);
    } else if (t.codec == Tag("Opus")) {
        const int64_t roll = Rescale(80, 48000, 1000, false);
        int16_t lastDistance = -1;
        for (size_t i = 0; i < s.size(); ++i) {
            int64_t left = roll;
            int distance = 0;
            for (size_t j = i; j-- > 0;) {
                left -= s[j].duration;
                ++distance;
                if (left <= 0) break;
            }
            if (left > 0) distance = 0;
            if (distance > 32) return;  // the writer gives no group then either
            if (i && distance == lastDistance) {
                ++groups.back().first;
            } else {
                uint32_t index = 0;
                if (distance) {
                    rolls.push_back(int16_t(distance));
                    index = uint32_t(rolls.size());
                }
                groups.push_back({1, index});
                lastDistance = int16_t(distance);
            }
        }
    }
    if (rolls.empty()) return;
    at = BeginBox(o, Tag("sgpd"));
    Put32(o, 0x01000000u);
    Put32(o, Tag("roll"));
    Put32(o, 2);
    Put32(o, uint32_t(rolls.size()));
    for (int16_t r : rolls) Put16(o, uint16_t(-r));
    EndBox(o, at);
    at = BeginBox(o, Tag("sbgp"));
    Put32(o, 0);
    Put32(o, Tag("roll"));
    Put32(o, uint32_t(groups.size()));
    for (const auto& g : groups) Put32(o, g.first), Put32(o, g.second);
    EndBox(o, at);
}

// The sample description with the bit rates that a fragmented header
// cannot know: in the esds (MPEG-4 audio) and in a btrt box at the end of
// the sample entry, as the writer gives them for a plain file (the average
// over the whole track, for the peak as well).
void WriteStsd(const Track& t, const uint8_t* src, size_t len, std::vector<uint8_t>& o) {
    uint64_t bytes = 0, ticks = 0;
    for (const Sample& x : t.samples) {
        bytes += x.size;
        ticks += x.duration;
    }
    const int64_t avg64 = ticks ? Rescale(int64_t(bytes * 8), t.timescale, int64_t(ticks), false) : 0;
    const uint32_t avg = avg64 > 0 && avg64 <= int64_t(UINT32_MAX) ? uint32_t(avg64) : 0;
    const size_t base = o.size();
    o.insert(o.end(), src, src + len);
    // One sample entry (what the writer makes): at 16, to the box's end.
    if (avg == 0 || len < 24 || Be32(src + 12) != 1 || Be32(src + 16) != len - 16) return;
    const size_t entry = base + 16;
    for (size_t i = entry + 8; i + 8 < o.size(); ++i) {
        if (Be32(o.data() + i) != Tag("esds")) continue;
        for (size_t j = i + 8; j + 1 < o.size(); ++j) {
            if (o[j] != 0x04) continue;  // DecoderConfigDescrTag
            size_t k = j + 1;
            while (k < o.size() && (o[k] & 0x80)) ++k;
            const size_t max = k + 1 + 5;  // object type, stream type, buffer size
            if (max + 8 <= o.size() && Be32(o.data() + max) == 0 && Be32(o.data() + max + 4) == 0) {
                Set32(o, max, avg);
                Set32(o, max + 4, avg);
            }
            break;
        }
        break;
    }
    if (len >= 36 && Be32(src + len - 20) == 20 && Be32(src + len - 16) == Tag("btrt")) return;
    Put32(o, 20);
    Put32(o, Tag("btrt"));
    Put32(o, 0);
    Put32(o, avg);
    Put32(o, avg);
    Set32(o, entry, Be32(o.data() + entry) + 20);
    Set32(o, base, Be32(o.data() + base) + 20);
}

// Copies the boxes in kids, rebuilding the ones whose content changes.
void Finisher::BuildBox(const std::vector<Box>& kids, const uint8_t* m, std::vector<uint8_t>& o, Track* t,
                        int depth) {
    for (const Box& b : kids) {
        const uint8_t* body = m + b.body;
        const size_t len = b.end - b.body;
        const bool container = b.type == Tag("trak") || b.type == Tag("mdia") || b.type == Tag("minf") ||
                               b.type == Tag("edts") || (b.type == Tag("moov") && depth == 0);
        if (b.type == Tag("mvex") && !m_KeepFragments) continue;  // no fragments any more
        if (b.type == Tag("mvex")) {
            // The fragments' defaults with the whole length in front (mehd).
            std::vector<Box> sub;
            Children(m, b.body, b.end, &sub);
            const size_t at = BeginBox(o, b.type);
            const bool v1 = m_MovieDuration > UINT32_MAX;
            const size_t mehd = BeginBox(o, Tag("mehd"));
            Put32(o, v1 ? 0x01000000u : 0u);
            if (v1) Put64(o, m_MovieDuration);
            else Put32(o, uint32_t(m_MovieDuration));
            EndBox(o, mehd);
            for (const Box& k : sub)
                if (k.type != Tag("mehd")) o.insert(o.end(), m + k.start, m + k.end);
            EndBox(o, at);
        } else if (container) {
            Track* tt = t;
            std::vector<Box> sub;
            Children(m, b.body, b.end, &sub);  // checked by ParseMoov
            if (b.type == Tag("trak")) {
                const Box* tkhd = Find(sub, Tag("tkhd"));
                tt = tkhd ? TrackOf(Be32(m + tkhd->body + (m[tkhd->body] == 1 ? 20 : 12))) : nullptr;
            }
            const size_t at = BeginBox(o, b.type);
            BuildBox(sub, m, o, tt, depth + 1);
            EndBox(o, at);
        } else if (b.type == Tag("stbl") && t && !m_KeepFragments) {
            std::vector<Box> sub;
            Children(m, b.body, b.end, &sub);
            const size_t at = BeginBox(o, b.type);
            if (const Box* stsd = Find(sub, Tag("stsd"))) WriteStsd(*t, m + stsd->start, stsd->end - stsd->start, o);
            WriteTables(*t, o);
            EndBox(o, at);
        } else if (b.type == Tag("mvhd")) {
            uint64_t longest = 0;
            uint32_t nextId = 1;
            for (const Track& x : m_Tracks) {
                if (x.samples.empty()) continue;
                const int64_t d = Rescale(PresentedEnd(x), m_MovieScale, x.timescale, true) +
                                  (x.hasEdit ? x.emptyEdit : 0);
                if (d > 0 && uint64_t(d) > longest) longest = uint64_t(d);
                if (x.id >= nextId) nextId = x.id + 1;
            }
            const size_t start = o.size();
            m_MovieDuration = longest;
            WriteTimeBox(o, body, len, 1, longest, b.type, false);
            // next_track_ID: the last field.
            if (o.size() - start >= 12) Set32(o, o.size() - 4, nextId);
        } else if (b.type == Tag("tkhd") && t) {
            const int64_t d = t->samples.empty() ? 0
                                                 : Rescale(PresentedEnd(*t), m_MovieScale, t->timescale, true) +
                                                       (t->hasEdit ? t->emptyEdit : 0);
            WriteTimeBox(o, body, len, 2, uint64_t(d > 0 ? d : 0), b.type, true);
        } else if (b.type == Tag("mdhd") && t) {
            WriteTimeBox(o, body, len, 1, uint64_t(MediaSpan(*t)), b.type, true);
        } else if (b.type == Tag("elst") && t && len >= 8) {
            // The entries as written, the open one (duration 0) set to what
            // the media presents from its start to its end.
            const bool v1src = body[0] == 1;
            const size_t entry = v1src ? 20 : 12;
            const uint32_t n = Be32(body + 4);
            struct E {
                int64_t dur, time;
                uint32_t rate;
            };
            std::vector<E> es;
            for (uint32_t i = 0; i < n && 8 + (i + 1) * entry <= len; ++i) {
                const uint8_t* q = body + 8 + i * entry;
                E e;
                e.dur = v1src ? int64_t(Be64(q)) : int64_t(Be32(q));
                e.time = v1src ? int64_t(Be64(q + 8)) : int64_t(int32_t(Be32(q + 4)));
                e.rate = Be32(q + (v1src ? 16 : 8));
                if (e.dur == 0 && e.time != -1 && !t->samples.empty()) {
                    // As the writer sums it: the media span rounded up, less
                    // the part before the edit's start rounded down.
                    const int64_t first = t->samples[0].dts + t->samples[0].cts;
                    e.dur = Rescale(MediaSpan(*t), m_MovieScale, t->timescale, true);
                    if (t->emptyEdit == 0) e.dur += Rescale(first - e.time, m_MovieScale, t->timescale, false);
                    if (e.dur < 0) e.dur = 0;
                }
                es.push_back(e);
            }
            bool v1 = v1src;
            for (const E& e : es) v1 |= e.dur >= int64_t(INT32_MAX) || e.time >= int64_t(INT32_MAX);
            const size_t at = BeginBox(o, b.type);
            o.push_back(v1 ? 1 : 0);
            o.insert(o.end(), body + 1, body + 4);
            Put32(o, uint32_t(es.size()));
            for (const E& e : es) {
                if (v1) Put64(o, uint64_t(e.dur)), Put64(o, uint64_t(e.time));
                else Put32(o, uint32_t(e.dur)), Put32(o, uint32_t(e.time));
                Put32(o, e.rate);
            }
            EndBox(o, at);
        } else {
            o.insert(o.end(), m + b.start, m + b.end);
        }
    }
}

bool Finisher::BuildMoov(std::vector<uint8_t>* out) {
    std::vector<Box> top;
    if (!Children(m_Moov.data(), 0, m_Moov.size(), &top)) return false;
    out->clear();
    BuildBox(top, m_Moov.data(), *out, nullptr, 0);
    return true;
}

// Reads the top-level boxes, the moov and every fragment's track runs.
int32_t Finisher::Prepare() {
    // The top-level boxes, read from their headers.
    std::vector<uint8_t> head;
    uint64_t at = 0;
    bool sawMoov = false, sawMoof = false;
    while (at + 8 <= m_Io.size) {
        if (!ReadAt(at, 16 <= m_Io.size - at ? 16 : 8, &head)) return kMp4IoFailed;
        uint64_t size = Be32(head.data());
        const uint32_t type = Be32(head.data() + 4);
        if (size == 1) {
            if (head.size() < 16) break;
            size = Be64(head.data() + 8);
        } else if (size == 0) {
            size = m_Io.size - at;
        }
        if (size < 8 || size > m_Io.size - at) break;  // a cut box: the finisher stops before it
        if (type == Tag("moov")) {
            if (sawMoov) return kMp4Unreadable;
            if (size > 64u * 1024 * 1024) return kMp4TooLarge;
            sawMoov = true;
            m_MoovAt = at;
            if (!ReadAt(at, size_t(size), &m_Moov)) return kMp4IoFailed;
        } else if (type == Tag("moof")) {
            if (!sawMoov) return kMp4Unreadable;
            if (size > 64u * 1024 * 1024) return kMp4TooLarge;
            sawMoof = true;
            m_Moofs.push_back({at, size});
        } else if (type == Tag("mfra")) {
            m_Retype.push_back(at);
        }
        m_Top.push_back(TopBox{type, at, size});
        at += size;
        m_End = at;
    }
    if (!sawMoov || !sawMoof) return kMp4NotFragmented;
    if (!ParseMoov()) return kMp4Unreadable;
    std::vector<uint8_t> moof;
    for (const auto& f : m_Moofs) {
        if (!ReadAt(f.first, size_t(f.second), &moof)) return kMp4IoFailed;
        if (!ParseMoof(f.first, moof)) return m_TooLarge ? kMp4TooLarge : kMp4Unreadable;
        // A run that points past the whole boxes (a cut file) is not taken.
        for (const Track& t : m_Tracks)
            if (!t.samples.empty() && t.samples.back().offset + t.samples.back().size > m_End) return kMp4Unreadable;
    }
    return kMp4Finished;
}

int32_t Finisher::Run() {
    const int32_t prepared = Prepare();
    if (prepared != kMp4Finished) return prepared;
    std::vector<uint8_t> moov;
    if (!BuildMoov(&moov)) return kMp4Unreadable;
    if (moov.size() > UINT32_MAX) return kMp4TooLarge;
    return Append(moov);
}

// The plain form with the new moov after the media (Prepare has run).
int32_t Finisher::Append(const std::vector<uint8_t>& moov) {
    const uint64_t end = m_End;
    const auto& moofs = m_Moofs;
    // The new moov after the last whole box, synced before anything else
    // changes: until the retyping the file reads as the fragmented one.
    if (m_Io.write(m_Io.ctx, end, moov.data(), uint32_t(moov.size())) != 1 || m_Io.sync(m_Io.ctx) != 1)
        return kMp4IoFailed;
    // The old moov becomes a free box that spans everything up to the new
    // one, in one small write: the fragments inside it are out of every
    // reader's sight at once, and the file is the plain one from here on.
    // Then the fragment headers are retyped where they lie, and last the
    // free box is given back its own size, which brings the mdat boxes
    // back to the top level.
    static const uint8_t kFree[4] = {'f', 'r', 'e', 'e'};
    const uint64_t span = end - m_MoovAt;
    std::vector<uint8_t> cover;
    if (span <= UINT32_MAX) {
        Put32(cover, uint32_t(span));
        Put32(cover, Tag("free"));
    } else {
        Put32(cover, 1);
        Put32(cover, Tag("free"));
        Put64(cover, span);
    }
    if (m_Io.write(m_Io.ctx, m_MoovAt, cover.data(), uint32_t(cover.size())) != 1 || m_Io.sync(m_Io.ctx) != 1)
        return kMp4IoFailed;
    for (const auto& f : moofs)
        if (m_Io.write(m_Io.ctx, f.first + 4, kFree, 4) != 1) return kMp4IoFailed;
    for (uint64_t r : m_Retype)
        if (m_Io.write(m_Io.ctx, r + 4, kFree, 4) != 1) return kMp4IoFailed;
    if (m_Io.sync(m_Io.ctx) != 1) return kMp4IoFailed;
    std::vector<uint8_t> own;
    Put32(own, uint32_t(m_Moov.size()));
    Put32(own, Tag("free"));
    if (m_Io.write(m_Io.ctx, m_MoovAt, own.data(), uint32_t(own.size())) != 1) return kMp4IoFailed;
    return m_Io.sync(m_Io.ctx) == 1 ? kMp4Finished : kMp4IoFailed;
}

// The plain form with the moov in front, in the free box after the old
// moov (Mp4Finish.h): the moov appended as Run does, so that the file
// reads whole at every step; then copied into the free box behind its
// header, revealed by one write of that header, and the appended copy
// turned into a free box. The moov is the same bytes in both places: no
// media moves, so no chunk offset changes.
int32_t Finisher::RunInFront(uint64_t* length) {
    const int32_t prepared = Prepare();
    if (prepared != kMp4Finished) return prepared;
    const uint64_t roomAt = m_MoovAt + m_Moov.size();
    uint64_t room = 0;
    for (const TopBox& b : m_Top)
        if (b.at == roomAt && b.type == Tag("free")) room = b.size;
    std::vector<uint8_t> moov;
    if (!BuildMoov(&moov)) return kMp4Unreadable;
    if (moov.size() > UINT32_MAX) return kMp4TooLarge;
    const uint64_t m = moov.size();
    if (m != room && m + 8 > room) return kMp4NoRoom;
    // Where the media ends: the last box that the finished file keeps
    // (what follows, the fragment index and the appended copy, is free).
    uint64_t media = roomAt + room;
    for (const TopBox& b : m_Top)
        if (b.type != Tag("moof") && b.type != Tag("mfra") && b.type != Tag("free") && b.type != Tag("skip") &&
            b.at + b.size > media)
            media = b.at + b.size;
    const uint64_t copyAt = m_End;
    const int32_t appended = Append(moov);
    if (appended != kMp4Finished) return appended;
    // Behind the free box's header: the moov's payload, and the free box
    // of the rest after it.
    std::vector<uint8_t> body(moov.begin() + 8, moov.end());
    if (m < room) {
        Put32(body, uint32_t(room - m));
        Put32(body, Tag("free"));
    }
    if (m_Io.write(m_Io.ctx, roomAt + 8, body.data(), uint32_t(body.size())) != 1 || m_Io.sync(m_Io.ctx) != 1)
        return kMp4IoFailed;
    if (m_Io.write(m_Io.ctx, roomAt, moov.data(), 8) != 1 || m_Io.sync(m_Io.ctx) != 1) return kMp4IoFailed;
    static const uint8_t kFree[4] = {'f', 'r', 'e', 'e'};
    if (m_Io.write(m_Io.ctx, copyAt + 4, kFree, 4) != 1 || m_Io.sync(m_Io.ctx) != 1) return kMp4IoFailed;
    if (length) *length = media;
    return kMp4Finished;
}

// The fast-start form into out: the ftyp, the new moov, then the media
// boxes in their order, each whole, the chunk offsets pointing where they
// land. The fragment headers, the old moov, the fragment index and any
// free box stay behind.
int32_t Finisher::RunFastStart(const Mp4Io& out) {
    const int32_t prepared = Prepare();
    if (prepared != kMp4Finished) return prepared;
    std::vector<const TopBox*> front, kept;
    for (const TopBox& b : m_Top) {
        if (b.type == Tag("ftyp") && b.at < m_MoovAt) front.push_back(&b);
        else if (b.type != Tag("moov") && b.type != Tag("moof") && b.type != Tag("mfra") &&
                 b.type != Tag("free") && b.type != Tag("skip"))
            kept.push_back(&b);
    }
    uint64_t head = 0;
    for (const TopBox* b : front) head += b->size;
    // The moov's size decides where the media goes, which decides the
    // offsets' width (stco or co64) and so the moov's size: from a guess of
    // none, the sizes only grow (an offset once wide stays wide), so this
    // settles in a few rounds.
    std::vector<uint8_t> moov;
    uint64_t guess = 0;
    for (int round = 0;; ++round) {
        if (round == 8) return kMp4Unreadable;
        m_Moves.clear();
        uint64_t to = head + guess;
        for (const TopBox* b : kept) {
            m_Moves.push_back(Move{b->at, b->at + b->size, to});
            to += b->size;
        }
        if (!BuildMoov(&moov)) return kMp4Unreadable;
        if (moov.size() > UINT32_MAX) return kMp4TooLarge;
        if (moov.size() == guess) break;
        guess = moov.size();
    }
    // Copies [from, from + n) of the input to at in the output.
    std::vector<uint8_t> buf;
    auto copy = [&](uint64_t from, uint64_t n, uint64_t at) {
        while (n > 0) {
            const uint32_t piece = n < (1u << 20) ? uint32_t(n) : (1u << 20);
            if (!ReadAt(from, piece, &buf) || out.write(out.ctx, at, buf.data(), piece) != 1) return false;
            from += piece;
            at += piece;
            n -= piece;
        }
        return true;
    };
    uint64_t at = 0;
    for (const TopBox* b : front) {
        if (!copy(b->at, b->size, at)) return kMp4IoFailed;
        at += b->size;
    }
    if (out.write(out.ctx, at, moov.data(), uint32_t(moov.size())) != 1) return kMp4IoFailed;
    for (const Move& m : m_Moves)
        if (!copy(m.from, m.end - m.from, m.to)) return kMp4IoFailed;
    return out.sync(out.ctx) == 1 ? kMp4Finished : kMp4IoFailed;
}

// A fragmented file kept fragmented: the moov in place with the whole
// file's durations (mvhd, tkhd, mdhd) and a mehd, grown into the free box
// that follows it, the moov and the free box's new header in one write;
// the fragment index's moof offsets moved past that free box where the
// writer did not count it.
int32_t Finisher::RunFragmented() {
    const int32_t prepared = Prepare();
    if (prepared != kMp4Finished) return prepared;
    const uint64_t oldSize = m_Moov.size();
    const uint64_t after = m_MoovAt + oldSize;
    uint64_t room = 0;
    for (const TopBox& b : m_Top)
        if (b.at == after && b.type == Tag("free")) room = b.size;
    m_KeepFragments = true;
    // The mvhd comes before mvex in the moov, so the movie's duration is
    // known when mehd is written.
    std::vector<uint8_t> moov;
    if (!BuildMoov(&moov)) return kMp4Unreadable;
    const uint64_t total = oldSize + room;
    if (moov.size() != total && moov.size() + 8 > total) return kMp4TooLarge;  // no room: left as it is
    if (moov.size() < total) {
        Put32(moov, uint32_t(total - moov.size()));
        Put32(moov, Tag("free"));
    }
    // The fragment index: written by libavformat, which does not see the
    // free box, so its moof offsets after the moov are short by its size.
    std::vector<std::vector<uint8_t>> index;
    std::vector<uint64_t> indexAt;
    for (uint64_t mfraAt : m_Retype) {
        std::vector<uint8_t> mfra;
        uint64_t size = 0;
        for (const TopBox& b : m_Top)
            if (b.at == mfraAt) size = b.size;
        if (size > 64u * 1024 * 1024 || !ReadAt(mfraAt, size_t(size), &mfra)) return kMp4IoFailed;
        std::vector<Box> top, kids;
        if (!Children(mfra.data(), 0, mfra.size(), &top) || top.size() != 1 ||
            !Children(mfra.data(), top[0].body, top[0].end, &kids))
            continue;
        bool good = true, moved = false;
        for (const Box& k : kids) {
            if (k.type != Tag("tfra")) continue;
            uint8_t* p = mfra.data() + k.body;
            const size_t len = k.end - k.body;
            if (len < 16) {
                good = false;
                break;
            }
            const bool v1 = p[0] == 1;
            const uint32_t sizes = Be32(p + 8);
            const size_t entry = (v1 ? 16 : 8) + ((sizes >> 4) & 3) + 1 + ((sizes >> 2) & 3) + 1 + (sizes & 3) + 1;
            const uint32_t n = Be32(p + 12);
            if (n > (len - 16) / entry) {
                good = false;
                break;
            }
            for (uint32_t i = 0; i < n; ++i) {
                uint8_t* e = p + 16 + i * entry + (v1 ? 8 : 4);
                uint64_t off = v1 ? Be64(e) : Be32(e);
                if (room > 0 && off >= after) {
                    off += room;
                    moved = true;
                }
                bool atMoof = false;
                for (const auto& f : m_Moofs) atMoof |= f.first == off;
                if (!atMoof || (!v1 && off > UINT32_MAX)) {
                    good = false;
                    break;
                }
                for (int j = v1 ? 7 : 3; j >= 0; --j, off >>= 8) e[j] = uint8_t(off);
            }
            if (!good) break;
        }
        if (!good) {
            // An index that does not point at the fragments: out of sight.
            index.push_back({'f', 'r', 'e', 'e'});
            indexAt.push_back(mfraAt + 4);
        } else if (moved) {
            index.push_back(mfra);
            indexAt.push_back(mfraAt);
        }
    }
    if (m_Io.write(m_Io.ctx, m_MoovAt, moov.data(), uint32_t(moov.size())) != 1 || m_Io.sync(m_Io.ctx) != 1)
        return kMp4IoFailed;
    for (size_t i = 0; i < index.size(); ++i)
        if (m_Io.write(m_Io.ctx, indexAt[i], index[i].data(), uint32_t(index[i].size())) != 1) return kMp4IoFailed;
    return m_Io.sync(m_Io.ctx) == 1 ? kMp4Finished : kMp4IoFailed;
}

// The file adapter: stdio with 64-bit offsets.
struct FileCtx {
    FILE* f;
};

bool SeekTo(FILE* f, uint64_t at) {
#if defined(_WIN32)
    return _fseeki64(f, static_cast<int64_t>(at), SEEK_SET) == 0;
#else
    return fseeko(f, static_cast<off_t>(at), SEEK_SET) == 0;
#endif
}

int32_t FileRead(void* ctx, uint64_t at, void* buf, uint32_t n) {
    FILE* f = static_cast<FileCtx*>(ctx)->f;
    return SeekTo(f, at) && std::fread(buf, 1, n, f) == n ? 1 : 0;
}
int32_t FileWrite(void* ctx, uint64_t at, const void* buf, uint32_t n) {
    FILE* f = static_cast<FileCtx*>(ctx)->f;
    return SeekTo(f, at) && std::fwrite(buf, 1, n, f) == n ? 1 : 0;
}
int32_t FileSync(void* ctx) { return std::fflush(static_cast<FileCtx*>(ctx)->f) == 0 ? 1 : 0; }

}  // namespace

int32_t Mp4Finish(const Mp4Io& io) {
    Finisher f(io);
    return f.Run();
}

namespace {

FILE* OpenPath(const VexaChar* path, const char* mode) {
#if defined(_WIN32)
    const std::wstring m(mode, mode + std::strlen(mode));
    return _wfopen(path, m.c_str());
#else
    return std::fopen(kx::Utf16ToUtf8(path).c_str(), mode);
#endif
}

FILE* OpenPath(const std::vector<VexaChar>& path, const char* mode) { return OpenPath(path.data(), mode); }

// The file's length, its position then at the end; -1 when it cannot tell.
int64_t SizeOf(FILE* f) {
#if defined(_WIN32)
    return _fseeki64(f, 0, SEEK_END) == 0 ? _ftelli64(f) : -1;
#else
    return fseeko(f, 0, SEEK_END) == 0 ? int64_t(ftello(f)) : -1;
#endif
}

}  // namespace

int32_t Mp4FinishFile(const VexaChar* path) {
    FILE* f = OpenPath(path, "r+b");
    if (!f) return kMp4IoFailed;
    FileCtx c{f};
    Mp4Io io{&c, FileRead, FileWrite, FileSync, 0};
    int32_t r = kMp4IoFailed;
    const int64_t size = SizeOf(f);
    if (size >= 0) {
        io.size = static_cast<uint64_t>(size);
        r = Mp4Finish(io);
    }
    if (std::fclose(f) != 0 && r == kMp4Finished) r = kMp4IoFailed;
    return r;
}

int32_t Mp4FinishInFront(const Mp4Io& io, uint64_t* length) {
    Finisher f(io);
    return f.RunInFront(length);
}

int32_t Mp4FinishInFrontFile(const VexaChar* path) {
    FILE* f = OpenPath(path, "r+b");
    if (!f) return kMp4IoFailed;
    FileCtx c{f};
    Mp4Io io{&c, FileRead, FileWrite, FileSync, 0};
    int32_t r = kMp4IoFailed;
    uint64_t length = 0;
    const int64_t size = SizeOf(f);
    if (size >= 0) {
        io.size = static_cast<uint64_t>(size);
        r = Mp4FinishInFront(io, &length);
    }
    // The free boxes after the media (the fragment index, the appended
    // copy of the moov) are cut off: the file ends with its last mdat.
    if (r == kMp4Finished && std::fflush(f) == 0 && length > 0 && length < io.size) {
#if defined(_WIN32)
        if (_chsize_s(_fileno(f), int64_t(length)) != 0) r = kMp4IoFailed;
#else
        if (ftruncate(fileno(f), off_t(length)) != 0) r = kMp4IoFailed;
#endif
    }
    if (std::fclose(f) != 0 && r == kMp4Finished) r = kMp4IoFailed;
    return r;
}

uint64_t Mp4IndexEstimate(double seconds, double fps, uint32_t audioRate, uint32_t audioFrame) {
    if (!(seconds > 0) || seconds > 1e7) return seconds > 0 ? kMp4MaxReserve : 0;
    // Counts as doubles, bounded before they turn into integers.
    auto count = [](double v) { return v >= 1e12 ? uint64_t(1e12) : uint64_t(v) + 1; };
    uint64_t bytes = 0, tracks = 0;
    if (fps > 0 && fps <= 1000) {
        // stsz 4, ctts 8 (a B-frame's offset rarely repeats).
        bytes += count(seconds * fps) * 12;
        ++tracks;
    }
    if (audioRate > 0) {
        const double frame = audioFrame > 0 ? double(audioFrame) : 1024.0;
        // stsz 4, and a byte for the time table's runs and roll groups
        // (a codec frame's length is the same but for the last).
        bytes += count(seconds * double(audioRate) / frame) * 5;
        ++tracks;
    }
    // Four chunks a second in each track: a 64-bit offset and a chunk
    // table entry each, and a sync sample entry (a key frame starts one).
    bytes += tracks * count(seconds * 4) * (8 + 12 + 4);
    bytes += bytes / 8 + 4096;
    return bytes < kMp4MaxReserve ? bytes : kMp4MaxReserve;
}

int32_t Mp4FinishFastStart(const Mp4Io& in, const Mp4Io& out) {
    Finisher f(in);
    return f.RunFastStart(out);
}

namespace {

bool RemovePath(const std::vector<VexaChar>& path) {
#if defined(_WIN32)
    return DeleteFileW(path.data()) != 0;
#else
    return std::remove(kx::Utf16ToUtf8(path.data()).c_str()) == 0;
#endif
}

// Puts from in the place of to in one step (a reader sees one or the other).
bool MoveOver(const std::vector<VexaChar>& from, const std::vector<VexaChar>& to) {
#if defined(_WIN32)
    return MoveFileExW(from.data(), to.data(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
#else
    return std::rename(kx::Utf16ToUtf8(from.data()).c_str(), kx::Utf16ToUtf8(to.data()).c_str()) == 0;
#endif
}

}  // namespace

int32_t Mp4FinishFastStartFile(const VexaChar* path) {
    std::vector<VexaChar> name, temp;
    for (const VexaChar* c = path; *c; ++c) name.push_back(*c);
    temp = name;
    static const char kSuffix[] = ".faststart";
    for (const char* c = kSuffix; *c; ++c) temp.push_back(VexaChar(*c));
    name.push_back(0);
    temp.push_back(0);
    FILE* f = OpenPath(name, "rb");
    if (!f) return kMp4IoFailed;
    const int64_t size = SizeOf(f);
    FILE* t = size >= 0 ? OpenPath(temp, "wb") : nullptr;
    if (!t) {
        std::fclose(f);
        return kMp4IoFailed;
    }
    FileCtx in{f}, out{t};
    Mp4Io io{&in, FileRead, FileWrite, FileSync, uint64_t(size)};
    Mp4Io to{&out, FileRead, FileWrite, FileSync, 0};
    int32_t r = Mp4FinishFastStart(io, to);
    std::fclose(f);
    if (std::fclose(t) != 0 && r == kMp4Finished) r = kMp4IoFailed;
    if (r == kMp4Finished && !MoveOver(temp, name)) r = kMp4IoFailed;
    if (r != kMp4Finished) RemovePath(temp);
    return r;
}

int32_t Mp4CompleteFragmented(const Mp4Io& io) {
    Finisher f(io);
    return f.RunFragmented();
}

int32_t Mp4CompleteFragmentedFile(const VexaChar* path) {
    std::vector<VexaChar> name(path, path + std::char_traits<VexaChar>::length(path));
    name.push_back(0);
    FILE* f = OpenPath(name, "r+b");
    if (!f) return kMp4IoFailed;
    const int64_t size = SizeOf(f);
    FileCtx c{f};
    Mp4Io io{&c, FileRead, FileWrite, FileSync, size >= 0 ? uint64_t(size) : 0};
    int32_t r = size >= 0 ? Mp4CompleteFragmented(io) : kMp4IoFailed;
    if (std::fclose(f) != 0 && r == kMp4Finished) r = kMp4IoFailed;
    return r;
}

uint64_t Mp4WholeLength(const Mp4Io& io) {
    uint64_t at = 0, fragment = 0;  // fragment: where the open moof began
    bool moov = false, open = false;
    uint8_t h[16];
    while (at + 8 <= io.size) {
        const uint32_t n = io.size - at >= 16 ? 16 : 8;
        if (io.read(io.ctx, at, h, n) != 1) return 0;
        uint64_t size = Be32(h);
        const uint32_t type = Be32(h + 4);
        if (size == 1) {
            if (n < 16) break;
            size = Be64(h + 8);
        } else if (size == 0) {
            size = io.size - at;
        }
        if (size < 8 || size > io.size - at) break;
        if (type == Tag("moov")) moov = true;
        if (type == Tag("moof")) {
            open = true;
            fragment = at;
        } else if (type == Tag("mdat")) {
            open = false;
        }
        at += size;
    }
    if (!moov) return 0;
    if (at == io.size && !open) return at;
    return open ? fragment : at;
}

int32_t Mp4TrimFile(const VexaChar* path) {
    FILE* f = OpenPath(path, "r+b");
    if (!f) return kMp4IoFailed;
    FileCtx c{f};
    Mp4Io io{&c, FileRead, FileWrite, FileSync, 0};
    const int64_t size = SizeOf(f);
    int32_t r = kMp4IoFailed;
    if (size >= 0) {
        io.size = uint64_t(size);
        const uint64_t whole = Mp4WholeLength(io);
        if (whole == 0) {
            r = kMp4Unreadable;
        } else if (whole == io.size) {
            r = kMp4Finished;
        } else {
#if defined(_WIN32)
            r = _chsize_s(_fileno(f), int64_t(whole)) == 0 ? kMp4Finished : kMp4IoFailed;
#else
            r = ftruncate(fileno(f), off_t(whole)) == 0 ? kMp4Finished : kMp4IoFailed;
#endif
        }
    }
    if (std::fclose(f) != 0 && r == kMp4Finished) r = kMp4IoFailed;
    return r;
}

const char* Mp4FinishText(int32_t result) {
    switch (result) {
        case kMp4Finished: return "finished";
        case kMp4NotFragmented: return "not fragmented";
        case kMp4Unreadable: return "boxes it cannot read";
        case kMp4IoFailed: return "a read or write failed";
        case kMp4TooLarge: return "tables too large";
        case kMp4NoRoom: return "the index does not fit the space reserved in front";
        default: return "unknown result";
    }
}

}  // namespace kxav
