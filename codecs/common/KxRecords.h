/*
 * KxRecords.h - building and reading the packet records of KxPacket.h, for
 * the plug-ins of this family and their tests: encoders append records to
 * their output, formats split a write's buffer into them.
 */
#ifndef KX_RECORDS_H
#define KX_RECORDS_H

#include "KxPacket.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace kx {

/* One record as read from a buffer; the pointers are into that buffer. */
struct RecordView {
    KxPacketHeader hdr;
    const uint8_t* pConfig;
    const uint8_t* pData;
};

/* Appends header + configuration + data. */
inline void AppendRecord(std::vector<uint8_t>& out, KxPacketHeader hdr, const uint8_t* config, uint32_t configSize,
                         const uint8_t* data, uint32_t dataSize) {
    hdr.dwMagic = KX_PACKET_MAGIC;
    hdr.nHeaderSize = sizeof(KxPacketHeader);
    hdr.nConfigSize = configSize;
    hdr.nDataSize = dataSize;
    const size_t at = out.size();
    out.resize(at + sizeof hdr + configSize + dataSize);
    std::memcpy(out.data() + at, &hdr, sizeof hdr);
    if (configSize) std::memcpy(out.data() + at + sizeof hdr, config, configSize);
    if (dataSize) std::memcpy(out.data() + at + sizeof hdr + configSize, data, dataSize);
}

/* Reads the record at p (left bytes remain). Returns its total size, or 0
 * when the bytes are not a whole, sane record. */
inline size_t ReadRecord(const uint8_t* p, size_t left, RecordView* r) {
    if (left < sizeof(KxPacketHeader)) return 0;
    std::memcpy(&r->hdr, p, sizeof(KxPacketHeader));
    const KxPacketHeader& h = r->hdr;
    if (h.dwMagic != KX_PACKET_MAGIC || h.nHeaderSize < sizeof(KxPacketHeader)) return 0;
    if (h.nTimeBaseNum <= 0 || h.nTimeBaseDen <= 0 || h.nDuration < 0 || h.nInitialPadding < 0) return 0;
    const uint64_t total = static_cast<uint64_t>(h.nHeaderSize) + h.nConfigSize + h.nDataSize;
    if (total > left) return 0;
    r->pConfig = p + h.nHeaderSize;
    r->pData = r->pConfig + h.nConfigSize;
    return static_cast<size_t>(total);
}

}  // namespace kx

#endif
