// CrashHandler.h - turns a crash inside a test child into one "fault" line
// of its report (exception code or signal, the address, and which of the
// checker's guarded regions it hit), then lets the process end with the
// same cause, so that the parent reports it with the callback being called.
#ifndef QZCHECK_CRASH_HANDLER_H
#define QZCHECK_CRASH_HANDLER_H

#include <cstdint>
#include <string>

namespace qz {

void InstallCrashHandler();

// A process end as the parent saw it, in words: "exception 0xC0000005
// (access violation)", "signal 11 (SIGSEGV)", "exit code 3".
std::string DescribeExceptionCode(uint32_t code);
std::string DescribeSignal(int sig);

}  // namespace qz

#endif
