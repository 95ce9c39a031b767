// Test support: operator new and delete for the test build of the manager
// library, counting live blocks and refusing allocations on request (see
// AllocationFailureHook.h). Only the library's own code uses them: on the
// 32-bit build the runtime is linked statically into the DLL, natively the
// library is linked with -Bsymbolic-functions so that its calls bind here, and the
// blocks come from the process's own allocator (found by name), so that
// blocks made and freed on either side of the standard library still match.
#include "AllocationFailureHook.h"

#include <cstdlib>
#include <new>

#if defined(_WIN32)
#define VEXA_HOOK_EXPORT __declspec(dllexport)
#else
#include <dlfcn.h>
#define VEXA_HOOK_EXPORT __attribute__((visibility("default")))
#endif

namespace {

int32_t g_nAllow = -1;   // allocations still allowed; negative: no limit
int32_t g_nRefused = 0;
int32_t g_nLive = 0;

// Counts one allocation; false when it is to be refused.
bool Admit() {
    if (g_nAllow == 0) {
        ++g_nRefused;
        return false;
    }
    if (g_nAllow > 0) --g_nAllow;
    return true;
}

#if defined(_WIN32)
void* Allocate(std::size_t n, bool) { return std::malloc(n ? n : 1); }
void Release(void* p, bool) { std::free(p); }
#else
// The process's allocator: the definitions that the global scope holds,
// which this library's (bound locally) do not shadow.
template <typename Fn>
Fn Next(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, name));
}
#if __SIZEOF_SIZE_T__ == 8
#define VEXA_SIZE_CODE "m"
#else
#define VEXA_SIZE_CODE "j"
#endif
void* Allocate(std::size_t n, bool bArray) {
    using NewFn = void* (*)(std::size_t, const std::nothrow_t&);
    static NewFn single = Next<NewFn>("_Znw" VEXA_SIZE_CODE "RKSt9nothrow_t");
    static NewFn array = Next<NewFn>("_Zna" VEXA_SIZE_CODE "RKSt9nothrow_t");
    return (bArray ? array : single)(n, std::nothrow);
}
void Release(void* p, bool bArray) {
    using DeleteFn = void (*)(void*);
    static DeleteFn single = Next<DeleteFn>("_ZdlPv");
    static DeleteFn array = Next<DeleteFn>("_ZdaPv");
    (bArray ? array : single)(p);
}
#endif

void* New(std::size_t n, bool bArray, bool bThrow) {
    void* p = Admit() ? Allocate(n, bArray) : nullptr;
    if (!p) {
        if (bThrow) throw std::bad_alloc();
        return nullptr;
    }
    ++g_nLive;
    return p;
}

void Delete(void* p, bool bArray) {
    if (!p) return;
    --g_nLive;
    Release(p, bArray);
}

}  // namespace

extern "C" {
VEXA_HOOK_EXPORT void VexaAllocFailAfter(int32_t nAllow) {
    g_nAllow = nAllow;
    g_nRefused = 0;
}
VEXA_HOOK_EXPORT int32_t VexaAllocRefused(void) { return g_nRefused; }
VEXA_HOOK_EXPORT int32_t VexaAllocLive(void) { return g_nLive; }
}

void* operator new(std::size_t n) { return New(n, false, true); }
void* operator new[](std::size_t n) { return New(n, true, true); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return New(n, false, false); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return New(n, true, false); }
void operator delete(void* p) noexcept { Delete(p, false); }
void operator delete[](void* p) noexcept { Delete(p, true); }
void operator delete(void* p, std::size_t) noexcept { Delete(p, false); }
void operator delete[](void* p, std::size_t) noexcept { Delete(p, true); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Delete(p, false); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Delete(p, true); }
