// Memory tools on Windows (VirtualQuery, VirtualAlloc/VirtualProtect,
// GetProcessMemoryInfo) and POSIX (process_vm_readv, mmap/mprotect, /proc).
#include "Memory.h"

#include <atomic>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#include <psapi.h>
#else
#include <dirent.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>
#include <cstdio>
#endif

namespace qz {
namespace {

// Builds buffers fenced by no-access pages, reads memory that may not be readable, and measures
// what the process uses. GuardedBlock lays out its pages, fills the data, then enters the range
// where a fault is expected in g_Regions, and its destructor removes that entry before it releases
// the pages. RegionOf turns a fault address back into the entry's text. The table is a fixed array
// of atomics, so registering and looking up need neither a lock nor an allocation.
struct Region {
    // lo doubles as the in-use mark: 0 means the slot is free. The text is kept as a bare pointer,
    // so it must outlive the registration.
    std::atomic<uintptr_t> lo{0}, hi{0};
    std::atomic<const char*> what{nullptr};
};
constexpr int kRegions = 64;
Region g_Regions[kRegions];

}  // namespace

size_t PageSize() {
#if defined(_WIN32)
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    return si.dwPageSize;
#else
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
}

bool SafeRead(const void* p, void* dst, size_t n) {
    if (n == 0) return true;
    if (!p) return false;
#if defined(_WIN32)
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    const uintptr_t end = a + n;
    if (end < a) return false;
    while (a < end) {
        MEMORY_BASIC_INFORMATION mbi;
        if (VirtualQuery(reinterpret_cast<const void*>(a), &mbi, sizeof mbi) == 0) return false;
        const DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                               PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
        // PAGE_GUARD is refused too, because touching such a page raises an exception and clears
        // its guard flag.
        if (mbi.State != MEM_COMMIT || !(mbi.Protect & readable) || (mbi.Protect & PAGE_GUARD)) return false;
        a = reinterpret_cast<uintptr_t>(mbi.BaseAddress) + mbi.RegionSize;
    }
    std::memcpy(dst, p, n);
    return true;
#else
    // The kernel copies for us and answers EFAULT for an unmapped page
    // instead of raising a signal.
    iovec local{dst, n};
    iovec remote{const_cast<void*>(p), n};
    const ssize_t r = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    // A range that runs into unreadable memory can give a short count, so only the full n is
    // success; -1 fails the same test.
    return r == static_cast<ssize_t>(n);
#endif
}

GuardedBlock::GuardedBlock(size_t size, Kind kind, const void* fill, const char* what) : m_nSize(size) {
    const size_t page = PageSize();
    // With 4096-byte pages and size 5000, an output gets 2 data pages (4 in total) and an input 3
    // (5 in total).
    const size_t dataPages = (size + page - 1) / page + (kind == Kind::ReadOnlyInput ? 1 : 0);
    m_nTotal = (dataPages + 2) * page;
#if defined(_WIN32)
    m_pBase = static_cast<uint8_t*>(VirtualAlloc(nullptr, m_nTotal, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    // m_pData stays null and m_nRegion stays -1, so Ok() is false for a non-zero size and the
    // destructor has nothing to undo.
    if (!m_pBase) return;
    DWORD old = 0;
    VirtualProtect(m_pBase, page, PAGE_NOACCESS, &old);
    VirtualProtect(m_pBase + (dataPages + 1) * page, page, PAGE_NOACCESS, &old);
#else
    void* p = mmap(nullptr, m_nTotal, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    m_pBase = static_cast<uint8_t*>(p);
    mprotect(m_pBase, page, PROT_NONE);
    mprotect(m_pBase + (dataPages + 1) * page, page, PROT_NONE);
#endif
    const size_t userEnd = (kind == Kind::ReadOnlyInput ? dataPages : dataPages + 1) * page;
    // Output: the data ends where the trailing guard begins. Input: it ends
    // at the page before the extra read-only page.
    const size_t end = kind == Kind::Output ? (dataPages + 1) * page : userEnd;
    // The slack goes in front of the data: size 5000 starts at offset 12288 - 5000 = 7288 for both
    // kinds, so the start need not be aligned.
    m_pData = m_pBase + end - size;
    // This must come before the pages turn read-only below.
    if (fill && size) std::memcpy(m_pData, fill, size);
    if (kind == Kind::ReadOnlyInput) {
#if defined(_WIN32)
        VirtualProtect(m_pBase + page, dataPages * page, PAGE_READONLY, &old);
#else
        mprotect(m_pBase + page, dataPages * page, PROT_READ);
#endif
        m_nRegion = RegisterRegion(m_pBase + page, m_pBase + (dataPages + 1) * page,
                                   what ? what : "the read-only input (a write to pData)");
    } else {
        m_nRegion = RegisterRegion(m_pBase + end, m_pBase + end + page,
                                   what ? what : "the guard page right after the output buffer (a write past nOutCapacity)");
    }
}

GuardedBlock::~GuardedBlock() {
    // Once the pages are released the system may reuse their addresses, and a fault there would be
    // given this block's name.
    if (m_nRegion >= 0) UnregisterRegion(m_nRegion);
    if (!m_pBase) return;
#if defined(_WIN32)
    VirtualFree(m_pBase, 0, MEM_RELEASE);
#else
    munmap(m_pBase, m_nTotal);
#endif
}

// Claims the first free slot by swapping lo from 0, so two threads cannot take the same one. Until
// hi is stored, RegionOf matches nothing there. Returns -1 when all 64 slots are taken.
int RegisterRegion(const void* lo, const void* hi, const char* what) {
    for (int i = 0; i < kRegions; ++i) {
        uintptr_t expected = 0;
        if (g_Regions[i].lo.compare_exchange_strong(expected, reinterpret_cast<uintptr_t>(lo))) {
            g_Regions[i].hi = reinterpret_cast<uintptr_t>(hi);
            g_Regions[i].what = what;
            return i;
        }
    }
    return -1;
}

// Clearing hi first stops matches; clearing lo last frees the slot only when nothing more will be
// written to it, so a new owner's values are not wiped.
void UnregisterRegion(int id) {
    if (id < 0 || id >= kRegions) return;
    g_Regions[id].hi = 0;
    g_Regions[id].what = nullptr;
    g_Regions[id].lo = 0;
}

const char* RegionOf(uintptr_t addr) {
    for (int i = 0; i < kRegions; ++i) {
        const uintptr_t lo = g_Regions[i].lo, hi = g_Regions[i].hi;
        if (lo && addr >= lo && addr < hi) return g_Regions[i].what;
    }
    return nullptr;
}

uint64_t ProcessMemoryBytes() {
#if defined(_WIN32)
    PROCESS_MEMORY_COUNTERS_EX pmc;
    std::memset(&pmc, 0, sizeof pmc);
    pmc.cb = sizeof pmc;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&pmc), sizeof pmc))
        return 0;
    return pmc.PrivateUsage ? pmc.PrivateUsage : pmc.WorkingSetSize;
#else
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long size = 0, resident = 0;
    const int n = std::fscanf(f, "%lu %lu", &size, &resident);
    std::fclose(f);
    if (n != 2) return 0;
    // statm counts pages: 2500 resident pages of 4096 bytes give 10240000.
    return static_cast<uint64_t>(resident) * PageSize();
#endif
}

uint32_t ProcessHandleCount() {
#if defined(_WIN32)
    DWORD n = 0;
    if (!GetProcessHandleCount(GetCurrentProcess(), &n)) return 0;
    return n;
#else
    DIR* d = opendir("/proc/self/fd");
    if (!d) return 0;
    uint32_t n = 0;
    // Skips "." and "..". The descriptor opendir itself holds is listed as well, so it cancels out
    // when two counts are compared.
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
#endif
}

}  // namespace qz
