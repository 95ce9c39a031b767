// Crash handlers: an unhandled-exception filter on Windows, signal handlers
// on an alternate stack natively. Both only format into a fixed buffer and
// write it with one system call.
#include "CrashHandler.h"

#include <cstdio>
#include <cstring>

#include "Memory.h"
#include "Report.h"
#include "Text.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <csignal>
#include <ucontext.h>
#include <unistd.h>
#endif

namespace qz {
namespace {

// Appends text to a fixed buffer without allocating.
struct Line {
    char buf[512];
    size_t n = 0;
    // Stops at 511 bytes and drops the rest silently, so an overlong line is cut short rather than
    // overrunning the buffer. No terminator is kept; n alone marks the end.
    void Add(const char* s) {
        while (*s && n + 1 < sizeof buf) buf[n++] = *s++;
    }
    void Hex(uintptr_t v) {
        char t[2 + 2 * sizeof v + 1];
        size_t k = 0;
        t[k++] = '0';
        t[k++] = 'x';
        bool started = false;
        // Walks the hex digits from the top and skips leading zeros; the i == 0 test forces the
        // last digit, so 0 gives "0x0" and 0x1F gives "0x1F".
        for (int i = static_cast<int>(2 * sizeof v) - 1; i >= 0; --i) {
            const unsigned d = (v >> (4 * i)) & 0xF;
            if (d || started || i == 0) {
                t[k++] = "0123456789ABCDEF"[d];
                started = true;
            }
        }
        t[k] = 0;
        Add(t);
    }
    void End() {
        if (n + 1 < sizeof buf) buf[n++] = '\n';
        ReportRaw(buf, n);
    }
};

// The main thread's stack, natively: a fault just below it is an overflow.
uintptr_t g_StackLo = 0;

// The access codes are those of a Windows access violation: 0 read, 1 write, 8 execute. Any other
// value, such as the -1 from OnSignal, prints the neutral " at ".
void AddAddress(Line& l, uintptr_t addr, int access) {
    l.Add(access == 1 ? " writing " : access == 8 ? " executing " : access == 0 ? " reading " : " at ");
    l.Hex(addr);
    // The window runs from 1 MiB below the stack's low end to 64 KiB above it. The 1 MiB is added
    // to addr rather than taken from g_StackLo, so a low bound cannot wrap below zero. A zero
    // g_StackLo turns the test off.
    if (g_StackLo && addr + (1u << 20) >= g_StackLo && addr < g_StackLo + 65536) {
        l.Add(" (stack overflow)");
    } else if (const char* what = RegionOf(addr)) {
        l.Add(": ");
        l.Add(what);
    } else if (addr < 65536) {
        l.Add(" (a null pointer)");
    }
}

#if defined(_WIN32)
LONG WINAPI Filter(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* r = info->ExceptionRecord;
    Line l;
    l.Add("fault exception ");
    l.Hex(r->ExceptionCode);
    switch (r->ExceptionCode) {
        case EXCEPTION_ACCESS_VIOLATION: l.Add(" (access violation)"); break;
        case EXCEPTION_STACK_OVERFLOW: l.Add(" (stack overflow)"); break;
        case EXCEPTION_ILLEGAL_INSTRUCTION: l.Add(" (illegal instruction)"); break;
        case EXCEPTION_INT_DIVIDE_BY_ZERO: l.Add(" (integer division by zero)"); break;
        default: break;
    }
    // For an access violation, parameter 0 is the kind of access and parameter 1 the data address;
    // other exceptions can only give the address of the instruction.
    if (r->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && r->NumberParameters >= 2)
        AddAddress(l, r->ExceptionInformation[1], static_cast<int>(r->ExceptionInformation[0]));
    else {
        l.Add(" at ");
        l.Hex(reinterpret_cast<uintptr_t>(r->ExceptionAddress));
    }
    l.End();
    // Ending with the exception code as exit code lets DescribeExceptionCode name the fault from
    // the process's exit status.
    TerminateProcess(GetCurrentProcess(), r->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}
#else
void OnSignal(int sig, siginfo_t* si, void* ctx) {
    Line l;
    l.Add("fault signal ");
    char num[8];
    int k = 0;
    int s = sig;
    char rev[8];
    int m = 0;
    // Digits come out lowest first, so they go to rev and are then copied back in reverse: 15 is
    // stored as "51" and printed as "15".
    do {
        rev[m++] = static_cast<char>('0' + s % 10);
        s /= 10;
    } while (s && m < 7);
    while (m) num[k++] = rev[--m];
    num[k] = 0;
    l.Add(num);
    l.Add(sig == SIGSEGV ? " (SIGSEGV)" : sig == SIGBUS ? " (SIGBUS)" : sig == SIGFPE ? " (SIGFPE)" :
          sig == SIGILL ? " (SIGILL)" : sig == SIGABRT ? " (SIGABRT)" : "");
    if (sig == SIGSEGV || sig == SIGBUS) {
        int access = -1;
#if defined(__x86_64__) && defined(REG_ERR)
        // Bit 1 of the page-fault error code: the access was a write.
        const ucontext_t* uc = static_cast<const ucontext_t*>(ctx);
        // Error code 6 has the bit set and gives 1 (writing); 4 gives 0 (reading).
        access = (uc->uc_mcontext.gregs[REG_ERR] & 2) ? 1 : 0;
#else
        (void)ctx;
#endif
        AddAddress(l, reinterpret_cast<uintptr_t>(si->si_addr), access);
    }
    l.End();
    // With the default action back, the raised signal kills the process, so its exit status still
    // shows the real signal instead of entering this handler again.
    signal(sig, SIG_DFL);
    raise(sig);
}
#endif

}  // namespace

void InstallCrashHandler() {
#if defined(_WIN32)
    // Without these flags a fault could open a system dialog and leave the process waiting for
    // someone to close it.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    ULONG guarantee = 64 * 1024;
    // Reserves stack for the filter to run on after a stack overflow; it applies to the calling
    // thread only.
    SetThreadStackGuarantee(&guarantee);
    SetUnhandledExceptionFilter(Filter);
#else
    pthread_attr_t attr;
    // Measures the calling thread, so this must run on the main thread. On failure g_StackLo stays
    // 0 and overflows are reported as plain addresses.
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* lo = nullptr;
        size_t size = 0;
        if (pthread_attr_getstack(&attr, &lo, &size) == 0) {
            g_StackLo = reinterpret_cast<uintptr_t>(lo);
        }
        pthread_attr_destroy(&attr);
    }
    // Static because the kernel uses it long after this function returns. An overflowed stack has
    // no room for the handler, and SA_ONSTACK below is what moves it here.
    static char altStack[64 * 1024];
    stack_t ss;
    std::memset(&ss, 0, sizeof ss);
    ss.ss_sp = altStack;
    ss.ss_size = sizeof altStack;
    sigaltstack(&ss, nullptr);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = OnSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
#endif
}

std::string DescribeExceptionCode(uint32_t code) {
    const char* what = code == 0xC0000005u ? "access violation" : code == 0xC00000FDu ? "stack overflow" :
                       code == 0xC000001Du ? "illegal instruction" : code == 0xC0000094u ? "integer division by zero" :
                       code == 0xC0000409u ? "stack buffer overrun / fast fail" : code == 0x80000003u ? "breakpoint" :
                       nullptr;
    if (what) return Format("exception 0x%08X (%s)", code, what);
    // The Windows C runtime's abort() ends the process with exit code 3.
    if (code == 3) return "exit code 3 (abort)";
    return Format("exit code %u", code);
}

std::string DescribeSignal(int sig) {
#if defined(_WIN32)
    return Format("signal %d", sig);
#else
    // SIGKILL cannot be caught, so OnSignal never reports it and its name can come only from here.
    const char* name = sig == SIGSEGV ? "SIGSEGV" : sig == SIGBUS ? "SIGBUS" : sig == SIGABRT ? "SIGABRT" :
                       sig == SIGFPE ? "SIGFPE" : sig == SIGILL ? "SIGILL" : sig == SIGKILL ? "SIGKILL" : "";
    return Format("signal %d (%s)", sig, name);
#endif
}

}  // namespace qz
