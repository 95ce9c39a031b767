// Test support: the controls of the allocation-failure hook that the test
// build of the manager library (Vexa_EncMgr_allocfail) carries. That build
// replaces operator new and delete for the library's own code only, so that
// a test can make exactly the n-th allocation of a call fail, and count the
// blocks still live to find leaks. Bound by name (plain C, no arguments
// beyond those shown).
#ifndef VEXA_TEST_ALLOCATION_FAILURE_HOOK_H
#define VEXA_TEST_ALLOCATION_FAILURE_HOOK_H

#include <stdint.h>

extern "C" {
// From now on, let nAllow allocations succeed and refuse every later one
// (operator new throws std::bad_alloc; the nothrow forms return null); a
// negative nAllow refuses none.
typedef void (*VexaAllocFailAfterFn)(int32_t nAllow);
// Allocations refused since the last VexaAllocFailAfter.
typedef int32_t (*VexaAllocRefusedFn)(void);
// Blocks allocated and not yet freed by the library's code.
typedef int32_t (*VexaAllocLiveFn)(void);
}

#endif
