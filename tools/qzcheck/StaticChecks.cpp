// The static checks: loading, exports, descriptor arrays, texts, codec lists
// and shadowing; plus the test plan and the dispatch of one test by name.
#include <cstring>
#include <filesystem>
#include <map>

#include "Checks.h"
#include "Report.h"
#include "Text.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace qz {
namespace {

// The words complete a sentence whose subject the caller supplies, as in "the GetEncoders array
// has no terminator within the bound", so a new text must read on after a noun.
const char* EndWords(ArrayEnd e) {
    switch (e) {
        case ArrayEnd::Terminated: return "ends";
        case ArrayEnd::Null: return "is null";
        case ArrayEnd::Unreadable: return "runs into unreadable memory before its terminator";
        case ArrayEnd::NoTerminator: return "has no terminator within the bound";
    }
    // Reached only with a value outside the four enumerators. The switch has no default, so a
    // compiler that warns about unhandled enumerators can point here when one is added.
    return "?";
}

// Loads the first plug-in of the options into ctx.module. A failed load is written as a finding
// here, so callers just return on false and add no text of their own. at(0) throws when the
// plug-in list is empty.
bool LoadUnderTest(Context& ctx) {
    std::string why;
    if (!ctx.module.Load(ctx.opt->plugins.at(0), why)) {
        Fail("does not load: " + why);
        return false;
    }
    return true;
}

// Cuts at the last slash of either kind, so "plugins/kxa.so" gives "plugins". A bare file name has
// no folder part and gives ".", the current folder.
std::string FolderOf(const std::string& path) {
    const size_t p = path.find_last_of("/\\");
    return p == std::string::npos ? std::string(".") : path.substr(0, p);
}

// A name the manager's scan finds: "kx" at the start, the platform's
// module extension at the end (case-insensitive on Windows).
bool ScannedName(const std::string& name) {
    std::string n = name;
#if defined(_WIN32)
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string ext = ".dll";
#else
    const std::string ext = ".so";
#endif
    // The length test demands at least one character between "kx" and the extension: with ".so"
    // the name must be longer than 5, so "kx.so" is refused and "kxa.so" passes. It also comes
    // first because n.size() - ext.size() would wrap around for a shorter name.
    return n.size() > 2 + ext.size() && n.compare(0, 2, "kx") == 0 &&
           n.compare(n.size() - ext.size(), ext.size(), ext) == 0;
}

// Matches the whole text, not a part of it: * stands for any run of characters, even an empty one,
// and ? for exactly one. An empty pattern matches only an empty text.
bool WildMatch(const char* p, const char* s) {
    if (!*p) return !*s;
    // The star first stands for nothing, then swallows one character and tries again. For "*.leak"
    // against "a.leak", the empty try fails on '.' against 'a'; after swallowing 'a' the rest
    // matches. The *s test stops the swallowing at the terminator.
    if (*p == '*') return WildMatch(p + 1, s) || (*s && WildMatch(p, s + 1));
    if (*s && (*p == '?' || *p == *s)) return WildMatch(p + 1, s + 1);
    return false;
}

}  // namespace

// Scales a number between lo and hi by the strictness, which is first clamped to 1..10. Strictness
// 1 gives exactly lo and 10 exactly hi.
int ByStrictness(const Options& opt, int lo, int hi) {
    const int s = opt.strictness < 1 ? 1 : opt.strictness > 10 ? 10 : opt.strictness;
    // The product comes before the division: (s - 1) / 9 alone would be 0 for every strictness
    // below 10. With lo 10, hi 100 and strictness 4 this is 10 + 90 * 3 / 9 = 40. Fractions are
    // dropped, toward lo.
    return lo + (hi - lo) * (s - 1) / 9;
}

