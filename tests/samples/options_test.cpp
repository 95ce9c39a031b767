// qzenc's command line: the output's options (-y, -n, --log) and bit rates
// with the k and M suffixes, as ParseArgs reads them.
#include "Options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// The bits field is compared only when ok is true, so refused spellings carry a 0 that nothing
// reads.
struct RateCase {
    const char* text;
    bool ok;
    int32_t bits;
};

// Each bit-rate spelling, through all four options that take one.
TEST(QzencOptions, BitRatesWithSuffixes) {
    // The suffixes are decimal: 1.5M gives 1.5 * 1000000 = 1500000. 2000M is accepted and 2001M
    // refused, although 2001000000 would still fit an int32_t, so the ceiling tested here lies
    // below the type's own.
    const RateCase kCases[] = {
        {"0", true, 0},           {"128000", true, 128000},     {"128k", true, 128000},
        {"128K", true, 128000},   {"2M", true, 2000000},        {"1.5M", true, 1500000},
        {"0.5k", true, 500},      {"2000M", true, 2000000000},  {"2001M", false, 0},
        {"2k5", false, 0},        {"2m", false, 0},             {"M", false, 0},
        {"", false, 0},           {"-1k", false, 0},            {"3G", false, 0},
        {"12kb", false, 0},       {"nan", false, 0},            {"inf", false, 0},
    };
    for (const RateCase& c : kCases) {
        for (const char* opt : {"-b:v", "-b:a", "--vb", "--ab"}) {
            qz::Options o;
            const bool ok = qz::ParseArgs({opt, c.text, "-o", "x.mp4"}, o);
            EXPECT_EQ(ok, c.ok) << opt << " " << c.text;
            if (!ok || !c.ok) continue;
            // Tells the video options from the audio ones by position: "--vb" has its v at index 2
            // and "-b:v" at index 3, while "--ab" and "-b:a" have none at either.
            const bool video = opt[2] == 'v' || opt[3] == 'v';
            EXPECT_EQ(video ? o.vbitrate : o.abitrate, c.bits) << opt << " " << c.text;
            // The other stream's rate must keep its 0, which catches an option that fills the
            // wrong field.
            EXPECT_EQ(video ? o.abitrate : o.vbitrate, 0) << opt << " " << c.text;
        }
    }
}

TEST(QzencOptions, OverwriteAndLog) {
    // overwrite has three states: 1 for -y, -1 for -n and 0 when neither was given.
    struct Case {
        std::vector<std::string> args;
        int32_t overwrite;
        const char* log;
    } const kCases[] = {
        {{"-o", "x.avi"}, 0, ""},
        {{"-y", "-o", "x.avi"}, 1, ""},
        {{"-n", "-o", "x.avi"}, -1, ""},
        {{"-n", "-y", "-o", "x.avi"}, 1, ""},  // the last one given counts, as in ffmpeg
        {{"-o", "x.avi", "--log", "run.log", "-y"}, 1, "run.log"},
    };
    for (const Case& c : kCases) {
        qz::Options o;
        ASSERT_TRUE(qz::ParseArgs(c.args, o));
        EXPECT_EQ(o.overwrite, c.overwrite);
        EXPECT_EQ(o.logFile, c.log);
        EXPECT_EQ(o.out, "x.avi");
    }
    // Both lists end right after an option that needs a value. Only the return value counts here,
    // so one Options object serves both calls.
    qz::Options o;
    EXPECT_FALSE(qz::ParseArgs({"-o", "x.avi", "--log"}, o)) << "--log without a file";
    EXPECT_FALSE(qz::ParseArgs({"-o", "x.avi", "-b:v"}, o)) << "-b:v without a rate";
}

}  // namespace
