// Checks.h - the tests qzcheck runs on one plug-in module, and what they
// share. Each test is one function that reports through Report.h; the
// runner (Main.cpp) starts it in a child process of its own.
//
// Test names:
//   load exports encoders formats texts codec-lists shadowing settings
//   enc.FOURCC.revise  enc.FOURCC.encode  enc.FOURCC.leak  enc.FOURCC.callconv
//   enc.FOURCC.random  (strictness 7 and up)
//   fmt.FOURCC.write   fmt.FOURCC.unwritable  fmt.FOURCC.callconv
//   fmt.FOURCC.threads fmt.FOURCC.random  (strictness 7 and up)
#ifndef QZCHECK_CHECKS_H
#define QZCHECK_CHECKS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "PluginModule.h"

namespace qz {

struct Options {
    std::vector<std::string> plugins;
    std::string pluginsDir;       // --plugins DIR
    int strictness = 5;           // --strictness 1..10
    uint32_t seed = 1;            // --seed N
    int timeoutSeconds = 60;      // --timeout S, per test
    bool onlyFailed = false;      // --only-failed
    bool list = false;            // --list
    std::string jsonPath;         // --json FILE
    std::vector<std::string> testPatterns;  // --test NAME (wildcards * and ?)
    bool inProcess = false;       // --in-process
    bool probe = false;           // --probe
    std::string keepDir;          // --keep DIR
    std::string tmpDir;           // the run's scratch folder (given to children)
    std::string childReport;      // --child REPORT (internal)
};

// One encoder found in a module, for resolving codec lists.
struct FoundEncoder {
    EncoderDesc desc;
    std::string module;
};

// Everything a test works with.
struct Context {
    const Options* opt = nullptr;
    PluginModule module;                                 // the plug-in under test
    std::vector<std::unique_ptr<PluginModule>> others;   // the --plugins folder, loaded on demand
    bool othersLoaded = false;
    std::string scanFolder;                              // where shadowing is judged

    // Encoders in the order the manager would register them: the folder's
    // order when the plug-in lies in the --plugins folder, else this plug-in
    // first, then the folder's.
    std::vector<FoundEncoder> Catalogue();
    void LoadOthers();
    // A folder of the test's own for files it writes.
    std::string WorkFolder(const std::string& test, bool keep);
};

// The tests to run on a module whose load test found these labels.
std::vector<std::string> PlanTests(const Options& opt, const std::vector<std::string>& encLabels,
                                   const std::vector<std::string>& fmtLabels);

// Runs one test; reports through Report.h. false when the name is unknown.
bool RunTest(Context& ctx, const std::string& name);

// Each group.
void TestLoad(Context& ctx);
void TestExports(Context& ctx);
void TestEncoderDescriptors(Context& ctx);
void TestFormatDescriptors(Context& ctx);
void TestTexts(Context& ctx);
void TestCodecLists(Context& ctx);
void TestShadowing(Context& ctx);
void TestSettings(Context& ctx);
void RunEncoderTest(Context& ctx, const EncoderDesc& e, const std::string& what, const std::string& name);
void RunFormatTest(Context& ctx, const FormatEntry& f, const std::string& what, const std::string& name);

// Scales a count with the strictness: lo at 1, hi at 10.
int ByStrictness(const Options& opt, int lo, int hi);

}  // namespace qz

#endif