void Context::LoadOthers() {
    if (othersLoaded) return;
    // Set before the work, so an empty folder name or modules that do not load also count as done
    // and later calls do not scan again.
    othersLoaded = true;
    if (opt->pluginsDir.empty()) return;
    for (const std::string& p : FolderPlugins(opt->pluginsDir)) {
        // The module under test is already held in module; a second copy in others would list its
        // encoders twice in Catalogue.
        if (SameFile(p, module.path)) continue;
        std::unique_ptr<PluginModule> m(new PluginModule);
        std::string why;
        // A neighbour that does not load is passed over without a finding, because the findings of
        // this test belong to the module under test.
        if (!m->Load(p, why)) continue;
        m->ReadDescriptors();
        others.push_back(std::move(m));
    }
}

// Lists the encoders of the module under test and its neighbours in order of precedence. The order
// matters: TestCodecLists takes the first entry with a matching FourCC as the one that would be
// used.
std::vector<FoundEncoder> Context::Catalogue() {
    LoadOthers();
    std::vector<FoundEncoder> out;
    auto add = [&out](const PluginModule& m) {
        for (const EncoderDesc& d : m.encoders) out.push_back(FoundEncoder{d, m.name});
    };
    if (!opt->pluginsDir.empty()) {
        // The folder's order, with the module under test at its own place.
        bool inFolder = false;
        for (const std::string& p : FolderPlugins(opt->pluginsDir)) {
            if (SameFile(p, module.path)) {
                add(module);
                inFolder = true;
                continue;
            }
            // Walks the folder's order rather than that of others; a path whose module did not
            // load finds no partner here and adds nothing.
            for (const auto& m : others)
                if (m->path == AbsolutePath(p)) add(*m);
        }
        if (inFolder) return out;
        // The module under test lies outside the folder, so the list is built afresh with its own
        // encoders first. Without the clear, the neighbours would stand ahead of it and then
        // appear a second time.
        out.clear();
    }
    add(module);
    for (const auto& m : others) add(*m);
    return out;
}

// Gives a test a folder of its own, named after the module and the test. Whatever an earlier call
// with the same names left there is deleted, so a test must not ask again while it still needs its
// files.
std::string Context::WorkFolder(const std::string& test, bool keep) {
    // keepDir is used only when the caller wants the files kept and the option is set; otherwise
    // tmpDir is used, and the system's temporary folder when that is empty too.
    std::string base = keep && !opt->keepDir.empty() ? opt->keepDir : opt->tmpDir;
    std::error_code ec;
    if (base.empty()) base = std::filesystem::temp_directory_path(ec).u8string();
    std::string name = module.name + "-" + test;
    // Test names carry descriptor labels, which can hold the "#n" of a repeated FourCC or a blank;
    // both become underscores in the folder name.
    for (char& c : name)
        if (c == '#' || c == ' ') c = '_';
    const std::string dir = AbsolutePath(base) + PathSeparator() + name;
    // The error_code forms report through ec instead of throwing, and the path is returned
    // whatever they report. A folder that could not be made shows only when the test writes into
    // it.
    std::filesystem::remove_all(std::filesystem::u8path(dir), ec);
    std::filesystem::create_directories(std::filesystem::u8path(dir), ec);
    return dir;
}

// Builds the names that RunTest takes apart again, so a name added here needs a branch there. With
// one encoder and no format, strictness 7 gives 8 + 5 names, and strictness 6 gives 8 + 4.
std::vector<std::string> PlanTests(const Options& opt, const std::vector<std::string>& enc,
                                   const std::vector<std::string>& fmt) {
    std::vector<std::string> all = {"load",        "exports",   "encoders", "formats", "texts",
                                    "codec-lists", "shadowing", "settings"};
    const bool strict = opt.strictness >= 7;
    for (const std::string& l : enc) {
        for (const char* w : {"revise", "encode", "leak", "callconv"}) all.push_back("enc." + l + "." + w);
        if (strict) all.push_back("enc." + l + ".random");
    }
    for (const std::string& l : fmt) {
        for (const char* w : {"write", "unwritable", "callconv"}) all.push_back("fmt." + l + "." + w);
        if (strict) {
            all.push_back("fmt." + l + ".threads");
            all.push_back("fmt." + l + ".random");
        }
    }
    // No pattern means the whole plan. With patterns the plan's order is kept, not the order in
    // which the patterns were given.
    if (opt.testPatterns.empty()) return all;
    std::vector<std::string> chosen;
    for (const std::string& t : all)
        for (const std::string& p : opt.testPatterns)
            if (WildMatch(p.c_str(), t.c_str())) {
                chosen.push_back(t);
                // One match is enough; without the break, a test matched by two patterns would be
                // planned twice.
                break;
            }
    return chosen;
}

