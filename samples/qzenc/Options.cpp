// Options.cpp - parses qzenc's command line.
#include "Options.h"
#include "Settings.h"
#include "Util.h"
#if defined(QZENC_WITH_FFMPEG)
#include "AvReader.h"
#endif

#include <cstdlib>

namespace qz {

// Prints the help in parts: the general options, then what SettingsUsage() writes, then the log,
// the exit codes and one line that depends on the build. The defaults and choices named in the
// text are plain words, not taken from the parser, so a change in ParseArgs() must be repeated
// here by hand.
void Usage(FILE* to) {
    std::fputs(
        "usage: qzenc --list\n"
        "       qzenc [input] [options] -o OUT\n"
        "input (one or more -i; the test source when none):\n"
        "  -i FILE             an input file, or - for standard input. Plain YUV4MPEG2 (8-bit 4:2:0,\n"
        "                      progressive) and 16-bit PCM WAVE are read directly; with FFmpeg's\n"
        "                      libraries built in, anything else they read: MP4/MOV, Matroska/WebM,\n"
        "                      AVI, MPEG-TS/PS, IVF, Ogg, MP3, FLAC, AAC, AC-3, WAVE of any depth,\n"
        "                      every Y4M variant (H.264, HEVC, VP8, VP9, AV1, MPEG-1/2/4, MJPEG,\n"
        "                      ProRes, DNxHD, AAC, MP3, Opus, Vorbis, FLAC, ALAC, AC-3, E-AC-3, PCM)\n"
        "                      Pictures are handed on as 4:2:0 8-bit at the source size, turned by\n"
        "                      the rotation a phone records; interlaced video is passed as it is\n"
        "                      (not deinterlaced); a variable frame rate is made constant at the\n"
        "                      stream's average rate by repeating or dropping pictures. Audio is\n"
        "                      16-bit at the source rate, more than two channels mixed down to\n"
        "                      stereo unless --ac asks for more, and starts with the first picture\n"
        "                      (silence put before it, or the part before the picture cut)\n"
        "                      AV1 (8- and 10-bit) is decoded by dav1d, which the shipped builds link\n"
        "                      into their FFmpeg (its own has no AV1 decoder; the last line says)\n"
        "                      Each kind comes from the one input that has it: two inputs that both\n"
        "                      give video (or audio) are refused unless -map chooses.\n"
        "  -map I:v[:N]        video from input I (its Nth video stream)\n"
        "  -map I:a[:N]        audio from input I (its Nth audio stream)\n"
        "  -map I:N            stream N of input I; with any -map, kinds not named are left out\n"
        "  --video-stream N    the video is stream N of input 0 (the best video stream)\n"
        "  --audio-stream N    the audio is stream N of input 0 (the best audio stream)\n"
        "  -ss S               start S seconds into the input (0)\n"
        "  -t S                read S seconds (to the end)\n"
        "  --test              the built-in test source: moving colour bars and a sine tone\n"
        "  --test-size WxH     its picture size (640x480)\n"
        "  --test-fps R        its frame rate (29.97; a fraction such as 30000/1001 too)\n"
        "  --test-rate HZ      its sample rate (48000)\n"
        "  --test-channels N   its channel count (2)\n"
        "  --duration S        its length in seconds (10)\n"
        "output:\n"
        "  -o OUT              the output file\n"
        "  -y                  replace an existing output without asking\n"
        "  -n                  never replace an existing output (exit 2 when it exists); without -y\n"
        "                      or -n qzenc asks on a terminal and refuses otherwise\n"
        "  --log FILE          append the library's log to FILE (see below)\n"
        "  -f FORMAT           file format by name, in any case (mp4, matroska or mkv, webm, avi, wav,\n"
        "                      ogg, mp3, flac, y4m) or by FourCC (by OUT's extension: .avi AVI,\n"
        "                      .y4m Y4M, .wav WAVE, .mp4/.m4a MP4, .mkv MKV, .webm WEBM, .mp3 MP3,\n"
        "                      .flac FLAC, .ogg/.opus OGG)\n"
        "  --vcodec FOURCC     video encoder (by extension: .mp4/.mkv H264, .webm VP90; else YV12)\n"
        "  --acodec FOURCC     audio encoder (by extension: .mp4/.m4a AAC, .webm/.mkv/.opus OPUS,\n"
        "                      .mp3 MP3, .flac FLAC, .ogg VORB; else PCMS)\n"
        "  -b:v N, -b:a N      video, audio bit rate in bits/s, k and M suffixes too (2M, 128k);\n"
        "                      0: the encoder's quality default (also --vb N, --ab N)\n"
        "  -s WxH              target picture size (the source's)\n"
        "  -r R                target frame rate (the source's; 25, 29.97, 30000/1001 ...)\n"
        "  --aspect MODE       fill, 16:9, 4:3 or keep (fill)\n"
        "  --scale MODE        area, bilinear or nearest (area when the picture shrinks in\n"
        "                      either direction, else bilinear); area filters over each\n"
        "                      destination pixel's footprint (no aliasing) and is\n"
        "                      bilinear where nothing shrinks; any other number of the\n"
        "                      library's only with --any-scale\n"
        "  --ar HZ             target sample rate (the source's)\n"
        "  --ac N              target channel count (the source's)\n"
        "  --any-scale         let --scale take any number\n"
        "  --no-video, --no-audio   leave a stream out\n"
        "  --close1 N, --close2 N   the two values handed to the file format at close (0)\n"
        "  --audio-block N     sample frames per audio write (by default a whole multiple\n"
        "                      of source rate / gcd(source, target rate) near 1024, so\n"
        "                      that every write converts to a whole number of samples)\n"
        "  -q                  no progress line (on a terminal: a bar, elapsed and left time)\n",
        to);
    SettingsUsage(to);
    std::fputs(
        "The library's log goes to --log FILE, else to the file named by VEXA_LOG_FILE; with neither,\n"
        "qzenc keeps it in a temporary file while it runs and leaves nothing beside OUT. Either way\n"
        "a file that cannot be created is reported with the reasons the log gives.\n"
        "Exit: 0 done; 1 the file could not be created, written or closed, or an input read\n"
        "through FFmpeg failed midway (OUT holds what was read); 2 bad options or inputs, or an\n"
        "existing OUT kept (nothing written); 3 a YUV4MPEG2 or WAVE input was damaged (OUT holds what came before).\n"
        "Stopped by a signal, OUT is closed as at the end: 130 SIGINT (Ctrl-C, Ctrl-Break), 143 SIGTERM,\n"
        "129 SIGHUP (the console closed); a second signal ends qzenc at once.\n",
        to);
#if defined(QZENC_WITH_FFMPEG)
    // Whether AV1 can be decoded depends on the FFmpeg that was linked, so it is asked for when
    // the help is printed.
    std::fprintf(to, "This qzenc reads through FFmpeg; AV1: %s.\n",
                 AvHasDecoder("av1") ? "a decoder is linked in" : "no decoder linked in");
#else
    std::fputs("This qzenc was built without FFmpeg: it reads plain YUV4MPEG2 and 16-bit WAVE only.\n", to);
#endif
}

namespace {

// Splits at the first x or X and reads both halves as decimal numbers: "640x480" gives 640 and
// 480. *w and *h are written only when both halves are good, so a refused size leaves the option
// as it was.
bool ParseSize(const std::string& s, int32_t* w, int32_t* h) {
    const size_t x = s.find_first_of("xX");
    if (x == std::string::npos) return false;
    const std::string ws = s.substr(0, x), hs = s.substr(x + 1);
    char* e1 = nullptr;
    char* e2 = nullptr;
    const long a = std::strtol(ws.c_str(), &e1, 10);
    const long b = std::strtol(hs.c_str(), &e2, 10);
    // Each half must be used up entirely, so "640x480x2" fails where the second number stops at
    // the x. A number too large for long comes back from strtol as the largest long, which the
    // limit of 16384 refuses as well.
    if (ws.empty() || hs.empty() || *e1 || *e2 || a < 1 || b < 1 || a > 16384 || b > 16384) return false;
    *w = static_cast<int32_t>(a);
    *h = static_cast<int32_t>(b);
    return true;
}

// Accepts s only when the whole of it is one number within lo and hi, both included; *v is
// untouched otherwise.
bool ParseDouble(const std::string& s, double* v, double lo, double hi) {
    char* e = nullptr;
    const double d = std::strtod(s.c_str(), &e);
    // The range test is written as a negated "inside" so that it also refuses NaN: strtod accepts
    // "nan", and any comparison with NaN is false, so "d < lo || d > hi" would let it through.
    if (s.empty() || *e || !(d >= lo && d <= hi)) return false;
    *v = d;
    return true;
}

// A frame rate as a decimal (29.97) or a fraction (30000/1001, 1000/3).
bool ParseRate(const std::string& s, double* v, double lo, double hi) {
    const size_t slash = s.find('/');
    // Without a slash the text is a plain decimal and takes the same limits directly.
    if (slash == std::string::npos) return ParseDouble(s, v, lo, hi);
    double num = 0, den = 0;
    // The two parts get wide limits of their own, since 30000 lies far outside the range of a
    // frame rate. The lower one, 1e-9, also keeps the denominator from being zero.
    if (!ParseDouble(s.substr(0, slash), &num, 1e-9, 1e12) || !ParseDouble(s.substr(slash + 1), &den, 1e-9, 1e12))
        return false;
    const double r = num / den;
    // The caller's limits apply to the quotient: 30000/1001 gives about 29.97 and passes 0.01 to
    // 1000, while 1/1000 gives 0.001 and is refused.
    if (!(r >= lo && r <= hi)) return false;
    *v = r;
    return true;
}

// Reads decimal only, so "010" is ten. The cast to int32_t keeps the value because the callers
// pass limits that fit in 32 bits; a new caller must do the same.
bool ParseInt(const std::string& s, int32_t* v, long lo, long hi) {
    char* e = nullptr;
    const long d = std::strtol(s.c_str(), &e, 10);
    if (s.empty() || *e || d < lo || d > hi) return false;
    *v = static_cast<int32_t>(d);
    return true;
}

// Lists the options that ParseArgs() handles itself and that need a value. ParseArgs() asks here
// before it fetches the value, so a new option of that sort must be added to this table as well as
// to the chain of branches; with the branch alone it would be reported as unknown. Options taken
// by ParseOutputOption() do not belong here.
bool IsValueOption(const std::string& a) {
    static const char* const kNames[] = {"-o",       "-i",       "--test-size", "--test-fps", "--test-rate",
                                         "--test-channels", "--duration", "-f", "--vcodec", "--acodec",
                                         "-s",       "-r",       "--aspect",    "--scale",    "--ar",
                                         "--ac",     "--close1", "--close2", "--audio-block", "-map",
                                         "--video-stream", "--audio-stream", "-ss", "-t",
                                         "--vb", "--ab"};
    for (const char* n : kNames)
        if (a == n) return true;
    return false;
}

// The output's own options: -y, -n, --log FILE, -b:v N, -b:a N. Returns 1
// when args[i] is one of them (taken, with its value), 0 when it is not,
// -1 for a missing or bad value (said on stderr).
int ParseOutputOption(const std::vector<std::string>& args, size_t& i, Options& o) {
    const std::string& a = args[i];
    if (a == "-y" || a == "-n") {
        // 1 stands for replace and -1 for keep; when both flags are given, the later one wins.
        o.overwrite = a == "-y" ? 1 : -1;
        return 1;
    }
    // The names are checked before a value is looked for, so an option that belongs to ParseArgs()
    // is handed back with i unmoved.
    if (a != "--log" && a != "-b:v" && a != "-b:a") return 0;
    // The comma operator runs Fail() for its message and discards its result; the function returns
    // the -1.
    if (i + 1 >= args.size()) return Fail("%s needs a value", a.c_str()), -1;
    // Leaves i on the value, and the loop in ParseArgs() then steps to the next option. The value
    // is taken whatever it looks like: "--log -y" names a file "-y".
    const std::string& v = args[++i];
    if (a == "--log") {
        if (v.empty()) return Fail("--log needs a file name"), -1;
        o.logFile = v;
    } else if (!ParseBitRate(v, a == "-b:v" ? &o.vbitrate : &o.abitrate)) {
        return Fail("bad bit rate '%s' (bits/s; 128k, 2M)", v.c_str()), -1;
    }
    return 1;
}

}  // namespace

// Reads a number with an optional suffix and scales it by thousands, not 1024: "128k" gives 128000
// and "1.5M" gives 1500000. *v changes only on success.
bool ParseBitRate(const std::string& s, int32_t* v) {
    // strtod alone would also take leading blanks, a sign, "inf" or "nan"; asking for a digit or a
    // point first rules these out.
    if (s.empty() || !((s[0] >= '0' && s[0] <= '9') || s[0] == '.')) return false;
    char* e = nullptr;
    double d = std::strtod(s.c_str(), &e);
    // k is taken in either case but M only as a capital: "2m" leaves the m unread and is refused
    // below.
    if (*e == 'k' || *e == 'K') {
        d *= 1e3;
        ++e;
    } else if (*e == 'M') {
        d *= 1e6;
        ++e;
    }
    // Anything after the suffix is refused, as in "128kb". The limit of 2000000000 lies below the
    // largest int32_t, 2147483647, so the rounded value fits in the cast that follows.
    if (*e || !(d >= 0.0 && d <= 2000000000.0)) return false;
    *v = static_cast<int32_t>(d + 0.5);
    return true;
}

// Goes through args from left to right and writes each option into o, moving i past the values on
// the way. args must hold options only, since args[0] is already parsed as one. The first error
// ends the parse with false, and o then keeps what the earlier options set. A repeated option
// mostly replaces its earlier value, but -i adds to the list of inputs and -map has rules of its
// own.
bool ParseArgs(const std::vector<std::string>& args, Options& o) {
    for (size_t i = 0; i < args.size(); ++i) {
        // The encoder settings' flags first (Settings.cpp).
        bool setting = false;
        if (!ParseSettingOption(args, i, o, &setting)) return false;
        if (setting) continue;
        const std::string& a = args[i];
        // Fetches the value that follows the current option and leaves i on it. The message can
        // still name the option, because a refers to the element itself and not to args[i].
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) {
                Fail("%s needs a value", a.c_str());
                return false;
            }
            out = args[++i];
            return true;
        };
        // Three answers: negative ends the parse, the message being out already; positive means
        // the option is dealt with; 0 passes it on to the branches below with i unmoved.
        const int output = ParseOutputOption(args, i, o);
        if (output < 0) return false;
        if (output > 0) continue;
        std::string v;
        if (a == "--list") {
            o.bList = true;
        } else if (a == "-h" || a == "--help") {
            // Help ends the process on the spot, so options after it are not looked at, whereas an
            // error before it has already ended the parse.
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
            // The flags without a value have all been tried by now, so a name that IsValueOption()
            // does not list cannot be known. A bare word such as "in.mp4" ends here too when
            // nothing took it earlier: inputs need -i.
            Fail("unknown option '%s'", a.c_str());
            return false;
        } else if (!value(v)) {
            // value() has given its message already. When it succeeds, v holds the option's value
            // for all the branches below, so these must stay after this one.
            return false;
        } else if (a == "-o") {
            o.out = v;
        } else if (a == "-i") {
            // Which input gives which kind is settled once they are open
            // (Encode): one file may give both.
#if !defined(QZENC_WITH_FFMPEG)
            const std::string ext = Extension(v);
            if (ext != "y4m" && ext != "wav")
                return Fail("input %s: expected a .y4m or .wav file (this qzenc has no FFmpeg reader)", v.c_str()), false;
#endif
            // Standard input can be read through only once, so a second "-" is refused; a named
            // file may be given more than once.
            if (v == "-")
                for (const std::string& in : o.inputs)
                    if (in == "-") return Fail("standard input is given twice as an input"), false;
            o.inputs.push_back(v);
        } else if (a == "-map") {
            // I:v, I:v:N, I:a, I:a:N or I:N
            const size_t c1 = v.find(':');
            // n stays -1 when the map names no stream number, and is stored like that: "0:a:1"
            // gives input 0 and n 1, "0:a" gives input 0 and n -1.
            int32_t in = 0, n = -1;
            // Only the form and the range 0 to 63 are checked. The number is not compared with the
            // inputs given so far, as a -map may come before its -i.
            if (c1 == std::string::npos || !ParseInt(v.substr(0, c1), &in, 0, 63))
                return Fail("bad -map '%s' (I:v, I:v:N, I:a, I:a:N or I:N)", v.c_str()), false;
            const std::string rest = v.substr(c1 + 1);
            // Nothing after the colon, as in "0:", gives kind 0; it then falls through to
            // ParseInt(), which refuses the empty text.
            const char kind = rest.empty() ? 0 : rest[0];
            // The letter must stand alone or be followed by a colon, so "0:video" is not taken as
            // a video map and fails as a number further down.
            if ((kind == 'v' || kind == 'a') && (rest.size() == 1 || rest[1] == ':')) {
                // The text after the second colon must be a number: "0:v:" has two characters in
                // rest, leaves an empty string for ParseInt() and is refused.
                if (rest.size() > 1 && !ParseInt(rest.substr(2), &n, 0, 1023))
                    return Fail("bad -map '%s' (I:v, I:v:N, I:a, I:a:N or I:N)", v.c_str()), false;
                // The slot holds an input's number, and 0 is a valid one, so only a negative value
                // means that the kind is not mapped yet.
                int32_t& slot = kind == 'v' ? o.mapVideoInput : o.mapAudioInput;
                // One stream of each kind goes into the file: a second -map
                // of a kind would silently replace the first.
                if (slot >= 0)
                    return Fail("-map %s: the %s is mapped already (one %s stream goes into the file)", v.c_str(),
                                kind == 'v' ? "video" : "audio", kind == 'v' ? "video" : "audio"),
                           false;
                slot = in;
                (kind == 'v' ? o.mapVideoNth : o.mapAudioNth) = n;
            } else if (ParseInt(rest, &n, 0, 1023)) {
                // Maps by stream number are collected in order, without a check for repeats:
                // whether stream N is video or audio cannot be told from the text.
                o.mapIndex.emplace_back(in, n);
            } else {
                return Fail("bad -map '%s' (I:v, I:v:N, I:a, I:a:N or I:N)", v.c_str()), false;
            }
            // Set for every accepted form, so that a map of one kind alone also shows that the
            // choice was made by hand.
            o.mapped = true;
        } else if (a == "--video-stream" || a == "--audio-stream") {
            if (!ParseInt(v, a == "--video-stream" ? &o.videoStream : &o.audioStream, 0, 1023))
                return Fail("bad stream number '%s'", v.c_str()), false;
        } else if (a == "-ss" || a == "-t") {
            // A start of 0 is allowed but a length of 0 is not: -t begins at 0.001 s. Both end at
            // 86400 s, which is one day.
            if (!ParseDouble(v, a == "-ss" ? &o.ss : &o.t, a == "-ss" ? 0.0 : 0.001, 86400))
                return Fail("bad %s '%s' (seconds)", a.c_str(), v.c_str()), false;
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
            // Writes the same fields as -b:v and -b:a in ParseOutputOption(), so the last one
            // given wins whichever spelling is used.
            if (!ParseBitRate(v, a == "--vb" ? &o.vbitrate : &o.abitrate))
                return Fail("bad bit rate '%s' (bits/s; 128k, 2M)", v.c_str()), false;
        } else if (a == "-s") {
            if (!ParseSize(v, &o.width, &o.height)) return Fail("bad size '%s' (WxH)", v.c_str()), false;
        } else if (a == "-r") {
            if (!ParseRate(v, &o.fps, 0.01, 1000)) return Fail("bad frame rate '%s'", v.c_str()), false;
        } else if (a == "--aspect") {
            // The numbers do not follow the order of the help text: fill is 0, keep is 1, 16:9 is
            // 2 and 4:3 is 3.
            if (v == "fill") o.aspect = 0;
            else if (v == "16:9") o.aspect = 2;
            else if (v == "4:3") o.aspect = 3;
            else if (v == "keep") o.aspect = 1;
            else return Fail("bad aspect '%s' (fill, 16:9, 4:3, keep)", v.c_str()), false;
        } else if (a == "--scale") {
            // The text is kept for the message after the loop. Whether an unusual number is
            // allowed can only be decided there, because --any-scale may come after --scale.
            o.scaleText = v;
            // Tells a mode that was asked for from the default, which the number in o.scale alone
            // cannot do when the two are equal.
            o.scaleGiven = true;
            // The names and their numbers mean the same, so "area" and "16" both store 16. Any
            // other text must be a whole number, and even then it passes the check after the loop
            // only with --any-scale.
            if (v == "area" || v == "16") o.scale = 16;
            else if (v == "bilinear" || v == "0") o.scale = 0;
            else if (v == "nearest" || v == "1") o.scale = 1;
            else if (!ParseInt(v, &o.scale, -2147483647L, 2147483647L))
                return Fail("bad scale mode '%s' (area, bilinear or nearest)", v.c_str()), false;
        } else if (a == "--audio-block") {
            // The upper limit 1 << 20 is the 1048576 in the message; change both together.
            if (!ParseInt(v, &o.audioBlock, 1, 1 << 20)) return Fail("bad audio block '%s' (1 to 1048576)", v.c_str()), false;
        } else if (a == "--ar") {
            if (!ParseInt(v, &o.rate, 1000, 768000)) return Fail("bad sample rate '%s'", v.c_str()), false;
        } else if (a == "--ac") {
            if (!ParseInt(v, &o.channels, 1, 8)) return Fail("bad channel count '%s'", v.c_str()), false;
        } else if (a == "--close1" || a == "--close2") {
            char* e = nullptr;
            // Base 0 lets the prefix choose the base, unlike ParseInt(): "0x10" is 16 and "010" is
            // 8. Negative values are accepted, and no range is checked here.
            const long long n = std::strtoll(v.c_str(), &e, 0);
            if (v.empty() || *e) return Fail("bad close value '%s'", v.c_str()), false;
            (a == "--close1" ? o.close1 : o.close2) = n;
        }
    }
    // Numbers other than the documented modes mean whatever the library makes
    // of them (another kernel, or a canvas left black): only on request.
    if (o.scale != 0 && o.scale != 1 && o.scale != 16 && !o.anyScale)
        return Fail("scale mode '%s' is not area, bilinear or nearest; add --any-scale to hand the number to the "
                    "library as it is",
                    o.scaleText.c_str()),
               false;
    // True says only that each option is well formed by itself; whether an input exists or an
    // encoder is known has not been looked at in this function.
    return true;
}

}  // namespace qz
