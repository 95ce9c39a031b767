// qzenc: the sample host. Lists the encoding manager's catalogue, or writes
// one output file from its inputs (YUV4MPEG2 and WAVE read by itself, with
// the codec libraries anything FFmpeg reads; or a built-in test source of
// moving colour bars and a sine tone) through Vexa_EncMgr.
//
// It drives the library only through its seven exported functions (see
// EncMgrBinding.h). The pieces: Options (command line), Catalogue (--list),
// Sources.h with one reader per input kind (TestSource, Y4mReader,
// WavReader, AvReader through AvSources), Trim (-ss/-t on the built-in
// readers), Progress (the progress line), Encode (choosing the inputs, the
// interleaving loop, the summary), Util (text and platform).
#include "Catalogue.h"
#include "EncMgrBinding.h"
#include "Encode.h"
#include "Interrupt.h"
#include "LibraryLog.h"
#include "Options.h"
#include "Util.h"

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>
#endif

using namespace qz;

namespace {

std::vector<std::string> Arguments(int argc, char** argv) {
    std::vector<std::string> args;
#if defined(_WIN32)
    (void)argc;
    (void)argv;
    int n = 0;
    LPWSTR* w = CommandLineToArgvW(GetCommandLineW(), &n);
    for (int i = 1; w && i < n; ++i) args.push_back(WideToUtf8(w[i], std::wcslen(w[i]) + 1));
    if (w) LocalFree(w);
#else
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
#endif
    return args;
}

}  // namespace

int main(int argc, char** argv) {
    // Line-buffered output, so that progress and errors on the two streams
    // arrive in the order they were written.
    std::setvbuf(stdout, nullptr, _IOLBF, 1 << 12);
    // Before the library or a decoder starts a thread (Interrupt.h).
    InstallInterruptHandlers();
    Options o;
    const std::vector<std::string> args = Arguments(argc, argv);
    if (args.empty()) {
        Usage(stderr);
        return 2;
    }
    if (!ParseArgs(args, o)) {
        std::fputs("Try 'qzenc --help'.\n", stderr);
        return 2;
    }
    if (!o.bList && o.out.empty()) {
        Fail("no output file: give -o OUT (or --list)");
        return 2;
    }
    // The library's log: --log FILE, VEXA_LOG_FILE, or a temporary file of
    // qzenc's own that it reads the reasons back from (LibraryLog.h).
    LibraryLog log;
    if ((!o.bList || !o.logFile.empty()) && !log.Open(o.logFile)) return 1;
    EncMgr lib;
    if (!lib.Load()) return 1;
    if (o.bList) return List(lib);
    return Encode(lib, o, log);
}