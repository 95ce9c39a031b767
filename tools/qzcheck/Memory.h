// Memory.h - the checker's memory tools: reading a plug-in's memory without
// crashing on an unreadable page, buffers that end at a no-access guard
// page, read-only input blocks, and the process's memory and handle counts.
#ifndef QZCHECK_MEMORY_H
#define QZCHECK_MEMORY_H

#include <cstddef>
#include <cstdint>

namespace qz {

// Copies n bytes from p to dst when every byte is readable; false (and dst
// untouched) when any page of the range is not.
bool SafeRead(const void* p, void* dst, size_t n);

size_t PageSize();

// Pages from the system, released in the destructor. The usable bytes end
// exactly where a no-access guard page begins, and another guard page lies
// before the first page, so a write past the end (or far before the start)
// faults at once. A read-only block is filled first and then protected;
// one read-only page of zeros follows it before its guard, so that reading a
// little past the end (as vector code does) stays harmless while any write
// faults.
class GuardedBlock {
public:
    enum class Kind { Output, ReadOnlyInput };
    // what: how the crash handler names a fault in the guard or the
    // read-only pages (null: the output buffer's or the input's wording).
    GuardedBlock(size_t size, Kind kind, const void* fill = nullptr, const char* what = nullptr);
    ~GuardedBlock();
    GuardedBlock(const GuardedBlock&) = delete;
    GuardedBlock& operator=(const GuardedBlock&) = delete;

    uint8_t* Data() const { return m_pData; }
    size_t Size() const { return m_nSize; }
    bool Ok() const { return m_pData != nullptr || m_nSize == 0; }

private:
    uint8_t* m_pBase = nullptr;
    size_t m_nTotal = 0;
    uint8_t* m_pData = nullptr;
    size_t m_nSize = 0;
    int m_nRegion = -1;
};

// Memory regions the crash handler names when a fault lands in them.
int RegisterRegion(const void* lo, const void* hi, const char* what);
void UnregisterRegion(int id);
// The name of the region holding addr, or null.
const char* RegionOf(uintptr_t addr);

// The process's resident / committed memory in bytes and its open handle
// (file descriptor) count; 0 when the platform does not tell.
uint64_t ProcessMemoryBytes();
uint32_t ProcessHandleCount();

}  // namespace qz

#endif
