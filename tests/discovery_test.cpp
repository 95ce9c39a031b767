// Plug-in discovery through a real copy of the manager library, with real
// plug-in libraries in a PlugIns folder beside it; and the registry lookups
// through the in-process registration seam.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "EncMgr/plugins/PluginRegistry.h"
#include "LibraryUnderTest.h"
#include "LogCapture.h"

using namespace vexa_test;

namespace {

// Copies the bytes out instead of casting, so the read is valid at whatever alignment or
// underlying type the record has. The caller must make sure that four bytes exist at the offset.
uint32_t U32(const void* base, size_t off) {
    uint32_t v;
    std::memcpy(&v, static_cast<const unsigned char*>(base) + off, 4);
    return v;
}

// Reads as many bytes as a pointer has in this build, so the same call works for both layouts,
// provided the offset is right for that layout.
const void* Ptr(const void* base, size_t off) {
    const void* p;
    std::memcpy(&p, static_cast<const unsigned char*>(base) + off, sizeof p);
    return p;
}

// A text field at a byte offset: the text up to its terminator, and whether
// every character after it, to the end of the field, is zero.
std::string TextAt(const void* base, size_t off, size_t chars, bool* zeroFilled) {
    // Steps two bytes per character, so offsets count bytes while the field length counts
    // characters. If no zero turns up, i reaches the field length and the flag becomes false: the
    // text is unterminated.
    std::basic_string<VexaChar> t;
    size_t i = 0;
    for (; i < chars; ++i) {
        uint16_t c;
        std::memcpy(&c, static_cast<const unsigned char*>(base) + off + 2 * i, 2);
        if (c == 0) break;
        t.push_back(static_cast<VexaChar>(c));
    }
    *zeroFilled = i < chars;
    // Carries on from the terminator, so leftovers behind a short text are caught. For "fmt1" in a
    // 10-character field, i stops at 4 and characters 4 to 9 must all be zero.
    for (; i < chars; ++i) {
        uint16_t c;
        std::memcpy(&c, static_cast<const unsigned char*>(base) + off + 2 * i, 2);
        if (c != 0) *zeroFilled = false;
    }
    return U8(t.c_str());
}

// The padding check is a non-fatal expectation, so the text is still returned and the caller's own
// comparison runs as well.
std::string TextAt(const void* base, size_t off, size_t chars) {
    bool z;
    std::string t = TextAt(base, off, chars, &z);
    EXPECT_TRUE(z) << "field at " << off << " not terminated and zero-filled";
    return t;
}

// Catalogue record layout as the host sees it.
constexpr size_t kFormatInfoSize = VEXA_LAYOUT_32 ? 424 : sizeof(FileFormatInfo);
// The fields in front add up to this: 4 bytes of FourCC, then 10, 64 and 128 two-byte characters
// end at 408, and two 4-byte counts end at 416. With 4-byte pointers the video list follows at 420
// and the record ends at 424.
constexpr size_t kAudioPtrOff = 416;
constexpr size_t kVideoPtrOff = VEXA_LAYOUT_32 ? 420 : 416 + sizeof(void*);
static_assert(sizeof(FileFormatInfo) == kFormatInfoSize, "catalogue record size");
static_assert(offsetof(FileFormatInfo, ppVideoEncoders) == kVideoPtrOff, "catalogue pointer offset");

// Has 26 + 26 + 11 = 63 characters, the longest text that fits a 64-character field with its
// terminator.
const std::string kAlphabet63 = "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJK";

// Fills the PlugIns folder and loads the manager, but leaves the init call to each test so that
// the log starts empty of discovery lines. Members are destroyed in reverse order, so the library
// goes before the log capture.
class DiscoveryThroughLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* n : {"kxd_enc", "kxd_fmt", "kxd_both", "kxd_none"})
            m_plugins[n] = lib.AddPlugin(TestPluginDir() / (std::string(n) + kLibSuffix));
        // Has a matching name but text for content, so discovery tries to load it and has to
        // report the failure.
        m_broken = lib.AddFile(std::string("kxd_broken") + kLibSuffix, "this is not a library\n");
        // The same library as kxd_both under another prefix; only its name can be the reason it is
        // passed over.
        m_outside = lib.AddPlugin(TestPluginDir() / (std::string("kxd_both") + kLibSuffix),
                                  std::string("other_both") + kLibSuffix);
        ASSERT_TRUE(lib.Load());
        ASSERT_TRUE(lib.pInitPlugins && lib.pUninitPlugins && lib.pGetFormats);
    }
    void TearDown() override {
        // The framework runs this even after a fatal failure in SetUp, when the export may never
        // have been bound.
        if (lib.pUninitPlugins) lib.pUninitPlugins();
    }

    std::string Name(const char* stem) const { return std::string(stem) + kLibSuffix; }

    LogCapture log;
    LibraryUnderTest lib{"discovery"};
    std::map<std::string, fs::path> m_plugins;
    fs::path m_broken, m_outside;
};