// Returns false only for a name it cannot place. A module that does not load still returns true,
// since LoadUnderTest has written that finding. "load" goes first because TestLoad does its own
// loading and unloading.
bool RunTest(Context& ctx, const std::string& name) {
    if (name == "load") {
        TestLoad(ctx);
        return true;
    }
    if (!LoadUnderTest(ctx)) return true;
    // Runs before ReadDescriptors because this test has to deal with a module lacking both
    // exports, and reads the descriptors itself when there is one.
    if (name == "exports") { TestExports(ctx); return true; }
    ctx.module.ReadDescriptors();
    if (name == "encoders") { TestEncoderDescriptors(ctx); return true; }
    if (name == "formats") { TestFormatDescriptors(ctx); return true; }
    if (name == "texts") { TestTexts(ctx); return true; }
    if (name == "codec-lists") { TestCodecLists(ctx); return true; }
    if (name == "shadowing") { TestShadowing(ctx); return true; }
    if (name == "settings") { TestSettings(ctx); return true; }
    // enc.LABEL.WHAT / fmt.LABEL.WHAT
    const size_t a = name.find('.'), b = name.rfind('.');
    // The first and the last dot bound the label, so a label may contain dots: "enc.a.b.leak"
    // gives "enc", "a.b" and "leak". With a single dot both positions are equal and there is no
    // label to cut out.
    if (a == std::string::npos || b == a) return false;
    const std::string kind = name.substr(0, a), label = name.substr(a + 1, b - a - 1), what = name.substr(b + 1);
    if (kind == "enc") {
        const std::vector<std::string> labels = EncoderLabels(ctx.module);
        // Labels are computed anew from the loaded module, and the index of a label is used for
        // the descriptor too. EncoderLabels must therefore give one label per encoder, in the same
        // order.
        for (size_t i = 0; i < labels.size(); ++i)
            if (labels[i] == label) {
                RunEncoderTest(ctx, ctx.module.encoders[i], what, name);
                return true;
            }
    } else if (kind == "fmt") {
        const std::vector<std::string> labels = FormatLabels(ctx.module);
        for (size_t i = 0; i < labels.size(); ++i)
            if (labels[i] == label) {
                RunFormatTest(ctx, ctx.module.formats[i], what, name);
                return true;
            }
    }
    // Also reached when the kind is known but the module offers no descriptor with that label.
    return false;
}

void TestLoad(Context& ctx) {
    if (!LoadUnderTest(ctx)) return;
    // Only a warning, because the module was loaded by its path and the remaining tests can run
    // whatever its name is.
    if (!ScannedName(ctx.module.name))
        Warn(Format("the manager only loads modules named %s; %s would not be found", PluginMask(),
                    ctx.module.name.c_str()));
    ctx.module.ReadDescriptors();
    // These lines become the encoders and formats lists of the TestOutcome, in the form that
    // PlanTests builds its names from.
    for (const std::string& l : EncoderLabels(ctx.module)) ReportLine("enc " + l);
    for (const std::string& l : FormatLabels(ctx.module)) ReportLine("fmt " + l);
    // The manager unloads every module at QZUninitPlugins: that must work too.
    ctx.module.Unload();
}

