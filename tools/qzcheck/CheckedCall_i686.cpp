// The stack-checking thunk for 32-bit x86 (see CheckedCall.h).
//
//   uint32_t qz_call_checked(const void* fn, const uint32_t* args,
//                            uint32_t count, int32_t* drift)   [cdecl]
//
// Pushes args[count-1] ... args[0] (right to left, as stdcall wants), calls
// fn, and stores in *drift the stack pointer after the return minus the one
// before the pushes: 0 for a callee that removed its arguments, -4*count for
// a cdecl callee. The stack pointer is restored from the saved value before
// returning, so a wrong callee cannot unbalance the checker.
#include <cstdio>
#include <mutex>
#include <set>
#include <string>

#include "CheckedCall.h"
#include "Text.h"

#if QZ_STACK_CHECK
__asm__(
    ".text\n"
    ".globl _qz_call_checked\n"
    "_qz_call_checked:\n"
    "    pushl %ebp\n"
    "    movl %esp, %ebp\n"
    "    pushl %ebx\n"
    "    pushl %esi\n"
    "    pushl %edi\n"
    "    subl $4, %esp\n"
    "    movl %esp, -16(%ebp)\n"      // the stack pointer before the pushes
    "    movl 8(%ebp), %eax\n"        // fn
    "    movl 12(%ebp), %esi\n"       // args
    "    movl 16(%ebp), %ecx\n"       // count
    "1:  testl %ecx, %ecx\n"
    "    jz 2f\n"
    "    decl %ecx\n"
    "    pushl (%esi,%ecx,4)\n"
    "    jmp 1b\n"
    "2:  call *%eax\n"
    "    movl %esp, %ecx\n"
    "    subl -16(%ebp), %ecx\n"      // drift
    "    movl -16(%ebp), %esp\n"      // put it back whatever the callee did
    "    movl 20(%ebp), %edx\n"
    "    movl %ecx, (%edx)\n"
    "    addl $4, %esp\n"
    "    popl %edi\n"
    "    popl %esi\n"
    "    popl %ebx\n"
    "    popl %ebp\n"
    "    ret\n");
#endif

namespace qz {

void ReportStackDrift(const char* slot, int32_t drift, uint32_t argBytes) {
    // Once per slot and test: the same callback drifts on every call.
    static std::mutex lock;
    static std::set<std::string> reported;
    {
        std::lock_guard<std::mutex> g(lock);
        if (!reported.insert(slot).second) return;
    }
    if (drift < 0 && static_cast<uint32_t>(-drift) == argBytes)
        Fail(Format("%s left its %u argument bytes on the stack (a cdecl callback; it must be VEXA_CALL, stdcall)",
                    slot, argBytes));
    else
        Fail(Format("%s moved the stack pointer by %d bytes across the call (it takes %u argument bytes; "
                    "declare it exactly as the VexaPlugin.h typedef)",
                    slot, static_cast<int>(drift), argBytes));
}

}  // namespace qz