TEST_F(DiscoveryThroughLibrary, LogsOneLinePerDescriptorInLibraryOrder) {
    EXPECT_EQ(lib.pInitPlugins(), 1);
    auto recs = log.Records();
    // With two records or more, the first and last are distinct, so the two framing checks cannot
    // be met by one line.
    ASSERT_GE(recs.size(), 2u);
    EXPECT_EQ(recs.front(), (vexa::LogRecord{'M', "QZInitPlugins"}));
    EXPECT_EQ(recs.back(), (vexa::LogRecord{'P', "End of InitPlugins()"}));

    // A load failure is logged with the full path, whereas the found lines carry just the file
    // name.
    const std::string brokenPath = (lib.ModuleFileName().parent_path() / "PlugIns" / Name("kxd_broken")).string();
    std::map<std::string, std::vector<std::string>> expected = {
        {Name("kxd_enc"),
         {"Found Encoder Plugin[ENC1][" + Name("kxd_enc") + "].", "Found Encoder Plugin[ENC2][" + Name("kxd_enc") + "].",
          "Found Encoder Plugin[DUPE][" + Name("kxd_enc") + "]."}},
        {Name("kxd_fmt"),
         {"Found File Format Plugin[FMT1][" + Name("kxd_fmt") + "].",
          "Found File Format Plugin[FMT2][" + Name("kxd_fmt") + "].",
          "Found File Format Plugin[FMT3][" + Name("kxd_fmt") + "]."}},
        {Name("kxd_both"),
         {"Found Encoder Plugin[BOTH][" + Name("kxd_both") + "].", "Found Encoder Plugin[DUPE][" + Name("kxd_both") + "].",
          "Found File Format Plugin[FMTB][" + Name("kxd_both") + "]."}},
        {Name("kxd_broken"), {"Failed to Load Plugin[" + brokenPath + "]."}},
    };
    // Libraries come in the folder's enumeration order, which is not fixed;
    // each library's lines come together, in array order, encoders first.
    std::vector<std::string> order;
    // Walks only the records between the two framing lines. The first line of a group names its
    // library, and that library's expected lines are then consumed in one run.
    size_t i = 1;
    while (i + 1 < recs.size()) {
        EXPECT_EQ(recs[i].kind, 'P');
        std::string lib;
        for (const auto& e : expected)
            if (recs[i].text.find(e.first) != std::string::npos) lib = e.first;
        // Also catches a line about kxd_none or other_both, since neither has an entry in the
        // expected map.
        ASSERT_FALSE(lib.empty()) << "unexpected line: " << recs[i].text;
        // A library seen a second time means that its lines were split up or that it was
        // registered twice.
        ASSERT_EQ(std::count(order.begin(), order.end(), lib), 0) << lib << " appears twice";
        order.push_back(lib);
        for (const std::string& line : expected[lib]) {
            // Keeps a short group from running into the closing record or past the end.
            ASSERT_LT(i + 1, recs.size());
            EXPECT_EQ(recs[i].text, line);
            ++i;
        }
    }
    EXPECT_EQ(order.size(), expected.size());
}