void TestExports(Context& ctx) {
    PluginModule& m = ctx.module;
    // One of the two exports is enough: a module may offer only encoders or only file formats.
    if (m.getEncoders || m.getFileFormats) {
        m.ReadDescriptors();
        if (m.encoders.empty() && m.formats.empty())
            Warn("offers nothing (both exports return null or an empty array): the manager unloads it again");
        return;
    }
    // Neither plain name: look for the usual wrong spellings to say why.
    std::string found;
    // The spellings cover a leading underscore, the "@0" of stdcall with no argument bytes, and
    // C++ mangled names, where 11 and 14 are the lengths of the two function names and v means no
    // parameters.
    for (const char* n : {"GetEncoders@0", "_GetEncoders@0", "_GetEncoders", "GetFileFormats@0", "_GetFileFormats@0",
                          "_GetFileFormats", "_Z11GetEncodersv", "_Z14GetFileFormatsv"}) {
#if defined(_WIN32)
        const bool has = GetProcAddress(static_cast<HMODULE>(m.handle), n) != nullptr;
#else
        const bool has = dlsym(m.handle, n) != nullptr;
#endif
        if (has) found += std::string(found.empty() ? "" : ", ") + n;
    }
    if (!found.empty())
        Fail("exports neither GetEncoders nor GetFileFormats by plain name, only " + found +
             " (declare them extern \"C\" with VEXA_PLUGIN_EXPORT, or name them in a .def file)");
    else
        Fail("exports neither GetEncoders nor GetFileFormats");
}

void TestEncoderDescriptors(Context& ctx) {
    PluginModule& m = ctx.module;
    if (!m.getEncoders) {
        Skip("no GetEncoders export");
        return;
    }
    // Null is no failure here, since a module may have no encoders to offer. Descriptors read
    // before a bad end are still checked below, and their count shows how far the read got.
    if (m.encodersEnd == ArrayEnd::Unreadable || m.encodersEnd == ArrayEnd::NoTerminator)
        Fail(Format("the GetEncoders array %s (%u descriptors read, bound %u)", EndWords(m.encodersEnd),
                    static_cast<unsigned>(m.encoders.size()), static_cast<unsigned>(kMaxDescriptors)));
    for (const EncoderDesc& d : m.encoders) {
        const std::string c = FourCCText(d.dwFourCC);
        if (!FourCCPrintable(d.dwFourCC)) Fail("encoder FourCC " + c + " is not four printable characters");
        if (d.nType != VEXA_ENCODER_AUDIO && d.nType != VEXA_ENCODER_VIDEO)
            Fail(Format("encoder %s: nType %d is neither 0 (audio) nor 1 (video)", c.c_str(), static_cast<int>(d.nType)));
        // A null in any of these three slots is a failure, each reported on its own so that one
        // run names them all.
        if (!d.pfnCreate) Fail("encoder " + c + ": pfnCreate is null");
        if (!d.pfnEncode) Fail("encoder " + c + ": pfnEncode is null");
        if (!d.pfnDestroy) Fail("encoder " + c + ": pfnDestroy is null");
        if (d.nType == VEXA_ENCODER_AUDIO && (d.pfnGetVideoExtra || d.pfnReviseVideoParams))
            Warn("audio encoder " + c + " sets video slots, which the manager never calls for it");
        if (d.nType == VEXA_ENCODER_VIDEO && (d.pfnGetAudioExtra || d.pfnReviseAudioParams))
            Warn("video encoder " + c + " sets audio slots, which the manager never calls for it");
    }
}

