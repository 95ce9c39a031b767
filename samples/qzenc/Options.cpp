// Options.cpp - parses qzenc's command line.
#include "Options.h"
#include "Util.h"

#include <cstdlib>

namespace qz {

void Usage(FILE* to) {
    std::fputs(
        "usage: qzenc --list\n"
        "       qzenc [input] [options] -o OUT\n"
        "input (one or both of -i FILE.y4m and -i FILE.wav; the test source when none):\n"
        "  -i FILE             YUV4MPEG2 (.y4m) video or WAVE (.wav) audio input\n"
        "  --test              the built-in test source: moving colour bars and a sine tone\n"
        "  --test-size WxH     its picture size (640x480)\n"
        "  --test-fps R        its frame rate (29.97; a fraction such as 30000/1001 too)\n"
        "  --test-rate HZ      its sample rate (48000)\n"
        "  --test-channels N   its channel count (2)\n"
        "  --duration S        its length in seconds (10)\n"
        "output:\n"
        "  -o OUT              the output file\n"
        "  -f FOURCC           file format (by OUT's extension: .avi AVI, .y4m Y4M, .wav WAVE, .mp4/.m4a MP4,\n"
        "                      .mkv MKV, .webm WEBM, .mp3 MP3, .flac FLAC, .ogg/.opus OGG)\n"
        "  --vcodec FOURCC     video encoder (by extension: .mp4/.mkv H264, .webm VP90; else YV12)\n"
        "  --acodec FOURCC     audio encoder (by extension: .mp4/.m4a AAC, .webm/.mkv/.opus OPUS,\n"
        "                      .mp3 MP3, .flac FLAC, .ogg VORB; else PCMS)\n"
        "  --vb N, --ab N      video, audio bit rate in bits/s (0: the encoder's quality default)\n"
        "  -s WxH              target picture size (the source's)\n"
        "  -r R                target frame rate (the source's; 25, 29.97, 30000/1001 ...)\n"
        "  --aspect MODE       fill, 16:9, 4:3 or keep (fill)\n"
        "  --scale MODE        bilinear or nearest (bilinear); any other number of the\n"
        "                      library's only with --any-scale\n"
        "  --ar HZ             target sample rate (the source's)\n"
        "  --ac N              target channel count (the source's)\n"
        "  --any-scale         let --scale take any number\n"
        "  --no-video, --no-audio   leave a stream out\n"
        "  --close1 N, --close2 N   the two values handed to the file format at close (0)\n"
        "  --audio-block N     sample frames per audio write (by default a whole multiple\n"
        "                      of source rate / gcd(source, target rate) near 1024, so\n"
        "                      that every write converts to a whole number of samples)\n"
        "  -q                  no progress line\n"
        "The library's log goes to the file named by VEXA_LOG_FILE (OUT.log when unset).\n"
        "Exit: 0 done; 1 the file could not be created, written or closed; 2 bad options\n"
        "or inputs (nothing written); 3 an input was damaged (OUT holds what came before).\n",
        to);
}

namespace {

bool ParseSize(const std::string& s, int32_t* w, int32_t* h) {
    const size_t x = s.find_first_of("xX");
    if (x == std::string::npos) return false;
    const std::string ws = s.substr(0, x), hs = s.substr(x + 1);
    char* e1 = nullptr;
    char* e2 = nullptr;
    const long a = std::strtol(ws.c_str(), &e1, 10);
    const long b = std::strtol(hs.c_str(), &e2, 10);
    if (ws.empty() || hs.empty() || *e1 || *e2 || a < 1 || b < 1 || a > 16384 || b > 16384) return false;
    *w = static_cast<int32_t>(a);
    *h = static_cast<int32_t>(b);
    return true;
}

bool ParseDouble(const std::string& s, double* v, double lo, double hi) {
    char* e = nullptr;
    const double d = std::strtod(s.c_str(), &e);
    if (s.empty() || *e || !(d >= lo && d <= hi)) return false;
    *v = d;
    return true;
}

// A frame rate as a decimal (29.97) or a fraction (30000/1001, 1000/3).
bool ParseRate(const std::string& s, double* v, double lo, double hi) {
    const size_t slash = s.find('/');
    if (slash == std::string::npos) return ParseDouble(s, v, lo, hi);
    double num = 0, den = 0;
    if (!ParseDouble(s.substr(0, slash), &num, 1e-9, 1e12) || !ParseDouble(s.substr(slash + 1), &den, 1e-9, 1e12))
        return false;
    const double r = num / den;
    if (!(r >= lo && r <= hi)) return false;
    *v = r;
    return true;
}

bool ParseInt(const std::string& s, int32_t* v, long lo, long hi) {
    char* e = nullptr;
    const long d = std::strtol(s.c_str(), &e, 10);
    if (s.empty() || *e || d < lo || d > hi) return false;
    *v = static_cast<int32_t>(d);
    return true;
}

bool IsValueOption(const std::string& a) {
    static const char* const kNames[] = {"-o",       "-i",       "--test-size", "--test-fps", "--test-rate",
                                         "--test-channels", "--duration", "-f", "--vcodec", "--acodec",
                                         "-s",       "-r",       "--aspect",    "--scale",    "--ar",
                                         "--ac",     "--close1", "--close2", "--audio-block", "--vb", "--ab"};
    for (const char* n : kNames)
        if (a == n) return true;
    return false;
}

}  // namespace

bool ParseArgs(const std::vector<std::string>& args, Options& o) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) {
                Fail("%s needs a value", a.c_str());
                return false;
            }
            out = args[++i];
            return true;
        };
        std::string v;
        if (a == "--list") {
            o.bList = true;
        } else if (a == "-h" || a == "--help") {
            Usage(stdout);
            std::exit(0);
        } else if (a == "-q") {
            o.quiet = true;
        } else if (a == "--test") {
            o.bTest = true;
        } else if (a == "--no-video") {
            o.noVideo = true;
        } else if (a == "--no-audio") {
            o.noAudio = true;
        } else if (a == "--any-scale") {
            o.anyScale = true;
        } else if (!IsValueOption(a)) {
            Fail("unknown option '%s'", a.c_str());
            return false;
        } else if (!value(v)) {
            return false;
        } else if (a == "-o") {
            o.out = v;
        } else if (a == "-i") {
            const std::string ext = Extension(v);
            std::string& slot = ext == "y4m" ? o.y4m : o.wav;
            if ((ext == "y4m" || ext == "wav") && !slot.empty())
                return Fail("a second %s input (%s after %s): give one video and one audio input at most", ext.c_str(),
                            v.c_str(), slot.c_str()),
                       false;
            if (ext == "y4m" || ext == "wav") slot = v;
            else return Fail("input %s: expected a .y4m or .wav file", v.c_str()), false;
        } else if (a == "--test-size") {
            if (!ParseSize(v, &o.srcW, &o.srcH)) return Fail("bad size '%s' (WxH)", v.c_str()), false;
        } else if (a == "--test-fps") {
            if (!ParseRate(v, &o.srcFps, 0.01, 1000)) return Fail("bad frame rate '%s'", v.c_str()), false;
        } else if (a == "--test-rate") {
            if (!ParseInt(v, &o.srcRate, 1000, 768000)) return Fail("bad sample rate '%s'", v.c_str()), false;
        } else if (a == "--test-channels") {
            if (!ParseInt(v, &o.srcChannels, 1, 8)) return Fail("bad channel count '%s'", v.c_str()), false;
        } else if (a == "--duration") {
            if (!ParseDouble(v, &o.duration, 0.001, 86400)) return Fail("bad duration '%s'", v.c_str()), false;
        } else if (a == "-f") {
            o.format = v;
        } else if (a == "--vcodec") {
            o.vcodec = v;
        } else if (a == "--acodec") {
            o.acodec = v;
        } else if (a == "--vb" || a == "--ab") {
            if (!ParseInt(v, a == "--vb" ? &o.vbitrate : &o.abitrate, 0, 2000000000))
                return Fail("bad bit rate '%s'", v.c_str()), false;
        } else if (a == "-s") {
            if (!ParseSize(v, &o.width, &o.height)) return Fail("bad size '%s' (WxH)", v.c_str()), false;
        } else if (a == "-r") {
            if (!ParseRate(v, &o.fps, 0.01, 1000)) return Fail("bad frame rate '%s'", v.c_str()), false;
        } else if (a == "--aspect") {
            if (v == "fill") o.aspect = 0;
            else if (v == "16:9") o.aspect = 2;
            else if (v == "4:3") o.aspect = 3;
            else if (v == "keep") o.aspect = 1;
            else return Fail("bad aspect '%s' (fill, 16:9, 4:3, keep)", v.c_str()), false;
        } else if (a == "--scale") {
            o.scaleText = v;
            if (v == "bilinear" || v == "0") o.scale = 0;
            else if (v == "nearest" || v == "1") o.scale = 1;
            else if (!ParseInt(v, &o.scale, -2147483647L, 2147483647L))
                return Fail("bad scale mode '%s' (bilinear or nearest)", v.c_str()), false;
        } else if (a == "--audio-block") {
            if (!ParseInt(v, &o.audioBlock, 1, 1 << 20)) return Fail("bad audio block '%s' (1 to 1048576)", v.c_str()), false;
        } else if (a == "--ar") {
            if (!ParseInt(v, &o.rate, 1000, 768000)) return Fail("bad sample rate '%s'", v.c_str()), false;
        } else if (a == "--ac") {
            if (!ParseInt(v, &o.channels, 1, 8)) return Fail("bad channel count '%s'", v.c_str()), false;
        } else if (a == "--close1" || a == "--close2") {
            char* e = nullptr;
            const long long n = std::strtoll(v.c_str(), &e, 0);
            if (v.empty() || *e) return Fail("bad close value '%s'", v.c_str()), false;
            (a == "--close1" ? o.close1 : o.close2) = n;
        }
    }
    // Numbers other than the two documented modes mean whatever the library
    // makes of them (another kernel, or a canvas left black): only on request.
    if (o.scale != 0 && o.scale != 1 && !o.anyScale)
        return Fail("scale mode '%s' is not bilinear or nearest; add --any-scale to hand the number to the library as it is",
                    o.scaleText.c_str()),
               false;
    return true;
}

}  // namespace qz
