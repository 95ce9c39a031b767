// Settings.cpp - qzenc's ffmpeg-style encoder flags.
#include "Settings.h"
#include "Options.h"
#include "Util.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace qz {
namespace {

// A flag and the setting key its value goes to.
struct Flag {
    const char* flag;
    const char* key;
};

// Several flags may feed one key: -crf, -q:v and -qscale:v all give video.crf, so "-crf 20" and
// "-q:v 20" both become the line "video.crf=20". Only flags whose value is copied unchanged belong
// here. Those whose value is checked or whose key is built from the argument are handled in
// ParseSettingOption itself.
const Flag kFlags[] = {
    {"-crf", "video.crf"},          {"-q:v", "video.crf"},           {"-qscale:v", "video.crf"},
    {"-preset", "video.preset"},    {"-tune", "video.tune"},         {"-g", "video.keyint"},
    {"-keyint-sec", "video.keyint_sec"}, {"-bf", "video.bframes"},   {"-profile:v", "video.profile"},
    {"-rc", "video.rc"},            {"-maxrate", "video.maxrate"},   {"-bufsize", "video.bufsize"},
    {"-threads", "video.threads"},  {"-x264-params", "video.x264"},  {"-vpx-params", "video.vpx"},
    {"-q:a", "audio.quality"},      {"-qscale:a", "audio.quality"},  {"-lame-params", "audio.lame"},
    {"-opus-params", "audio.opus"}, {"-vorbis-params", "audio.vorbis"}, {"-aac-params", "audio.aac"},
    {"-flac-params", "audio.flac"},
    {"-aom-params", "video.aom"},   {"-tiles", "video.tiles"},
};

}  // namespace

// The result and *handled answer different questions. True with *handled false means the argument
// is no settings flag and is still to be parsed; false comes only with *handled true, after Fail
// has printed the reason. On success i stands on the value, not behind it, so the caller still has
// to step on. args[i] must exist.
bool ParseSettingOption(const std::vector<std::string>& args, size_t& i, Options& o, bool* handled) {
    *handled = false;
    // Bound to the flag's own element, so the messages below still name the flag after i has moved
    // on to the value.
    const std::string& a = args[i];
    const Flag* flag = nullptr;
    for (const Flag& f : kFlags)
        if (a == f.flag) flag = &f;
    // The 12 characters are "-metadata:s:", and what follows them is checked further down. A
    // shorter argument simply compares unequal.
    const bool metadata = a == "-metadata" || a.compare(0, 12, "-metadata:s:") == 0;
    const bool raw = a == "--set";
    const bool movflags = a == "-movflags";
    if (!flag && !metadata && !raw && !movflags) return true;
    *handled = true;
    // The next argument is taken whatever it looks like, even with a leading dash, so "-q:a -1"
    // passes -1 as the quality.
    if (i + 1 >= args.size()) {
        Fail("%s needs a value", a.c_str());
        return false;
    }
    const std::string v = args[++i];
    // SettingsText joins the settings with newlines, so a line break inside a value would begin a
    // second setting of its own.
    if (v.find('\n') != std::string::npos || v.find('\r') != std::string::npos)
        return Fail("%s: a value of one line", a.c_str()), false;
    if (flag) {
        // The value is not checked for range or type here: "-crf abc" is stored as
        // "video.crf=abc".
        o.settings.push_back(std::string(flag->key) + "=" + v);
        return true;
    }
    if (movflags) {
        // ffmpeg's -movflags: of its flags, faststart (the index in front).
        bool fast = false;
        // Splits at '+' and skips empty pieces. For "+faststart" the first piece is empty (0 to
        // 0), the second is "faststart" (1 to 10), and at becomes 11, past the size of 10, which
        // ends the loop.
        for (size_t at = 0; at <= v.size();) {
            size_t end = v.find('+', at);
            // Without this the last piece would leave end at npos, and end + 1 would wrap to 0 and
            // start the scan again.
            if (end == std::string::npos) end = v.size();
            const std::string f = v.substr(at, end - at);
            if (f == "faststart")
                fast = true;
            else if (!f.empty())
                return Fail("-movflags '%s': qzenc takes +faststart only", v.c_str()), false;
            at = end + 1;
        }
        // Reached when only empty pieces were found, as with "" or "+".
        if (!fast) return Fail("-movflags '%s': qzenc takes +faststart only", v.c_str()), false;
        // SettingsText looks for exactly this spelling, so the two must change together.
        o.settings.push_back("format.faststart=1");
        return true;
    }
    if (raw) {
        // --set KEY=VALUE: any setting, as the library takes it.
        if (v.find('=') == std::string::npos || v[0] == '=')
            return Fail("--set '%s': KEY=VALUE (video.crf=20, format.title=...)", v.c_str()), false;
        // Stored as given, so a video.bitrate or format.duration line set this way is seen by
        // SettingsText, which then adds none of its own.
        o.settings.push_back(v);
        return true;
    }
    // -metadata KEY=VALUE, -metadata:s:a[:0] KEY=VALUE, -metadata:s:v[:0] KEY=VALUE
    const size_t eq = v.find('=');
    // Only the first '=' matters: "title=A=B" keeps "A=B" as its value, and "title=" is accepted
    // with an empty one. An empty key is refused.
    if (eq == std::string::npos || eq == 0)
        return Fail("%s '%s': KEY=VALUE", a.c_str(), v.c_str()), false;
    std::string prefix = "format.";
    // A stream's metadata gets a second prefix: "-metadata:s:a:0 language=eng" ends as
    // "format.audio.language=eng", while "-metadata title=X" ends as "format.title=X".
    if (a != "-metadata") {
        // The file has one stream of each kind: s:a, s:a:0, s:v, s:v:0.
        const std::string stream = a.substr(12);
        if (stream == "a" || stream == "a:0")
            prefix += "audio.";
        else if (stream == "v" || stream == "v:0")
            prefix += "video.";
        else
            return Fail("%s: the file has one audio and one video stream (s:a:0, s:v:0)", a.c_str()), false;
    }
    o.settings.push_back(prefix + v);
    return true;
}