TEST_F(DiscoveryThroughLibrary, KeepsOnlyLibrariesThatOfferedSomethingAndUnloadsThemAll) {
    // Repeating the cycle shows that uninit releases enough for the next init to load everything
    // again, and that no load count builds up.
    for (int cycle = 0; cycle < 3; ++cycle) {
        EXPECT_EQ(lib.pInitPlugins(), 1);
        EXPECT_TRUE(IsLoaded(m_plugins["kxd_enc"]));
        EXPECT_TRUE(IsLoaded(m_plugins["kxd_fmt"]));
        EXPECT_TRUE(IsLoaded(m_plugins["kxd_both"]));
        EXPECT_FALSE(IsLoaded(m_plugins["kxd_none"])) << "a library offering nothing is unloaded at once";
        EXPECT_FALSE(IsLoaded(m_outside)) << "names outside the mask are not loaded";
        EXPECT_NE(lib.pGetFormats(), nullptr);
        lib.pUninitPlugins();
        EXPECT_EQ(lib.pGetFormats(), nullptr);
        // Covers every plug-in in the map, including kxd_none, which was already unloaded during
        // init.
        for (const auto& p : m_plugins) EXPECT_FALSE(IsLoaded(p.second)) << p.first;
    }
    for (const auto& r : log.Records()) EXPECT_EQ(r.text.find("other_both"), std::string::npos) << r.text;
}

TEST_F(DiscoveryThroughLibrary, CatalogueBytes) {
    lib.pInitPlugins();
    // Which library registered first decides the order of records and which
    // "DUPE" encoder the lists resolve to.
    std::vector<std::string> texts = log.Texts();
    // Gives the index of the first log line containing the text, or the number of lines when there
    // is none, so a library that was not logged sorts last.
    auto pos = [&](const std::string& s) {
        return std::find_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(s) != std::string::npos; }) -
               texts.begin();
    };
    // The two comparisons are independent: kxd_both may be enumerated before, between or after the
    // other two. One settles the DUPE texts, the other the record order.
    const bool encFirst = pos(Name("kxd_enc")) < pos(Name("kxd_both"));
    const bool fmtFirst = pos(Name("kxd_fmt")) < pos(Name("kxd_both"));

    const unsigned char* cat = reinterpret_cast<const unsigned char*>(lib.pGetFormats());
    ASSERT_NE(cat, nullptr);
    struct Expect {
        std::string fcc, shortName, name, desc;
        std::vector<std::string> audio, video;
    };
    // The audio list repeats ENC2 because duplicates in a format's list are kept. FMT2 has a found
    // line in the log test but no record here, so being registered does not guarantee a place in
    // the catalogue.
    const Expect fmt1{"FMT1", "fmt1", "Format One", "audio and video lists", {"ENC2", "ENC2"}, {"ENC1", "DUPE"}};
    // Nine characters fill the 10-character short name up to its terminator.
    const Expect fmt3{"FMT3", "012345678", "Format Three", "video only", {}, {"ENC1"}};
    const Expect fmtb{"FMTB", "fmtb", "Format B", "video from BOTH", {}, {"BOTH"}};
    std::vector<Expect> want = fmtFirst ? std::vector<Expect>{fmt1, fmt3, fmtb} : std::vector<Expect>{fmtb, fmt1, fmt3};
    // DUPE is offered by two libraries, and the lists must resolve to whichever registered first.
    // If that is kxd_enc, the 63-character name also checks a full field.
    const std::map<std::string, std::pair<std::string, std::string>> encoderTexts = {
        {"ENC1", {"Encoder One", "first video encoder"}},
        {"ENC2", {"Encoder Two", "an audio encoder"}},
        {"BOTH", {"Both Encoder", "from the library with both exports"}},
        {"DUPE", encFirst ? std::make_pair(kAlphabet63, std::string("dupe from enc"))
                          : std::make_pair(std::string("Dupe B"), std::string("dupe from both"))},
    };
    auto fcc = [](const std::string& s) { return VEXA_FOURCC(s[0], s[1], s[2], s[3]); };

    for (size_t k = 0; k < want.size(); ++k) {
        const unsigned char* rec = cat + k * kFormatInfoSize;
        const Expect& e = want[k];
        SCOPED_TRACE(e.fcc);
        EXPECT_EQ(U32(rec, 0), fcc(e.fcc));
        EXPECT_EQ(TextAt(rec, 4, 10), e.shortName);
        EXPECT_EQ(TextAt(rec, 24, 64), e.name);
        EXPECT_EQ(TextAt(rec, 152, 128), e.desc);
        const std::vector<std::string>* lists[2] = {&e.audio, &e.video};
        for (int s = 0; s < 2; ++s) {
            // The counts sit side by side, audio at 408 and video at 412.
            EXPECT_EQ(U32(rec, 408 + 4 * s), lists[s]->size());
            const void* arr = Ptr(rec, s == 0 ? kAudioPtrOff : kVideoPtrOff);
            if (lists[s]->empty()) {
                // An empty list is a null pointer with a zero count, not a pointer to an empty
                // array.
                EXPECT_EQ(arr, nullptr);
                continue;
            }
            ASSERT_NE(arr, nullptr);
            for (size_t j = 0; j < lists[s]->size(); ++j) {
                // The list is an array of pointers, so there are two steps to each encoder record.
                // There the name starts at 4 and the description at 4 + 64 * 2 = 132.
                const void* info = Ptr(arr, j * sizeof(void*));
                ASSERT_NE(info, nullptr);
                const std::string& code = (*lists[s])[j];
                EXPECT_EQ(U32(info, 0), fcc(code));
                EXPECT_EQ(TextAt(info, 4, 64), encoderTexts.at(code).first);
                EXPECT_EQ(TextAt(info, 132, 128), encoderTexts.at(code).second);
            }
        }
    }
    // Then one all-zero record ends the array.
    const unsigned char* end = cat + want.size() * kFormatInfoSize;
    // Checks every byte, so the counts and pointers of the end record must be zero as well as its
    // FourCC.
    EXPECT_TRUE(std::all_of(end, end + kFormatInfoSize, [](unsigned char b) { return b == 0; }));
}

