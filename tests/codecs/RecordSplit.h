// Test support: an encoder's output as the packet records it holds, copied
// out (the family's own reader, kx::ReadRecord, does the parsing).
#ifndef VEXA_TEST_RECORD_SPLIT_H
#define VEXA_TEST_RECORD_SPLIT_H

#include "KxRecords.h"

#include <cstdint>
#include <vector>

namespace kxtest {

struct Record {
    KxPacketHeader h;
    std::vector<uint8_t> config;
    std::vector<uint8_t> data;
};

// Appends the records of p[0 .. n) to out; false when the bytes are not a
// sequence of whole records with headers of exactly this size.
inline bool SplitRecords(const uint8_t* p, int32_t n, std::vector<Record>* out) {
    size_t at = 0;
    while (n > 0 && at < static_cast<size_t>(n)) {
        kx::RecordView v;
        const size_t used = kx::ReadRecord(p + at, static_cast<size_t>(n) - at, &v);
        if (used == 0 || v.hdr.nHeaderSize != sizeof(KxPacketHeader)) return false;
        out->push_back(Record{v.hdr, std::vector<uint8_t>(v.pConfig, v.pConfig + v.hdr.nConfigSize),
                              std::vector<uint8_t>(v.pData, v.pData + v.hdr.nDataSize)});
        at += used;
    }
    return true;
}

}  // namespace kxtest

#endif
