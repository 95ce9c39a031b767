/*
 * ScalerFrames.h - whole 4:2:0 frames for the scaler benchmarks: three
 * planes on 64-byte boundaries, their plane descriptions, random content,
 * and one frame through a plane function the way the media file scales a
 * picture (the luma plane, then both chroma planes).
 */
#ifndef VEXA_BENCH_SCALER_FRAMES_H
#define VEXA_BENCH_SCALER_FRAMES_H

#include <stddef.h>
#include <stdint.h>

#include <new>
#include <random>
#include <vector>

#include "EncMgr/convert/PlaneScaler.h"

namespace bench {

// Planes and copy buffers start on a 64-byte boundary in both builds (the
// 32-bit runtime's heap gives 8-byte alignment, the native one 16), so that
// the two builds' figures are of the same stores: 16-byte stores to a row at
// 8 mod 16 split a cache line one time in four.
template <typename T>
struct Aligned64 {
    using value_type = T;
    Aligned64() = default;
    template <typename U>
    Aligned64(const Aligned64<U>&) {}
    T* allocate(size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(64))); }
    void deallocate(T* p, size_t) { ::operator delete(p, std::align_val_t(64)); }
    template <typename U>
    bool operator==(const Aligned64<U>&) const {
        return true;
    }
    template <typename U>
    bool operator!=(const Aligned64<U>&) const {
        return false;
    }
};
using Bytes64 = std::vector<uint8_t, Aligned64<uint8_t>>;

struct Frame {
    int32_t nWidth, nHeight, nChromaW, nChromaH;
    Bytes64 y, u, v;
    Frame(int32_t w, int32_t h)
        : nWidth(w), nHeight(h), nChromaW((w + 1) / 2), nChromaH((h + 1) / 2),
          y(static_cast<size_t>(w) * h), u(static_cast<size_t>(nChromaW) * nChromaH), v(u.size()) {}
    size_t Bytes() const { return y.size() + u.size() + v.size(); }
};

inline PlaneDesc Desc(uint8_t* p, int32_t w, int32_t h, int32_t stride) {
    PlaneDesc d;
    d.pData = p;
    d.nWidth = w;
    d.nHeight = h;
    d.nStride = stride;
    d.nBitsPerPixel = 8;
    d.nX = 0;
    d.nY = 0;
    d.nRectWidth = w;
    d.nRectHeight = h;
    return d;
}

// One frame: the luma plane, then both chroma planes, each through
// scale(bChroma, source, destination).
template <typename Fn>
void ScaleFrameWith(const Frame& s, Frame& d, Fn scale) {
    PlaneDesc sy = Desc(const_cast<uint8_t*>(s.y.data()), s.nWidth, s.nHeight, s.nWidth);
    PlaneDesc dy = Desc(d.y.data(), d.nWidth, d.nHeight, d.nWidth);
    scale(false, sy, dy);
    PlaneDesc sc = Desc(const_cast<uint8_t*>(s.u.data()), s.nWidth, s.nHeight, s.nChromaW);
    PlaneDesc dc = Desc(d.u.data(), d.nWidth, d.nHeight, d.nChromaW);
    scale(true, sc, dc);
    sc.pData = const_cast<uint8_t*>(s.v.data());
    dc.pData = d.v.data();
    scale(true, sc, dc);
}

// Every sample of the frame from rng.
inline void RandomFill(Frame& f, std::mt19937& rng) {
    for (Bytes64* plane : {&f.y, &f.u, &f.v}) {
        for (uint8_t& b : *plane) {
            b = static_cast<uint8_t>(rng());
        }
    }
}

}  // namespace bench

#endif