// Copies the settings in order while noting which lines are present, then appends the lines that
// can be derived from o and expectedSecs. Both additions depend on a line found in o.settings, so
// without settings the text stays empty whatever the bit rate or length.
std::string SettingsText(const Options& o, double expectedSecs) {
    std::string text;
    bool hasRate = false, wantsRate = false, fastStart = false, hasDuration = false;
    for (const std::string& line : o.settings) {
        text += line;
        text += '\n';
        // A prefix match, as any value counts as given. The rc and faststart tests compare the
        // whole line because there the value decides.
        if (line.compare(0, 14, "video.bitrate=") == 0) hasRate = true;
        if (line == "video.rc=abr" || line == "video.rc=cbr") wantsRate = true;
        if (line == "format.faststart=1") fastStart = true;
        if (line.compare(0, 16, "format.duration=") == 0) hasDuration = true;
    }
    // A vbitrate of 0 means none was given and adds nothing. With "video.rc=abr" and 2000000 the
    // added line is "video.bitrate=2000000".
    if (wantsRate && !hasRate && o.vbitrate > 0) text += "video.bitrate=" + std::to_string(o.vbitrate) + "\n";
    // The lower bound also rules out the -1 of an unknown length; lengths over ten million seconds
    // are left out too.
    if (fastStart && !hasDuration && expectedSecs > 0 && expectedSecs <= 1e7) {
        // In milliseconds' digits: the decimal point whatever the locale.
        const long long ms = std::llround(expectedSecs * 1000);
        char d[32];
        // 12.3456 s rounds to 12346 ms and prints as "12.346". The zero padding matters: 5 ms over
        // 12 s must read "12.005", not "12.5".
        std::snprintf(d, sizeof d, "%lld.%03lld", ms / 1000, ms % 1000);
        text += std::string("format.duration=") + d + "\n";
    }
    return text;
}

