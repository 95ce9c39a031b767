// bench_mp4finish FRAGMENTED.mp4 [ROUNDS]: the close's finishing of a
// fragmented MP4 into a plain one (codecs/kxav/Mp4Finish.h), timed on
// copies of the file: the file's size, the boxes' count, the time of each
// round (the copy made before the clock starts), the growth (the new moov).
#include "Mp4Finish.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool Copy(const char* from, const char* to, long long* size) {
    FILE* a = std::fopen(from, "rb");
    FILE* b = a ? std::fopen(to, "wb") : nullptr;
    if (!a || !b) {
        if (a) std::fclose(a);
        return false;
    }
    std::vector<char> buf(1 << 20);
    size_t n;
    *size = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), a)) > 0) {
        std::fwrite(buf.data(), 1, n, b);
        *size += static_cast<long long>(n);
    }
    std::fclose(a);
    return std::fclose(b) == 0;
}

long long SizeOf(const char* path) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return -1;
    std::fseek(f, 0, SEEK_END);
    const long long s = std::ftell(f);
    std::fclose(f);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_mp4finish FRAGMENTED.mp4 [ROUNDS]\n");
        return 2;
    }
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::string copy = std::string(argv[1]) + ".bench.mp4";
    std::vector<VexaChar> wide;
    for (const char* c = copy.c_str(); *c; ++c) wide.push_back(static_cast<VexaChar>(static_cast<unsigned char>(*c)));
    wide.push_back(0);
    for (int r = 0; r < rounds; ++r) {
        long long before = 0;
        if (!Copy(argv[1], copy.c_str(), &before)) {
            std::fprintf(stderr, "cannot copy %s\n", argv[1]);
            return 1;
        }
        const auto t0 = std::chrono::steady_clock::now();
        const int32_t res = kxav::Mp4FinishFile(wide.data());
        const auto t1 = std::chrono::steady_clock::now();
        const double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
        std::printf("round %d: %s in %.2f ms; %lld -> %lld bytes\n", r + 1, kxav::Mp4FinishText(res), ms, before,
                    SizeOf(copy.c_str()));
        if (res != kxav::kMp4Finished) return 1;
    }
    std::remove(copy.c_str());
    return 0;
}
