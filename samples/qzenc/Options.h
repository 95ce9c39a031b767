// Options.h - qzenc's command line.
#ifndef QZENC_OPTIONS_H
#define QZENC_OPTIONS_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace qz {

struct Options {
    bool bList = false;
    std::string out;
    // The output's own options (ParseOutputOption in Options.cpp).
    int32_t overwrite = 0;     // -y 1, -n -1; 0: ask on a terminal, refuse otherwise
    std::string logFile;       // --log FILE: the library's log goes there (appended)
    std::vector<std::string> inputs;  // -i, in order (input 0, 1, ...); "-" is standard input
    // -map: the input (and, for I:v:N / I:a:N, the Nth stream of the kind)
    // each kind comes from; I:N streams by index. With any -map, a kind it
    // does not name is left out.
    bool mapped = false;
    int32_t mapVideoInput = -1, mapVideoNth = -1, mapAudioInput = -1, mapAudioNth = -1;
    std::vector<std::pair<int32_t, int32_t>> mapIndex;  // (input, stream)
    int32_t videoStream = -1, audioStream = -1;  // --video-stream / --audio-stream (input 0)
    double ss = 0, t = -1;                       // -ss / -t (seconds; -1: to the end)
    bool bTest = false;
    int32_t srcW = 640, srcH = 480;
    double srcFps = 29.97;
    int32_t srcRate = 48000, srcChannels = 2;
    double duration = 10.0;
    std::string format, vcodec, acodec;  // empty: from the extension (ExtensionDefaults.h)
    int32_t vbitrate = 0, abitrate = 0;
    int32_t width = 0, height = 0;
    double fps = 0;
    int32_t aspect = 0;
    int32_t scale = 0;
    bool scaleGiven = false;   // --scale named: otherwise area when shrinking
    bool anyScale = false;     // --any-scale: pass any number to the library
    std::string scaleText;     // as given, for the check after parsing
    int32_t rate = 0, channels = 0;
    bool noVideo = false, noAudio = false;
    long long close1 = 0, close2 = 0;
    bool quiet = false;
    int32_t audioBlock = 0;    // sample frames per audio write; 0: the seamless size
    // The settings the encoder flags gave (Settings.h), "key=value" each, in
    // the order given; none: the file is created without settings.
    std::vector<std::string> settings;

    // One of the inputs is standard input ("-").
    bool ReadsStdin() const {
        for (const std::string& in : inputs)
            if (in == "-") return true;
        return false;
    }
};

void Usage(FILE* to);
// Fills o from the arguments (argv without the program name); false (said
// on stderr) for a bad option. --help prints the usage and exits 0.
bool ParseArgs(const std::vector<std::string>& args, Options& o);
// A bit rate in bits per second, with an optional k (1000) or M (1000000)
// suffix: "128000", "128k", "2M", "1.5M". False for anything else, or
// outside 0 ... 2000000000.
bool ParseBitRate(const std::string& s, int32_t* v);

}  // namespace qz

#endif
