// SettingsChecks.cpp - the settings test: a module that exports
// VexaPrepareSettings is given, for each of its encoders (the target of its
// kind) and each of its formats, the common vocabulary key by key with a
// sound value, each key it takes again with a value no key takes, a key no
// plug-in knows, and the clearing call. It must answer 1 or 0, refuse the
// unknown key and the bad values, and keep what one thread prepared apart
// from another's clearing. The encoder's create then runs with each key it
// took, which must give an instance. The keys a target takes are listed as data.
#include <atomic>
#include <iterator>
#include <string>
#include <thread>

#include "CheckedCall.h"
#include "Checks.h"
#include "Drive.h"
#include "Report.h"
#include "Text.h"

namespace qz {
namespace {

struct Sample {
    const char* key;
    const char* value;
};

// The common vocabulary with a value each (README.md lists it).
const Sample kVideoKeys[] = {{"crf", "23"},        {"preset", "medium"}, {"tune", "zerolatency"}, {"keyint", "50"},
                             {"keyint_sec", "2"},  {"bframes", "0"},     {"profile", "main"},     {"rc", "cq"},
                             {"maxrate", "2M"},    {"bufsize", "4M"},    {"threads", "2"},        {"bitrate", "1000000"}};
const Sample kAudioKeys[] = {{"quality", "2"}, {"bitrate", "128000"}};
const Sample kFormatKeys[] = {{"title", "qzcheck"},  {"artist", "qzcheck"},        {"comment", "qzcheck"},
                              {"date", "2027"},      {"encoder", "qzcheck"},       {"video.language", "eng"},
                              {"audio.language", "eng"}};
// A value that is no number, no name and no code of any setting.
const char kBadValue[] = "qzcheck:bad\x7f";
const char kUnknownKey[] = "qzcheck-no-such-key=1";
// Prepare calls the preparing thread makes.
constexpr int kRounds = 2000;

int32_t Prepare(VexaPrepareSettingsFn fn, int32_t target, VexaFourCC code, const char* text) {
    return Call<int32_t>("VexaPrepareSettings", fn, target, code, text);
}

// An encoder's create with the settings text pending: a key the encoder
// took must give an instance (the manager refuses a file whose encoder makes
// none with its settings).
void CheckCreateWith(VexaPrepareSettingsFn fn, const EncoderDesc& e, const std::string& text, const std::string& who) {
    const int32_t target = e.nType == VEXA_ENCODER_VIDEO ? VEXA_SETTINGS_VIDEO : VEXA_SETTINGS_AUDIO;
    if (Prepare(fn, target, e.dwFourCC, text.c_str()) != 1) return;
    EncParam p = BaseParams();
    (e.nType == VEXA_ENCODER_VIDEO ? p.video.dwFourCC : p.audio.dwFourCC) = e.dwFourCC;
    EncoderInstance inst(e);
    if (inst.Revise(p, "settings " + text) && !inst.Create(p))
        Fail(who + ": took [" + text + "] but pfnCreate made no instance with it");
    inst.Destroy();
    Prepare(fn, target, e.dwFourCC, nullptr);
}

// One target: returns the keys it takes.
std::string CheckTarget(VexaPrepareSettingsFn fn, int32_t target, VexaFourCC code, const Sample* keys, size_t n,
                        const std::string& who) {
    std::string taken;
    auto answer = [&](int32_t r, const std::string& text) {
        if (r != 0 && r != 1) Fail(Format("%s: VexaPrepareSettings answered %d to [%s]; 1 or 0 only", who.c_str(),
                                          static_cast<int>(r), text.c_str()));
        return r == 1;
    };
    for (size_t i = 0; i < n; ++i) {
        const std::string good = std::string(keys[i].key) + "=" + keys[i].value;
        const bool ok = answer(Prepare(fn, target, code, good.c_str()), good);
        Prepare(fn, target, code, nullptr);
        if (!ok) continue;
        taken += std::string(taken.empty() ? "" : " ") + keys[i].key;
        // Tags take any text; every other key has a range or a list.
        const bool tag = target == VEXA_SETTINGS_FORMAT && std::string(keys[i].key).find("language") == std::string::npos;
        if (tag) continue;
        const std::string bad = std::string(keys[i].key) + "=" + kBadValue;
        if (answer(Prepare(fn, target, code, bad.c_str()), bad))
            Fail(who + ": takes the bad value [" + bad + "]");
        Prepare(fn, target, code, nullptr);
    }
    if (answer(Prepare(fn, target, code, kUnknownKey), kUnknownKey))
        Fail(who + ": takes the unknown key [" + kUnknownKey + "]");
    Prepare(fn, target, code, nullptr);
    // The clearing call on its own, twice.
    Prepare(fn, target, code, nullptr);
    Prepare(fn, target, code, nullptr);
    return taken;
}

// Two threads at once: one prepares a sound text and clears it, over and
// over; the other only clears. Each thread's settings are its own, so the
// first must get 1 every time (a plug-in that keeps one text for the process
// sees it cleared under its feet). The clearing thread writes no refusal
// lines, so the check stays quiet.
void CheckThreads(VexaPrepareSettingsFn fn, int32_t target, VexaFourCC code, const std::string& good,
                  const std::string& who) {
    std::atomic<int> wrong(0), ready(0);
    std::atomic<bool> done(false);
    auto start = [&]() {
        // Both loops start together (threads start slowly under some
        // loaders), so that the calls overlap.
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
    };
    auto preparer = [&]() {
        start();
        for (int i = 0; i < kRounds; ++i) {
            if (fn(target, code, good.c_str()) != 1) wrong.fetch_add(1);
            fn(target, code, nullptr);
        }
        done.store(true);
    };
    auto clearer = [&]() {
        start();
        while (!done.load()) fn(target, code, nullptr);
    };
    Crumb("calling", "VexaPrepareSettings (two threads)");
    std::thread a(preparer), b(clearer);
    a.join();
    b.join();
    Crumb("returned", "VexaPrepareSettings (two threads)");
    if (wrong.load() != 0)
        Fail(Format("%s: %d answers of %d changed when another thread cleared its settings at the same time",
                    who.c_str(), wrong.load(), kRounds));
}

// A FourCC's text without its trailing spaces, for data keys.
std::string Label(VexaFourCC code) {
    std::string s = FourCCText(code);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

}  // namespace

void TestSettings(Context& ctx) {
    PluginModule& m = ctx.module;
    VexaPrepareSettingsFn fn = m.prepareSettings;
    if (!fn) {
        Skip("no VexaPrepareSettings export: the manager gives this module no settings");
        return;
    }
    for (const EncoderDesc& e : m.encoders) {
        const bool video = e.nType == VEXA_ENCODER_VIDEO;
        if (!video && e.nType != VEXA_ENCODER_AUDIO) continue;
        const std::string who = "encoder " + FourCCText(e.dwFourCC);
        const int32_t target = video ? VEXA_SETTINGS_VIDEO : VEXA_SETTINGS_AUDIO;
        const Sample* const keys = video ? kVideoKeys : kAudioKeys;
        const Sample* const keysEnd = keys + (video ? std::size(kVideoKeys) : std::size(kAudioKeys));
        const std::string taken = CheckTarget(fn, target, e.dwFourCC, keys, static_cast<size_t>(keysEnd - keys), who);
        Data("settings." + Label(e.dwFourCC), taken.empty() ? "-" : taken);
        for (const Sample* s = keys; s != keysEnd; ++s)
            if ((" " + taken + " ").find(std::string(" ") + s->key + " ") != std::string::npos)
                CheckCreateWith(fn, e, std::string(s->key) + "=" + s->value, who);
        if (!taken.empty()) {
            const std::string first = taken.substr(0, taken.find(' '));
            for (const Sample* s = keys; s != keysEnd; ++s)
                if (first == s->key) CheckThreads(fn, target, e.dwFourCC, first + "=" + s->value, who);
        }
    }
    for (const FormatEntry& f : m.formats) {
        const std::string who = "format " + FourCCText(f.desc.dwFourCC);
        const std::string taken =
            CheckTarget(fn, VEXA_SETTINGS_FORMAT, f.desc.dwFourCC, kFormatKeys, std::size(kFormatKeys), who);
        Data("settings." + Label(f.desc.dwFourCC), taken.empty() ? "-" : taken);
    }
}

}  // namespace qz