void TestFormatDescriptors(Context& ctx) {
    PluginModule& m = ctx.module;
    if (!m.getFileFormats) {
        Skip("no GetFileFormats export");
        return;
    }
    if (m.formatsEnd == ArrayEnd::Unreadable || m.formatsEnd == ArrayEnd::NoTerminator)
        Fail(Format("the GetFileFormats array %s (%u descriptors read, bound %u)", EndWords(m.formatsEnd),
                    static_cast<unsigned>(m.formats.size()), static_cast<unsigned>(kMaxDescriptors)));
    for (const FormatEntry& f : m.formats) {
        const FileFormatDesc& d = f.desc;
        const std::string c = FourCCText(d.dwFourCC);
        if (!FourCCPrintable(d.dwFourCC)) Fail("file format FourCC " + c + " is not four printable characters");
        if (!d.pfnCreate) Fail("file format " + c + ": pfnCreate is null");
        if (!d.pfnClose) Fail("file format " + c + ": pfnClose is null");
        // The descriptor's own pointer decides, not the copied entries: a list that is empty or
        // could not be read still calls for its write callback.
        if (d.pAudioCodecs && !d.pfnWriteAudio) Fail("file format " + c + ": an audio list but pfnWriteAudio is null");
        if (d.pVideoCodecs && !d.pfnWriteVideo) Fail("file format " + c + ": a video list but pfnWriteVideo is null");
        if (!d.pAudioCodecs && !d.pVideoCodecs) Warn("file format " + c + " has neither codec list: no file gets a stream");
        // Pass 0 looks at the audio list and pass 1 at the video list.
        for (int k = 0; k < 2; ++k) {
            const CodecList& l = k ? f.video : f.audio;
            const char* kind = k ? "video" : "audio";
            if (l.end == ArrayEnd::Unreadable || l.end == ArrayEnd::NoTerminator)
                Fail(Format("file format %s: the %s codec list %s (%u entries read, bound %u)", c.c_str(), kind,
                            EndWords(l.end), static_cast<unsigned>(l.entries.size()),
                            static_cast<unsigned>(kMaxCodecEntries)));
            for (const CodecMapEntry& e : l.entries)
                if (!FourCCPrintable(e.dwFourCC))
                    Fail(Format("file format %s: %s codec %s is not four printable characters", c.c_str(), kind,
                                FourCCText(e.dwFourCC).c_str()));
        }
    }
}

void TestTexts(Context& ctx) {
    PluginModule& m = ctx.module;
    // The width is passed by hand and counts characters, not bytes. It must equal the declared
    // length of the field, because FieldTerminated and FieldText get no other bound.
    auto field = [](const std::string& owner, const char* fname, const VexaChar* f, size_t w) {
        if (!FieldTerminated(f, w))
            Warn(Format("%s: %s has no terminator within its %u characters (the manager cuts it): \"%s\"",
                        owner.c_str(), fname, static_cast<unsigned>(w), FieldText(f, w).c_str()));
    };
    for (const EncoderDesc& d : m.encoders) {
        const std::string o = "encoder " + FourCCText(d.dwFourCC);
        field(o, "szName", d.szName, 64);
        field(o, "szDescription", d.szDescription, 128);
        if (d.szName[0] == 0) Warn(o + ": szName is empty");
    }
    for (const FormatEntry& f : m.formats) {
        const std::string o = "file format " + FourCCText(f.desc.dwFourCC);
        field(o, "szShortName", f.desc.szShortName, 10);
        field(o, "szName", f.desc.szName, 64);
        field(o, "szDescription", f.desc.szDescription, 128);
        if (f.desc.szShortName[0] == 0) Warn(o + ": szShortName is empty");
    }
}

