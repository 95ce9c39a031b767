// CheckedCall.h - every call into a plug-in goes through Call(): it writes
// the breadcrumbs around the call and, on 32-bit x86, calls through a small
// assembly thunk (CheckedCall_i686.cpp) that notes the stack pointer before
// the arguments are pushed and compares it after the return. A stdcall
// callback removes its arguments itself, so the two agree; a callback built
// as cdecl leaves the stack lower by the argument bytes. The thunk puts the
// stack pointer back either way, so the checker goes on, and the drift is
// reported as a failure naming the slot.
//
// On x86-64 there is one calling convention and nothing to compare; the
// call is a plain call there.
#ifndef QZCHECK_CHECKED_CALL_H
#define QZCHECK_CHECKED_CALL_H

#include <cstdint>
#include <type_traits>

#include "Report.h"
#include "VexaPlugin.h"

#if defined(__i386__) && defined(_WIN32)
#define QZ_STACK_CHECK 1
extern "C" uint32_t qz_call_checked(const void* fn, const uint32_t* args, uint32_t count, int32_t* drift);
#else
#define QZ_STACK_CHECK 0
#endif

namespace qz {

// Reports a stack drift (from CheckedCall_i686.cpp's caller).
void ReportStackDrift(const char* slot, int32_t drift, uint32_t argBytes);

#if QZ_STACK_CHECK
template <class T>
uint32_t ToWord(T v) {
    static_assert(sizeof(T) == 4, "every callback argument is 32 bits on this target");
    if constexpr (std::is_pointer<T>::value)
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(v));
    else
        return static_cast<uint32_t>(v);
}
template <class R>
R FromWord(uint32_t w) {
    if constexpr (std::is_pointer<R>::value)
        return reinterpret_cast<R>(static_cast<uintptr_t>(w));
    else
        return static_cast<R>(w);
}
#endif

template <class R, class... A, class... B>
R Call(const char* slot, R(VEXA_CALL* fn)(A...), B... b) {
    static_assert(sizeof...(A) == sizeof...(B), "argument count");
    Crumb("calling", slot);
#if QZ_STACK_CHECK
    const uint32_t args[sizeof...(A) + 1] = {ToWord<A>(static_cast<A>(b))..., 0};
    int32_t drift = 0;
    const uint32_t r = qz_call_checked(reinterpret_cast<const void*>(fn), args, sizeof...(A), &drift);
    Crumb("returned", slot);
    if (drift != 0) ReportStackDrift(slot, drift, static_cast<uint32_t>(4 * sizeof...(A)));
    return FromWord<R>(r);
#else
    R r = fn(static_cast<A>(b)...);
    Crumb("returned", slot);
    return r;
#endif
}

}  // namespace qz

#endif
