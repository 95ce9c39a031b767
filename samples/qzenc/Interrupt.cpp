// Interrupt.cpp - see Interrupt.h.
#include "Interrupt.h"

#include <atomic>
#include <csignal>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <unistd.h>
#endif

namespace qz {

namespace {

// Written by a signal handler (natively) or by the console's handler thread
// (Windows), read by the main thread: lock-free atomics serve both.
static_assert(ATOMIC_INT_LOCK_FREE == 2, "the flags must be lock-free to be set in a signal handler");
std::atomic<int> g_code{0};    // the first one's exit code
std::atomic<int> g_closed{0};  // the file is closed

#if defined(_WIN32)

HANDLE g_mainThread = nullptr;
HANDLE g_closedEvent = nullptr;
HANDLE g_codeEvent = nullptr;  // set once the first one came
std::atomic<int> g_count{0};
std::atomic<int> g_reading{0};
std::atomic<int> g_break{0};  // Ctrl-Break rather than Ctrl-C

BOOL WINAPI OnConsoleEvent(DWORD event) {
    int code = 0;
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: code = 130; break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: code = 129; break;
    default: return FALSE;
    }
    if (++g_count > 1) TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    g_break = event == CTRL_BREAK_EVENT ? 1 : 0;
    g_code = code;
    if (g_codeEvent) SetEvent(g_codeEvent);
    // The main thread may be blocked in a read that waits for data: cancel
    // it, and again until the file is closed (a read may begin after a
    // cancel). The system ends the process when a close, log-off or
    // shut-down handler returns, and at the latest 5 s after the event: wait
    // for the file to be closed, within 4.5 s. Ctrl-C and Ctrl-Break give
    // no limit: the main thread ends the process when it is done.
    const bool ending = code == 129;
    const DWORD start = GetTickCount();
    while (!g_closed && (!ending || GetTickCount() - start < 4500)) {
        if (g_mainThread && g_reading) CancelSynchronousIo(g_mainThread);
        if (WaitForSingleObject(g_closedEvent, 50) == WAIT_OBJECT_0) break;
    }
    return TRUE;
}

#else

pthread_t g_main;

void OnSignal(int sig) {
    // Sent on to the main thread: only a read blocked there stops at a signal.
    if (!pthread_equal(pthread_self(), g_main)) {
        pthread_kill(g_main, sig);
        return;
    }
    if (sig == SIGALRM) {
        // The repeat: it interrupts a read begun after the first signal.
        if (!g_closed) alarm(1);
        return;
    }
    int none = 0;
    if (!g_code.compare_exchange_strong(none, 128 + sig)) _exit(128 + sig);  // the second one
    alarm(1);
}

#endif

}  // namespace

void InstallInterruptHandlers() {
#if defined(_WIN32)
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &g_mainThread, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    g_closedEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_codeEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#else
    g_main = pthread_self();
    struct sigaction sa = {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocking read returns EINTR
    const int sigs[] = {SIGINT, SIGTERM, SIGHUP, SIGALRM};
    for (const int sig : sigs) {
        // One ignored from the start stays ignored (nohup, a background job).
        struct sigaction old = {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(sig, &sa, nullptr);
    }
#endif
}

int InterruptCode() { return g_code; }

const char* InterruptName() {
    switch (g_code) {
#if defined(_WIN32)
    case 130: return g_break ? "Ctrl-Break" : "Ctrl-C";
    case 129: return "the console closing";
#else
    case 130: return "SIGINT";
    case 143: return "SIGTERM";
    case 129: return "SIGHUP";
#endif
    default: return "";
    }
}

int InterruptRequested(void*) { return g_code != 0; }

void InterruptReading(bool reading) {
#if defined(_WIN32)
    g_reading = reading ? 1 : 0;
#else
    (void)reading;
#endif
}

void InterruptSettle(bool pipedInput) {
#if defined(_WIN32)
    if (!pipedInput || g_code != 0 || !g_codeEvent) return;
    if (GetFileType(GetStdHandle(STD_INPUT_HANDLE)) != FILE_TYPE_PIPE) return;
    WaitForSingleObject(g_codeEvent, 250);
#else
    (void)pipedInput;
#endif
}

void InterruptClosed() {
    g_closed = 1;
#if defined(_WIN32)
    if (g_closedEvent) SetEvent(g_closedEvent);
#else
    alarm(0);
#endif
}

}  // namespace qz