// Fixed text, not built from kFlags: a flag added to or renamed in that table has to be changed
// here and in PrintSettingsTable by hand.
void SettingsUsage(FILE* to) {
    std::fputs(
        "encoder settings (ffmpeg's flags; any of them creates the file with its settings, see --list):\n"
        "  -crf Q, -q:v Q      constant quality (x264 0-51, VP9 and AV1 0-63; lower is better)\n"
        "  -preset P           ultrafast ... veryslow (x264; VP9: libvpx's speed; AV1: libaom's usage, cpu-used)\n"
        "  -tune T             x264's tunes (zerolatency, film, ...); VP9, AV1: zerolatency, psnr, ssim, film, screen\n"
        "  -g N, -keyint-sec S a key frame at least every N frames / S seconds\n"
        "  -bf N               B-frames (0: none)\n"
        "  -profile:v P        baseline, main, high (x264); 0 (VP9); 0 or main (AV1)\n"
        "  -rc MODE            cq, abr or cbr (abr and cbr take --vb / -b:v)\n"
        "  -maxrate R, -bufsize R   rate cap and buffer, bits/s with k or M\n"
        "  -threads N          encoder threads (0: automatic)\n"
        "  -tiles CxR          AV1's tile columns x rows (powers of two; default by the picture size)\n"
        "  -q:a Q              audio VBR level (MP3 0-9, Vorbis -1-10, AAC 0.1-2)\n"
        "  -x264-params, -vpx-params, -aom-params, -lame-params, -opus-params, -vorbis-params,\n"
        "  -aac-params, -flac-params A=B:C=D   the library's own options\n"
        "  -metadata K=V       title, artist, comment, date, encoder (MP4)\n"
        "  -metadata:s:a:0 language=L, -metadata:s:v:0 language=L   a stream's language (ISO 639-2)\n"
        "  -movflags +faststart   MP4: the index (moov) before the media at the close (into room\n"
        "                      reserved in front when the input's length is known, else by a rewrite)\n"
        "  --set KEY=VALUE     any setting as the library takes it (video.crf=20, format.title=...)\n"
        "  Real time (a live source): -preset veryfast -tune zerolatency\n",
        to);
}

// The ranges are printed only. ParseSettingOption does not enforce them, so changing a number here
// changes no behaviour.
void PrintSettingsTable(FILE* to) {
    std::fputs(
        "\nEncoder settings (qzenc flag: setting, range; in a settings text video.KEY, audio.KEY, format.KEY):\n"
        "    H264  -crf: crf 0-51 (23)  -preset: preset ultrafast..placebo (fast)  -tune: tune film, animation,\n"
        "          grain, stillimage, psnr, ssim, fastdecode, zerolatency  -g: keyint 1-10000 frames (5 s)\n"
        "          -keyint-sec: keyint_sec  -bf: bframes 0-16  -profile:v: profile baseline|main|high (high)\n"
        "          -rc: rc cq|abr|cbr  -maxrate/-bufsize: maxrate, bufsize  -threads: threads 0-128\n"
        "          -x264-params: x264 (x264's options)\n"
        "    VP90  -crf: crf 0-63 (32)  -preset: preset (fast: good, cpu-used 4)  -tune: tune zerolatency, psnr,\n"
        "          ssim, film, screen  -g: keyint  -keyint-sec: keyint_sec (2 s)  -bf: bframes 0 only\n"
        "          -profile:v: profile 0  -rc, -maxrate, -bufsize, -threads 0-64  -vpx-params: vpx\n"
        "    AV01  -crf: crf 0-63 (32)  -preset: preset (none: realtime, cpu-used 7; veryslow..fast: good,\n"
        "          cpu-used 2-6; faster..ultrafast: realtime 6-9)  -tune: tune zerolatency, psnr, ssim, film,\n"
        "          screen  -g: keyint  -keyint-sec: keyint_sec (2 s)  -bf: bframes 0 only  -profile:v: profile\n"
        "          0|main  -rc, -maxrate, -bufsize, -threads 0-64  -tiles: tiles CxR  -aom-params: aom\n"
        "    AAC   -q:a: quality 0.1-2 (VBR)  bitrate  -aac-params: aac\n"
        "    MP3   -q:a: quality 0-9 (4)  bitrate  -lame-params: lame\n"
        "    OPUS  bitrate  -opus-params: opus\n"
        "    VORB  -q:a: quality -1-10 (4)  bitrate  -vorbis-params: vorbis\n"
        "    FLAC  -flac-params: flac (e.g. compression_level=8)\n"
        "    files -metadata: title, artist, comment, date (every format), encoder (MP4)\n"
        "          -metadata:s:a:0 / s:v:0 language=L: audio.language, video.language (three small letters)\n"
        "          -movflags +faststart: faststart 0|1 (MP4: the index before the media; 0)\n"
        "          duration SECONDS (MP4 with faststart: room for the index reserved in front; qzenc gives\n"
        "          the input's length when it knows it)\n",
        to);
}

}  // namespace qz
