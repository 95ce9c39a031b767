// Encoder tests: revise cases, encode cycles on guarded buffers, leaks,
// the calling convention and (strict) a random sequence.
#include <algorithm>
#include <cstring>
#include <limits>

#include "CheckedCall.h"
#include "Checks.h"
#include "Drive.h"
#include "Report.h"
#include "Text.h"

namespace qz {
namespace {

// Runs one named test against one encoder and reports through Fail, Warn, Skip and Data. The
// tables of picture and sound cases are turned into full parameter records, which the encoder's
// revise callback may alter before anything is created or encoded. RunEncoderTest checks the
// callback slots and the encoder kind first, because the tests behind it treat whatever is not
// video as audio. The encode, leak and calling convention tests share Cycle, which takes one
// instance from revise to destroy, while the random test keeps several instances alive at once.
struct VideoCase {
    int32_t w, h;
    double fps;
};
struct AudioCase {
    int32_t rate, channels, bits;
};

// The order matters: TypicalParams walks the table from the front and low strictness uses only the
// first entries, so the cases an encoder is likeliest to accept belong at the top.
const VideoCase kTypicalVideo[] = {{320, 240, 25.0}, {352, 288, 25.0}, {640, 480, 29.97002997002997},
                                   {160, 120, 25.0}, {720, 576, 25.0},  {1280, 720, 50.0},
                                   {1920, 1080, 23.976023976023978}};
// Sizes on and just past the accepted limit of 16384, odd and one-sided shapes, zero and negative
// sides, and extreme rates. A refusal is a valid answer here, so these cases don't count towards
// the typical total.
const VideoCase kEdgeVideo[] = {{1, 1, 25.0},     {2, 2, 25.0},        {3, 5, 25.0},       {16384, 16384, 25.0},
                                {16384, 2, 25.0}, {2, 16384, 25.0},    {0, 0, 25.0},       {-16, -16, 25.0},
                                {16385, 16385, 25.0}, {0, 480, 25.0},  {640, 480, 0.5},    {640, 480, 1000.0},
                                {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max(), 25.0}};
// Entry 0 is never applied: the loops in TestRevise keep the case's own rate at index 0 and take a
// rate from here only from index 1 on.
const double kRates[] = {25.0, 29.97002997002997, 24.0, 50.0, 60.0, 1.0, 120.0};
const AudioCase kTypicalAudio[] = {{44100, 2, 16}, {48000, 2, 16}, {44100, 1, 16}, {48000, 1, 16},
                                   {22050, 2, 16}, {32000, 2, 16}, {16000, 1, 16}, {8000, 1, 16},
                                   {96000, 2, 16}, {11025, 1, 16}};
// Pairs around the accepted sample rates (1000 and 999, 768000 and 768001), then channel counts up
// to one past the manager's 8, then sample sizes other than 16 bits.
const AudioCase kEdgeAudio[] = {{1000, 1, 16},  {768000, 2, 16},  {192000, 2, 16}, {999, 2, 16},   {0, 2, 16},
                                {-1, 2, 16},    {768001, 2, 16},  {2000000, 2, 16}, {44100, 0, 16}, {44100, -1, 16},
                                {44100, 3, 16}, {44100, 6, 16},   {44100, 8, 16},  {44100, 9, 16},
                                {44100, 2, 0},   {44100, 2, 8},  {44100, 2, 24},
                                {44100, 2, 32}};

// Takes the array by reference, so the length comes from its type and a plain pointer doesn't
// compile.
template <class T, size_t N>
size_t Count(const T (&)[N]) {
    return N;
}

// The audio side is set to PCMS, which is fed raw, so the encoder under test is the only codec the
// record asks for.
EncParam VideoParams(const EncoderDesc& e, const VideoCase& c) {
    EncParam p = BaseParams();
    p.video.dwFourCC = e.dwFourCC;
    p.audio.dwFourCC = VEXA_FOURCC('P', 'C', 'M', 'S');
    p.video.nWidth = c.w;
    p.video.nHeight = c.h;
    p.video.dFrameRate = c.fps;
    return p;
}

// bNoVideo is set so that the record describes a file with sound alone; the remaining video fields
// keep their base values.
EncParam AudioParams(const EncoderDesc& e, const AudioCase& c) {
    EncParam p = BaseParams();
    p.bNoVideo = 1;
    p.audio.dwFourCC = e.dwFourCC;
    p.audio.nSampleRate = c.rate;
    p.audio.nChannels = c.channels;
    p.audio.nBitsPerSample = c.bits;
    return p;
}

std::string VideoWords(const VideoCase& c) { return Format("%dx%d at %g fps", c.w, c.h, c.fps); }
std::string AudioWords(const AudioCase& c) {
    return Format("%d Hz, %d channels, %d bits", c.rate, c.channels, c.bits);
}

// The first typical case that the encoder's revise accepts, revised.
bool TypicalParams(const EncoderDesc& e, int nth, EncParam& out, std::string& words) {
    // Counts accepted cases, not table positions. With nth 1, the first accepted case compares 0
    // with 1 and is passed over, and the second compares 1 with 1 and is returned. When too few
    // are accepted, the result is false, out is untouched and words names the last case tried.
    int found = 0;
    const bool video = e.nType == VEXA_ENCODER_VIDEO;
    const size_t n = video ? Count(kTypicalVideo) : Count(kTypicalAudio);
    for (size_t i = 0; i < n; ++i) {
        EncParam p = video ? VideoParams(e, kTypicalVideo[i]) : AudioParams(e, kTypicalAudio[i]);
        words = video ? VideoWords(kTypicalVideo[i]) : AudioWords(kTypicalAudio[i]);
        // A new instance for each case, so that nothing held in one carries over to the next. Only
        // revise is called on it; no encoder is created here.
        EncoderInstance inst(e);
        if (!inst.Revise(p, words)) continue;
        if (found++ == nth) {
            // The values handed back are those revise left behind, which may differ from the table
            // entry that words describes.
            out = p;
            return true;
        }
    }
    return false;
}

// One buffer of material for the encoder with the record p.
std::vector<uint8_t> Material(const EncoderDesc& e, const EncParam& p, int index, int32_t audioFrames) {
    // audioFrames has no effect for video, where one buffer is one whole picture and index selects
    // its moment in the movement.
    if (e.nType == VEXA_ENCODER_VIDEO) return Picture(p.video.nWidth, p.video.nHeight, index);
    // Revise may leave values the tone can't be made from, so a channel count outside 1 to 8
    // becomes 2 and a rate of 0 or less becomes 44100.
    const int32_t ch = p.audio.nChannels >= 1 && p.audio.nChannels <= 8 ? p.audio.nChannels : 2;
    const int32_t rate = p.audio.nSampleRate > 0 ? p.audio.nSampleRate : 44100;
    // The start is index x audioFrames, so equal pieces join into one unbroken tone: with 1024
    // frames, piece 2 starts at frame 2048. The product is taken in 64 bits to keep it from
    // overflowing.
    const std::vector<int16_t> pcm = Tone(rate, ch, static_cast<int64_t>(index) * audioFrames, audioFrames);
    std::vector<uint8_t> bytes(pcm.size() * sizeof(int16_t));
    std::memcpy(bytes.data(), pcm.data(), bytes.size());
    return bytes;
}

// Keeps the material to a reasonable size: a YV12 picture of 4096x4096 takes 24 MiB, while one at
// the accepted limit of 16384x16384 would take 384 MiB.
bool SaneVideoSize(const EncParam& p) {
    return p.video.nWidth >= 1 && p.video.nHeight >= 1 && p.video.nWidth <= 4096 && p.video.nHeight <= 4096;
}

void TestRevise(Context& ctx, const EncoderDesc& e) {
    const bool video = e.nType == VEXA_ENCODER_VIDEO;
    if ((video && !e.pfnReviseVideoParams) || (!video && !e.pfnReviseAudioParams)) {
        Skip("no revise callback for its kind: nothing to check");
        return;
    }
    const int s = ctx.opt->strictness;
    int accepted = 0, typical = 0;
    // The record is taken by value, so revise changes only a copy and the caller can alter one
    // field and run the same case again from its original values.
    auto run = [&](EncParam p, const std::string& words, bool isTypical) {
        EncoderInstance inst(e);
        if (inst.Revise(p, words) && isTypical) ++accepted;
        if (isTypical) ++typical;
    };
    if (video) {
        // Typical video runs are sizes x rates: 2 x 1 up to strictness 2, 7 x 1 up to 4, 7 x 3 up
        // to 7 and 7 x 7 from 8 on.
        const size_t nTyp = s <= 2 ? 2 : Count(kTypicalVideo);
        const size_t nRates = s <= 4 ? 1 : s <= 7 ? 3 : Count(kRates);
        for (size_t i = 0; i < nTyp; ++i)
            for (size_t r = 0; r < nRates; ++r) {
                VideoCase c = kTypicalVideo[i];
                if (r) c.fps = kRates[r];
                run(VideoParams(e, c), VideoWords(c), true);
            }
        if (s >= 3)
            for (const VideoCase& c : kEdgeVideo)
                for (size_t r = 0; r < (s >= 8 ? Count(kRates) : 1); ++r) {
                    VideoCase k = c;
                    if (r) k.fps = kRates[r];
                    EncParam p = VideoParams(e, k);
                    run(p, VideoWords(k), false);
                    // Both bit rate runs start from the unrevised record, so they differ from the
                    // run above in the bit rate alone.
                    if (s >= 6) {
                        p.video.nBitrate = 0;
                        run(p, VideoWords(k) + ", bit rate 0", false);
                        p.video.nBitrate = std::numeric_limits<int32_t>::max();
                        run(p, VideoWords(k) + ", bit rate 2^31-1", false);
                    }
                }
    } else {
        const size_t nTyp = s <= 2 ? 3 : Count(kTypicalAudio);
        for (size_t i = 0; i < nTyp; ++i) run(AudioParams(e, kTypicalAudio[i]), AudioWords(kTypicalAudio[i]), true);
        if (s >= 3)
            for (const AudioCase& c : kEdgeAudio) {
                EncParam p = AudioParams(e, c);
                run(p, AudioWords(c), false);
                if (s >= 6) {
                    p.audio.nBitrate = 0;
                    run(p, AudioWords(c) + ", bit rate 0", false);
                }
            }
    }
    // Refusing some typical cases is allowed; only an encoder that takes none of them draws the
    // warning.
    if (accepted == 0) Warn(Format("refuses every one of the %d typical cases", typical));
}

// Revise, create, encode n buffers, extra values, destroy. false when the
// instance could not be made.
// Edge cases at strictness 5 and up for audio (one sample frame, an odd
// count, the largest piece the manager hands on), 6 and up for video (a
// small capacity, a size of 0).
bool Cycle(const EncoderDesc& e, EncParam p, int buffers, int32_t audioFrames, int edges) {
    // The record is this function's own copy and is revised again here even if the caller already
    // had it revised, so create follows a revise on the same instance.
    EncoderInstance inst(e);
    if (!inst.Revise(p, "typical parameters")) return false;
    if (!inst.Create(p)) return false;
    for (int i = 0; i < buffers; ++i) {
        const std::vector<uint8_t> m = Material(e, p, i, audioFrames);
        inst.Encode(m.data(), static_cast<int32_t>(m.size()));
    }
    // The edge cases come after the ordinary buffers, on an instance that is already running.
    // Callers that pass 0 for edges, such as the leak test, skip them.
    if (edges >= 5) {
        if (inst.IsVideo() && edges >= 6) {
            const std::vector<uint8_t> m = Material(e, p, buffers, audioFrames);
            inst.Encode(m.data(), static_cast<int32_t>(m.size()), 4096, true);  // a small capacity
            inst.Encode(m.data(), 0, 0, true);                                  // the manager can send 0 bytes
        } else if (!inst.IsVideo()) {
            for (int32_t frames : {1, 4097}) {
                const std::vector<uint8_t> m = Material(e, p, buffers, frames);
                inst.Encode(m.data(), static_cast<int32_t>(m.size()));
            }
            // The largest piece the manager hands on (its converter's buffer),
            // and a small capacity: an encoder may refuse these.
            const std::vector<uint8_t> big = Material(e, p, buffers, 262144 / (p.audio.nChannels == 1 ? 1 : 2));
            inst.Encode(big.data(), static_cast<int32_t>(big.size()), 0, true);
            const std::vector<uint8_t> m = Material(e, p, buffers, 1024);
            inst.Encode(m.data(), static_cast<int32_t>(m.size()), 512, true);
        }
    }
    // The extra values are asked for after the last buffer and while the instance still exists.
    VexaParam x[4];
    inst.GetExtra(x);
    inst.Destroy();
    return true;
}

void TestEncode(Context& ctx, const EncoderDesc& e) {
    const int sets = ctx.opt->strictness >= 6 ? 2 : 1;
    int done = 0;
    for (int k = 0; k < sets; ++k) {
        EncParam p;
        std::string words;
        // The second set, from strictness 6 on, uses the second accepted case; if there is none,
        // the loop ends with what was done so far.
        if (!TypicalParams(e, k, p, words)) break;
        if (e.nType == VEXA_ENCODER_VIDEO && !SaneVideoSize(p)) continue;
        const int buffers = ByStrictness(*ctx.opt, 3, 60);
        if (!Cycle(e, p, buffers, 1024, ctx.opt->strictness)) {
            Fail("pfnCreate returned 0 for parameters its revise accepted (" + words + ")");
            return;
        }
        ++done;
    }
    if (!done) Warn("no typical parameters accepted: nothing was encoded");
}

void TestLeak(Context& ctx, const EncoderDesc& e) {
    EncParam p;
    std::string words;
    if (!TypicalParams(e, 0, p, words)) {
        Skip("no typical parameters accepted: no instance to make");
        return;
    }
    const int cycles = ByStrictness(*ctx.opt, 12, 80);
    // Three cycles before the first measurement let one-time allocations happen outside the
    // measured span. They also show that an instance can be made at all.
    for (int i = 0; i < 3; ++i)
        if (!Cycle(e, p, 2, 1024, 0)) {
            Fail("pfnCreate returned 0 for parameters its revise accepted (" + words + ")");
            return;
        }
    // The cycles run in two halves, and only growth in both counts: a leak
    // grows every half alike, while an allocator or a thread pool that is
    // still warming up (per-thread heaps, caches filled once) grows in the
    // first half and then stays. A leak of L bytes a cycle is found once
    // L x cycles exceeds the bound, as over one run of all the cycles.
    const int half = cycles / 2;
    const uint64_t mem0 = ProcessMemoryBytes();
    const uint32_t h0 = ProcessHandleCount();
    for (int i = 0; i < half; ++i) Cycle(e, p, 2, 1024, 0);
    const uint64_t memA = ProcessMemoryBytes();
    const uint32_t hA = ProcessHandleCount();
    for (int i = 0; i < half; ++i) Cycle(e, p, 2, 1024, 0);
    const uint64_t memB = ProcessMemoryBytes();
    const uint32_t hB = ProcessHandleCount();
    const int64_t kMemBound = 4 << 20;
    const int64_t kHandleBound = 4;
    // Converts to signed before subtracting, because memory can shrink between readings and an
    // unsigned difference would wrap to a huge growth.
    auto grown = [](uint64_t from, uint64_t to) { return static_cast<int64_t>(to) - static_cast<int64_t>(from); };
    // The smaller growth of the two halves decides. Growth of 6 MiB and then 0 gives 0 and passes;
    // 3 MiB in each half gives 3, doubled to 6, which exceeds the bound of 4 MiB.
    const int64_t memLeast = std::min(grown(mem0, memA), grown(memA, memB));
    const int64_t hLeast = std::min(grown(h0, hA), grown(hA, hB));
    Data("memory_growth", Format("%lld", static_cast<long long>(grown(mem0, memB))));
    Data("memory_growth_halves", Format("%lld %lld", static_cast<long long>(grown(mem0, memA)),
                                        static_cast<long long>(grown(memA, memB))));
    Data("handle_growth", Format("%lld", static_cast<long long>(grown(h0, hB))));
    if (2 * memLeast > kMemBound)
        Fail(Format("process memory grew by %.1f MiB over %d create/encode/destroy cycles, in both halves "
                    "(bound %lld MiB): a leak",
                    static_cast<double>(grown(mem0, memB)) / 1048576.0, 2 * half,
                    static_cast<long long>(kMemBound >> 20)));
    // The same rule for handles: with 6 cycles in each half, one handle lost per cycle gives 2 x 6
    // = 12, over the bound of 4, while a growth of 2 per half gives exactly 4 and passes.
    if (2 * hLeast > kHandleBound)
        Fail(Format("the process's handle count grew by %lld over %d cycles, in both halves (bound %lld): "
                    "a handle leak",
                    static_cast<long long>(grown(h0, hB)), 2 * half, static_cast<long long>(kHandleBound)));
}

void TestCallConv(Context& ctx, const EncoderDesc& e) {
    (void)ctx;
#if QZ_STACK_CHECK
    EncParam p;
    std::string words;
    if (!TypicalParams(e, 0, p, words)) {
        // Still try the revise slot on its own: that call was made above.
        return;
    }
    // The result isn't needed: the cycle is run so that create, encode, the extra values and
    // destroy are each called once through the checked call.
    Cycle(e, p, 1, 1024, 0);
#else
    (void)e;
    Skip("not applicable here: x86-64 has a single calling convention");
#endif
}

void TestRandom(Context& ctx, const EncoderDesc& e, const std::string& name) {
    EncParam p;
    std::string words;
    if (!TypicalParams(e, 0, p, words) || (e.nType == VEXA_ENCODER_VIDEO && !SaneVideoSize(p))) {
        Skip("no typical parameters accepted");
        return;
    }
    uint32_t rng = ctx.opt->seed * 2654435761u;
    // Mixes the test's name into the seed, so tests run with the same seed draw different
    // sequences while each one can be repeated from the seed and its name.
    for (char c : name) rng = rng * 31u + static_cast<unsigned char>(c);
    Data("seed", Format("%u", static_cast<unsigned>(ctx.opt->seed)));
    auto next = [&rng]() {
        rng ^= rng << 13;
        rng ^= rng >> 17;
        rng ^= rng << 5;
        return rng;
    };
    std::vector<std::unique_ptr<EncoderInstance>> live;
    const int ops = ByStrictness(*ctx.opt, 40, 400);
    int made = 0;
    // Stops at the first failure, so the sequence doesn't go on with an encoder already found at
    // fault.
    for (int i = 0; i < ops && !Failed(); ++i) {
        const uint32_t r = next() % 8;
        // Of the 8 values drawn, 0 makes an instance, 1 destroys one and 2 to 7 encode. With none
        // alive, an instance is made whatever was drawn; with 3 alive, a 0 falls through to
        // encoding. So there are never more than 3 at once, and the picks below always have one to
        // choose from.
        if (live.empty() || (r == 0 && live.size() < 3)) {
            std::unique_ptr<EncoderInstance> inst(new EncoderInstance(e));
            EncParam q = p;
            if (inst->Revise(q, words) && inst->Create(q)) {
                live.push_back(std::move(inst));
                ++made;
            } else {
                Fail("pfnCreate returned 0 for parameters its revise accepted (" + words + "), instance " +
                     Format("%d", made + 1) + " of the sequence");
                break;
            }
        } else if (r == 1) {
            const size_t k = next() % live.size();
            VexaParam x[4];
            live[k]->GetExtra(x);
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(k));  // destroys
        } else {
            const size_t k = next() % live.size();
            // Pieces of 1 to 8192 sample frames; for video the number is drawn but has no effect
            // on the picture.
            const int32_t frames = static_cast<int32_t>(1 + next() % 8192);
            const std::vector<uint8_t> m = Material(e, p, i, frames);
            live[k]->Encode(m.data(), static_cast<int32_t>(m.size()));
        }
    }
    live.clear();
}

}  // namespace

void RunEncoderTest(Context& ctx, const EncoderDesc& e, const std::string& what, const std::string& name) {
    // Set on every run, since the setting is held outside the context and would otherwise carry
    // over from an earlier test.
    SetStrictRevision(ctx.opt->strictness >= 8);
    if (!e.pfnCreate || !e.pfnEncode || !e.pfnDestroy) {
        Fail("a required slot (pfnCreate, pfnEncode, pfnDestroy) is null; nothing can be called");
        return;
    }
    if (e.nType != VEXA_ENCODER_AUDIO && e.nType != VEXA_ENCODER_VIDEO) {
        Fail(Format("nType %d: the manager uses it for neither stream", static_cast<int>(e.nType)));
        return;
    }
    if (what == "revise") TestRevise(ctx, e);
    else if (what == "encode") TestEncode(ctx, e);
    else if (what == "leak") TestLeak(ctx, e);
    else if (what == "callconv") TestCallConv(ctx, e);
    else if (what == "random") TestRandom(ctx, e, name);
    else Fail("no such test: " + name);
}

}  // namespace qz
