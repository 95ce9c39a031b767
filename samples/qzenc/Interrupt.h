// Interrupt.h - qzenc's answer to Ctrl-C, SIGTERM, SIGHUP and a console
// being closed. The first one only sets a flag (the handler does nothing
// else that is not safe in it): the encoding loop sees it, stops reading
// and closes the file through the library as at the end (the encoders
// drain, the format finishes its headers), says so and exits with the
// signal's code. A second one ends the process at once.
//
// A blocking read does not hold the first one off: natively the handlers
// are installed without SA_RESTART and the signal is sent on to the main
// thread (and repeated each second until the file is closed), so a read of
// a pipe that stays open returns EINTR, which FFmpeg's readers hand to
// their interrupt callback (InterruptRequested). On Windows the console's
// control handler runs on a thread of its own: it cancels the main
// thread's blocking reads (CancelSynchronousIo) until the file is closed,
// and for a console close it waits for that (within the five seconds the
// system gives) before it returns.
#ifndef QZENC_INTERRUPT_H
#define QZENC_INTERRUPT_H

namespace qz {

// Installs the handlers; call once, from the main thread, before any other
// thread starts. Natively a signal ignored from the start (nohup's SIGHUP)
// stays ignored.
void InstallInterruptHandlers();
// 0 while none came; else the exit code the first one asks for: 130 for an
// interrupt (SIGINT; Ctrl-C or Ctrl-Break), 143 for SIGTERM, 129 for a
// hang-up (SIGHUP; the console closed, the user logged off or the system
// shuts down).
int InterruptCode();
// "SIGINT" and the like, or "" while none came.
const char* InterruptName();
// The answer to FFmpeg's interrupt callback: nonzero once one came.
int InterruptRequested(void* unused);
// Around the reads of the inputs: on Windows only a read is cancelled (a
// write of the file never is, but for the instant between the handler's
// look at this mark and its cancel).
void InterruptReading(bool reading);
// Called when a piped standard input ended with no signal yet. Under wine
// a Ctrl-C cuts the blocking read of a pipe short (it looks like the pipe's
// end) before the console's handler thread has started; waits up to 250 ms
// for that handler so the stop is told as a stop. Natively, and on Windows
// for any other input, it returns at once.
void InterruptSettle(bool pipedInput);
// The file is closed: nothing more to interrupt (the repeated signal and
// the cancelling stop; a console-close handler that waits returns).
void InterruptClosed();

}  // namespace qz

#endif
