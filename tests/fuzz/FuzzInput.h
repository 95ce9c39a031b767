// Fuzz input reader: takes integers from the front of the fuzzer's bytes and
// gives zeros once they run out, so that every input decodes to some case.
// Bulk sample data comes from a generator seeded from the whole input
// (Generate), or from what is left of the input extended by the generator
// (Fill, for data at the end of an input), so short inputs still give
// varied planes and signals.
#ifndef VEXA_FUZZ_INPUT_H
#define VEXA_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace vexa_fuzz {

class FuzzInput {
public:
    FuzzInput(const uint8_t* pData, size_t nSize) : m_p(pData), m_n(nSize), m_nSeed(0x9E3779B9u) {
        for (size_t i = 0; i < nSize; ++i) m_nSeed = (m_nSeed ^ pData[i]) * 16777619u;
        if (m_nSeed == 0) m_nSeed = 1;  // the generator's one fixed point
    }

    bool Empty() const { return m_n == 0; }
    size_t Left() const { return m_n; }

    uint8_t U8() {
        if (m_n == 0) return 0;
        --m_n;
        return *m_p++;
    }
    uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
    uint32_t U32() { return static_cast<uint32_t>(U16()) | (static_cast<uint32_t>(U16()) << 16); }
    bool Bit() { return (U8() & 1) != 0; }
    // A value in lo ... hi (hi >= lo), evenly enough for fuzzing.
    int32_t Range(int32_t lo, int32_t hi) {
        const uint32_t span = static_cast<uint32_t>(hi - lo) + 1u;
        const uint32_t v = span > 0xFFFFu ? U32() : (span > 0xFFu ? U16() : U8());
        return static_cast<int32_t>(static_cast<uint32_t>(lo) + (span == 0 ? v : v % span));
    }
    double F64() {
        uint64_t v = static_cast<uint64_t>(U32()) | (static_cast<uint64_t>(U32()) << 32);
        double d;
        std::memcpy(&d, &v, sizeof d);
        return d;
    }
    // Fills n bytes: the input's remaining bytes (consumed), then generated ones.
    void Fill(uint8_t* pOut, size_t n) {
        const size_t k = n < m_n ? n : m_n;
        if (k) std::memcpy(pOut, m_p, k);
        m_p += k;
        m_n -= k;
        for (size_t i = k; i < n; ++i) pOut[i] = static_cast<uint8_t>(Next() >> 24);
    }
    // Fills n bytes from the generator only, leaving the input for what follows.
    void Generate(uint8_t* pOut, size_t n) {
        for (size_t i = 0; i < n; ++i) pOut[i] = static_cast<uint8_t>(Next() >> 24);
    }
    // Takes up to n bytes from the input only (no generated tail).
    size_t Take(uint8_t* pOut, size_t n) {
        const size_t k = n < m_n ? n : m_n;
        if (k) std::memcpy(pOut, m_p, k);
        m_p += k;
        m_n -= k;
        return k;
    }
    uint32_t Next() {
        m_nSeed ^= m_nSeed << 13;
        m_nSeed ^= m_nSeed >> 17;
        m_nSeed ^= m_nSeed << 5;
        return m_nSeed;
    }

private:
    const uint8_t* m_p;
    size_t m_n;
    uint32_t m_nSeed;
};

}  // namespace vexa_fuzz

// A failed check: stops the fuzzer on this input (reported as a crash).
#define VEXA_FUZZ_CHECK(cond)                                                           \
    do {                                                                                \
        if (!(cond)) {                                                                  \
            std::fprintf(stderr, "check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            __builtin_trap();                                                           \
        }                                                                               \
    } while (0)

#endif