void TestCodecLists(Context& ctx) {
    if (ctx.module.formats.empty()) {
        Skip("no file formats");
        return;
    }
    // Built once for all formats, as it may load every other module of the folder. The hit
    // pointers below point into it, so it must not change during the loops.
    const std::vector<FoundEncoder> cat = ctx.Catalogue();
    const std::string where = ctx.opt->pluginsDir.empty() ? std::string(" in this plug-in (give --plugins DIR to look further)")
                                                          : " in this plug-in or in " + ctx.opt->pluginsDir;
    for (const FormatEntry& f : ctx.module.formats) {
        const std::string c = FourCCText(f.desc.dwFourCC);
        for (int k = 0; k < 2; ++k) {
            const CodecList& l = k ? f.video : f.audio;
            const char* kind = k ? "video" : "audio";
            // present tells an empty list from a null one. Lists with a bad end are left out,
            // since TestFormatDescriptors reports those and their missing entries prove nothing.
            if (l.present && l.end == ArrayEnd::Terminated && l.entries.empty())
                Warn(Format("file format %s: the %s list holds only its terminator; that does not switch the stream "
                            "off (a null list does), so every %s encoder the host names is used",
                            c.c_str(), kind, kind));
            for (const CodecMapEntry& e : l.entries) {
                const FoundEncoder* hit = nullptr;
                for (const FoundEncoder& fe : cat)
                    if (fe.desc.dwFourCC == e.dwFourCC) {
                        hit = &fe;
                        break;
                    }
                const std::string ec = FourCCText(e.dwFourCC);
                // A warning only, because the encoder may come from a module that this run was not
                // given.
                if (!hit) {
                    Warn(Format("file format %s: the %s list names %s, which no encoder%s offers", c.c_str(), kind,
                                ec.c_str(), where.c_str()));
                    continue;
                }
                const int32_t want = k ? VEXA_ENCODER_VIDEO : VEXA_ENCODER_AUDIO;
                // Only the first encoder with the code is judged; a later one of the right kind
                // does not help, because the earlier one hides it.
                if (hit->desc.nType != want)
                    Fail(Format("file format %s: the %s list names %s, which %s offers as %s encoder (nType %d): "
                                "every file with it fails",
                                c.c_str(), kind, ec.c_str(), hit->module.c_str(),
                                hit->desc.nType == VEXA_ENCODER_AUDIO ? "an audio" :
                                hit->desc.nType == VEXA_ENCODER_VIDEO ? "a video" : "an unknown",
                                static_cast<int>(hit->desc.nType)));
            }
        }
    }
}

void TestShadowing(Context& ctx) {
    PluginModule& m = ctx.module;
    // Within the module: the second of two equal codes is never used.
    std::map<VexaFourCC, int> encSeen, fmtSeen;
    // Counts start at 0 in the map, and comparing with exactly 2 gives one warning per code even
    // when it appears three times.
    for (const EncoderDesc& d : m.encoders)
        if (++encSeen[d.dwFourCC] == 2)
            Warn("encoder " + FourCCText(d.dwFourCC) + " appears twice in this plug-in: the first one wins");
    for (const FormatEntry& f : m.formats)
        if (++fmtSeen[f.desc.dwFourCC] == 2)
            Warn("file format " + FourCCText(f.desc.dwFourCC) + " appears twice in this plug-in: the first one wins");

    // Without a plug-in folder in the options, the module is compared with its neighbours in its
    // own folder.
    const std::string folder = ctx.opt->pluginsDir.empty() ? FolderOf(m.path) : ctx.opt->pluginsDir;
    const std::vector<std::string> scan = FolderPlugins(folder);
    bool inFolder = false;
    // A pass of its own, because the wording of the warnings below depends on whether the module
    // is in the folder, which must be known before the first comparison.
    for (const std::string& p : scan) {
        if (SameFile(p, m.path)) {
            inFolder = true;
            break;
        }
    }
    for (const std::string& p : scan) {
        // When the module is not in the folder this never stops the loop, and every module there
        // is compared.
        if (SameFile(p, m.path)) break;  // only earlier modules shadow it
        // Lives for one round, but its destructor does not unload the module, so the library stays
        // in the process.
        PluginModule other;
        std::string why;
        if (!other.Load(p, why)) continue;
        other.ReadDescriptors();
        const char* how = inFolder ? "found earlier by the manager, so this one is never used"
                                   : "in the folder: whichever the manager finds first wins";
        for (const EncoderDesc& d : m.encoders)
            for (const EncoderDesc& o : other.encoders)
                if (o.dwFourCC == d.dwFourCC) {
                    Warn("encoder " + FourCCText(d.dwFourCC) + " is also offered by " + other.name + ", " + how);
                    // One warning per descriptor and neighbour is enough, even if the neighbour
                    // repeats the code.
                    break;
                }
        for (const FormatEntry& f : m.formats)
            for (const FormatEntry& o : other.formats)
                if (o.desc.dwFourCC == f.desc.dwFourCC) {
                    Warn("file format " + FourCCText(f.desc.dwFourCC) + " is also offered by " + other.name + ", " + how);
                    break;
                }
    }
}

}  // namespace qz