TEST(DiscoveryWithoutPlugins, NoFolderNoCatalogueAndUninitAlwaysLogs) {
    LogCapture log;
    LibraryUnderTest lib("noplugins");
    fs::remove_all(lib.PluginDir());
    ASSERT_TRUE(lib.Load());
    EXPECT_EQ(lib.pGetFormats(), nullptr);
    // Called before any init: it has nothing to unload, yet must still write its log line.
    lib.pUninitPlugins();
    // A missing folder is not an error; init still returns 1.
    EXPECT_EQ(lib.pInitPlugins(), 1);
    EXPECT_EQ(lib.pGetFormats(), nullptr);
    lib.pUninitPlugins();
    std::vector<vexa::LogRecord> expected = {{'M', "QZUninitPlugins"},
                                             {'M', "QZInitPlugins"},
                                             {'P', "End of InitPlugins()"},
                                             {'M', "QZUninitPlugins"}};
    EXPECT_EQ(log.Records(), expected);
}

#if !defined(_WIN32)
// A library whose file name does not fit the 511-character buffer is cut
// short; the folder derived from the cut name would be another one, so
// nothing is scanned, even where that other folder holds plug-ins.
TEST(DiscoveryWithoutPlugins, ModuleNameTooLongForItsBufferScansNothing) {
    LogCapture log;
    TempDir base("longname");
    // Adds 100-character folders until the full path has at least 530 characters, which keeps each
    // added name short while the whole exceeds 511.
    fs::path dir = base.path();
    while ((dir / kManagerFile).string().size() < 530) dir /= std::string(100, 'd');
    fs::create_directories(dir);
    fs::copy_file(ProgramDir() / kManagerFile, dir / kManagerFile);
    fs::copy_file(ProgramDir() / kLogFile, dir / kLogFile);
    const std::string full = (dir / kManagerFile).string();
    const std::string cut = full.substr(0, 511);
    // Takes the first 511 characters up to their last slash, as a folder lookup on the cut name
    // would. The plug-in copied there would give itself away with a found line if that folder were
    // scanned.
    const fs::path wrongFolder = fs::path(cut.substr(0, cut.rfind('/') + 1)) / "PlugIns";
    fs::create_directories(wrongFolder);
    fs::copy_file(TestPluginDir() / (std::string("kxd_enc") + kLibSuffix), wrongFolder / (std::string("kxd_enc") + kLibSuffix));

    void* h = dlopen(full.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    auto init = reinterpret_cast<PFN_QZInitPlugins>(dlsym(h, "QZInitPlugins"));
    auto uninit = reinterpret_cast<PFN_QZUninitPlugins>(dlsym(h, "QZUninitPlugins"));
    ASSERT_TRUE(init && uninit);
    EXPECT_EQ(init(), 1);
    uninit();
    dlclose(h);
    std::vector<vexa::LogRecord> expected = {
        {'M', "QZInitPlugins"}, {'P', "End of InitPlugins()"}, {'M', "QZUninitPlugins"}};
    // Exact equality rules out both found lines and load failure lines.
    EXPECT_EQ(log.Records(), expected);
}
#endif

// ---- In-process registration seam ---------------------------------------

EncoderDesc MakeEncoder(const char* fcc, int32_t type, const char* name) {
    EncoderDesc d;
    std::memset(&d, 0, sizeof d);
    d.dwFourCC = VEXA_FOURCC(fcc[0], fcc[1], fcc[2], fcc[3]);
    d.nType = type;
    for (int i = 0; name[i]; ++i) d.szName[i] = static_cast<VexaChar>(name[i]);
    return d;
}

TEST(RegistrySeam, FirstRegisteredWinsAndEmptyArraysRegisterNothing) {
    LogCapture log;
    // The registry is shared by the whole process, so it is emptied before the lookups are
    // expected to find nothing.
    UninitPlugins();
    EXPECT_EQ(FindEncoder(VEXA_FOURCC('D', 'U', 'P', 'E')), nullptr);
    EXPECT_EQ(FindFileFormat(VEXA_FOURCC('F', 'M', 'T', '1')), nullptr);

    EncoderDesc a[] = {MakeEncoder("DUPE", VEXA_ENCODER_AUDIO, "first"), MakeEncoder("\0\0\0\0", 0, "")};
    EncoderDesc b[] = {MakeEncoder("DUPE", VEXA_ENCODER_VIDEO, "second"), MakeEncoder("\0\0\0\0", 0, "")};
    // A zero FourCC ends an array, so the JUNK entry behind it must never be read.
    EncoderDesc empty[] = {MakeEncoder("\0\0\0\0", 0, ""), MakeEncoder("JUNK", 1, "never")};
    auto liba = W("a.dll"), libb = W("b.dll");
    EXPECT_TRUE(RegisterEncoders(a, liba.c_str()));
    EXPECT_TRUE(RegisterEncoders(b, libb.c_str()));
    EXPECT_FALSE(RegisterEncoders(empty, libb.c_str()));
    EXPECT_FALSE(RegisterEncoders(nullptr, libb.c_str()));
    EXPECT_FALSE(RegisterFileFormats(nullptr, libb.c_str()));
    // Both DUPE entries count: a duplicate is stored, and only the lookup prefers the first.
    EXPECT_EQ(GetEncoderCount(), 2u);

    const EncoderDesc* found = FindEncoder(VEXA_FOURCC('D', 'U', 'P', 'E'));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->nType, VEXA_ENCODER_AUDIO);
    EXPECT_EQ(U8(found->szName), "first");
    EXPECT_NE(found, &a[0]) << "the registry keeps its own copy";
    EXPECT_EQ(FindEncoder(VEXA_FOURCC('J', 'U', 'N', 'K')), nullptr);

    // Lookups work before this call, but the catalogue array is built by it. It lists both
    // duplicates in registration order, then a zero record.
    BuildCatalogues();
    ASSERT_NE(GetEncoderCatalogue(), nullptr);
    EXPECT_EQ(U8(GetEncoderCatalogue()[1].szName), "second");
    EXPECT_EQ(GetEncoderCatalogue()[2].dwFourCC, 0u);
    EXPECT_EQ(GetFileFormatCatalogue(), nullptr);

    // The rejected arrays leave no line, and neither do the direct calls to build and uninit.
    std::vector<std::string> expected = {"Found Encoder Plugin[DUPE][a.dll].", "Found Encoder Plugin[DUPE][b.dll]."};
    EXPECT_EQ(log.Texts(), expected);
    // Leaves the shared registry empty for whichever test runs next.
    UninitPlugins();
    EXPECT_EQ(GetEncoderCatalogue(), nullptr);
    EXPECT_EQ(GetEncoderCount(), 0u);
}

}  // namespace
