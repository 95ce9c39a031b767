// bench_mp4finish FRAGMENTED.mp4 [ROUNDS] [MODE [SECONDS FPS RATE FRAME]]:
// the close's finishing of a fragmented MP4 (codecs/kxav/Mp4Finish.h),
// timed on copies of the file: the time of each round (the copy made
// before the clock starts) and the sizes before and after. MODE:
//   inplace  the plain form in place, the moov after the media (default)
//   front    the moov in front, into a free box after the fragmented moov
//            as kxav's output leaves one for format.duration=SECONDS: the
//            copy gets that box, sized by Mp4IndexEstimate(SECONDS, FPS,
//            RATE, FRAME) plus the fragmented moov (FPS 0: no video, RATE
//            0: no audio); the round's size is with the box
//   rewrite  the moov in front by the rewrite beside the file and the
//            rename (fast start without a reserve)
#include "Mp4Finish.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

uint32_t Be32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Copies the file; with room > 0 a free box of room bytes goes right after
// the first moov (the moofs' data offsets count from each moof, so the
// fragments stay valid where they land).
bool Copy(const char* from, const char* to, uint64_t room, long long* size) {
    FILE* a = std::fopen(from, "rb");
    FILE* b = a ? std::fopen(to, "wb") : nullptr;
    if (!a || !b) {
        if (a) std::fclose(a);
        return false;
    }
    std::vector<unsigned char> buf(1 << 20);
    *size = 0;
    bool ok = true;
    if (room > 0) {
        // The boxes before the first moof: ftyp, moov (each 32-bit sized).
        long long at = 0;
        unsigned char h[8];
        for (;;) {
            if (std::fseek(a, long(at), SEEK_SET) != 0 || std::fread(h, 1, 8, a) != 8) {
                ok = false;
                break;
            }
            const uint32_t n = Be32(h);
            if (n < 8) {
                ok = false;
                break;
            }
            std::vector<unsigned char> box(n);
            std::fseek(a, long(at), SEEK_SET);
            if (std::fread(box.data(), 1, n, a) != n) {
                ok = false;
                break;
            }
            std::fwrite(box.data(), 1, n, b);
            *size += n;
            at += n;
            if (std::memcmp(h + 4, "moov", 4) == 0) break;
        }
        if (ok) {
            const unsigned char head[8] = {uint8_t(room >> 24), uint8_t(room >> 16), uint8_t(room >> 8), uint8_t(room),
                                           'f', 'r', 'e', 'e'};
            std::fwrite(head, 1, 8, b);
            std::vector<unsigned char> zeros(size_t(room - 8), 0);
            std::fwrite(zeros.data(), 1, zeros.size(), b);
            *size += static_cast<long long>(room);
        }
    }
    size_t n;
    while (ok && (n = std::fread(buf.data(), 1, buf.size(), a)) > 0) {
        std::fwrite(buf.data(), 1, n, b);
        *size += static_cast<long long>(n);
    }
    std::fclose(a);
    return std::fclose(b) == 0 && ok;
}

long long SizeOf(const char* path) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return -1;
    std::fseek(f, 0, SEEK_END);
    const long long s = std::ftell(f);
    std::fclose(f);
    return s;
}

// The size of the file's first moov (0 when it has none in front).
uint64_t FirstMoov(const char* path) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return 0;
    unsigned char h[8];
    long long at = 0;
    uint64_t found = 0;
    while (std::fseek(f, long(at), SEEK_SET) == 0 && std::fread(h, 1, 8, f) == 8 && Be32(h) >= 8) {
        if (std::memcmp(h + 4, "moov", 4) == 0) {
            found = Be32(h);
            break;
        }
        if (std::memcmp(h + 4, "moof", 4) == 0) break;
        at += Be32(h);
    }
    std::fclose(f);
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_mp4finish FRAGMENTED.mp4 [ROUNDS] [inplace|front SECONDS FPS RATE FRAME|"
                             "rewrite]\n");
        return 2;
    }
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::string mode = argc > 3 ? argv[3] : "inplace";
    uint64_t room = 0;
    if (mode == "front") {
        if (argc < 8) {
            std::fprintf(stderr, "front needs SECONDS FPS RATE FRAME\n");
            return 2;
        }
        room = FirstMoov(argv[1]) + kxav::Mp4IndexEstimate(std::atof(argv[4]), std::atof(argv[5]),
                                                           uint32_t(std::atol(argv[6])), uint32_t(std::atol(argv[7])));
        std::printf("room reserved: %llu bytes\n", static_cast<unsigned long long>(room));
    } else if (mode != "inplace" && mode != "rewrite") {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }
    const std::string copy = std::string(argv[1]) + ".bench.mp4";
    std::vector<VexaChar> wide;
    for (const char* c = copy.c_str(); *c; ++c) wide.push_back(static_cast<VexaChar>(static_cast<unsigned char>(*c)));
    wide.push_back(0);
    for (int r = 0; r < rounds; ++r) {
        long long before = 0;
        if (!Copy(argv[1], copy.c_str(), room, &before)) {
            std::fprintf(stderr, "cannot copy %s\n", argv[1]);
            return 1;
        }
        const auto t0 = std::chrono::steady_clock::now();
        const int32_t res = mode == "front"     ? kxav::Mp4FinishInFrontFile(wide.data())
                            : mode == "rewrite" ? kxav::Mp4FinishFastStartFile(wide.data())
                                                : kxav::Mp4FinishFile(wide.data());
        const auto t1 = std::chrono::steady_clock::now();
        const double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
        std::printf("round %d: %s in %.2f ms; %lld -> %lld bytes\n", r + 1, kxav::Mp4FinishText(res), ms, before,
                    SizeOf(copy.c_str()));
        if (res != kxav::kMp4Finished) return 1;
    }
    std::remove(copy.c_str());
    return 0;
}
