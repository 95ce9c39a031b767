// The per-file plug-in manager, driven through in-process fake plug-ins that
// are registered through the registry seam. Every fake callback records its
// name and arguments, so the tests see the order of calls and what each one
// received.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "EncMgr/plugins/PluginMgr.h"
#include "EncMgr/plugins/PluginRegistry.h"
#include "LogCapture.h"

using vexa::LogRecord;
using vexa_test::U8;
using vexa_test::W;

namespace vexa {
// Lives in LogRecord's own namespace because gtest finds PrintTo by argument-dependent lookup.
// Elsewhere a failed comparison of log records would not use it.
void PrintTo(const LogRecord& r, std::ostream* os) { *os << r.kind << " \"" << r.text << "\""; }
}  // namespace vexa

// Read-only view of a manager's members.
struct PluginMgrProbe {
    // A snapshot of one stream's members. The buffer pointer is reduced to a yes or no, since the
    // tests compare its address through the arguments that the encode callback received.
    struct Stream {
        const EncoderDesc* pDesc;
        VexaHandle hEncoder;
        bool bOutBuf;
        int32_t bDirect;
    };
    // The braces fill Stream by position (descriptor, handle, buffer, direct), so a change to the
    // order of its fields must be repeated here and in Audio.
    static Stream Video(const PluginMgr& m) {
        return {m.m_pVideoEncoderDesc, m.m_hVideoEncoder, m.m_pVideoOutBuf != nullptr, m.m_bVideoDirect};
    }
    static Stream Audio(const PluginMgr& m) {
        return {m.m_pAudioEncoderDesc, m.m_hAudioEncoder, m.m_pAudioOutBuf != nullptr, m.m_bAudioDirect};
    }
    static VexaHandle Format(const PluginMgr& m) { return m.m_hFormat; }
    static const FileFormatDesc* FormatDesc(const PluginMgr& m) { return m.m_pFormatDesc; }
    // Compares ten members with zero or null. A new member that Close or a failed Create has to
    // reset must be added by hand, or the tests that rely on this check will not notice it.
    static bool IsEmpty(const PluginMgr& m) {
        return m.m_hFormat == 0 && m.m_hVideoEncoder == 0 && m.m_hAudioEncoder == 0 && !m.m_pFormatDesc &&
               !m.m_pVideoEncoderDesc && !m.m_pAudioEncoderDesc && !m.m_pAudioOutBuf && !m.m_pVideoOutBuf &&
               m.m_bAudioDirect == 0 && m.m_bVideoDirect == 0;
    }
};

namespace {

// ---- Recording fakes --------------------------------------------------------

struct Call {
    std::string fn;               // "V.Create", "F.WriteVideo", ...
    std::vector<uintptr_t> args;  // as received; int32 values sign-extended
    EncParam rec;                 // the record (or rec.audio) as the callback saw it on entry
    std::string text;             // a path, in UTF-8
};
// The one log shared by the fakes, in call order. Clearing it or adding to it can invalidate
// references and pointers into it, so tests finish with a Call before they go on.
std::vector<Call> g_calls;

// Addresses are kept as numbers so that pointers, handles, sizes and flags fit into one argument
// vector and can be compared in one go.
uintptr_t Addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }
// Sign-extends through intptr_t, so a negative size stays recognisable: I(-8) is
// 0xFFFFFFFFFFFFFFF8 in a 64-bit build. The fakes and the expectations both use it, so the two
// sides agree.
uintptr_t I(int32_t v) { return static_cast<uintptr_t>(static_cast<intptr_t>(v)); }

// Appends a call with a zeroed record and an empty text, and returns the new element so that the
// caller can fill those in. The reference holds only until the next append, which may move the
// vector's storage.
Call& Record(const std::string& fn, std::vector<uintptr_t> args) {
    g_calls.push_back(Call{fn, std::move(args), EncParam{}, std::string()});
    return g_calls.back();
}

// Builds a list of names so that a whole sequence is checked by one comparison; order, repeats and
// unexpected calls all count.
std::vector<std::string> CallNames() {
    std::vector<std::string> names;
    for (const Call& c : g_calls) names.push_back(c.fn);
    return names;
}

// Finds the first call of that name, or null when there was none. The pointer goes into g_calls
// and must not be used after a clear or a further recorded call.
const Call* FindCall(const std::string& fn) {
    for (const Call& c : g_calls)
        if (c.fn == fn) return &c;
    return nullptr;
}

// Encoders 0..3 are named V, A, B and C in the call records.
constexpr int kV = 0, kA = 1, kB = 2, kC = 3;
// Indexed by the constants above, so the two must stay in the same order.
const char* const kEncName[] = {"V", "A", "B", "C"};

// What one fake encoder answers. The edit hooks are plain function pointers, so the tests can only
// put lambdas without captures here.
struct EncFake {
    // Returned by both revise callbacks; 0 means that the encoder refuses the parameters and makes
    // Create fail.
    int32_t nReviseResult;
    void (*pfnEditRecord)(EncParam*);   // applied by pfnReviseVideoParams
    void (*pfnEditAudio)(AudioParam*);  // applied by pfnReviseAudioParams
    // 0 stands for an instance that could not be made.
    VexaHandle hCreate;
    // The byte count the encode callback claims. It is independent of the capacity passed in,
    // which lets a test claim more than the buffer holds or a negative count.
    int32_t nEncodeResult;
    // Written through whichever of the two flags pointers is not null.
    uint32_t nFlagsOut;
    // The audio callback hands out the first two values, the video callback all four.
    VexaParam extra[4];
    void (*pfnEditOnCreate)(EncParam*);  // applied by pfnCreate
};
// Indexed by the callbacks' template argument. The Rig constructor resets it, so a test has to
// make its changes after creating the Rig.
EncFake g_enc[4];

// Needs no index, as the rig registers a single file format.
struct FmtFake {
    VexaHandle hCreate;
    int32_t nWriteAudioResult;
    int32_t nWriteVideoResult;
    void (*pfnEditOnCreate)(EncParam*);  // applied by pfnCreate
} g_fmt;

// The handles differ from one another, so an instance passed to the wrong plug-in shows up in the
// recorded arguments.
const VexaHandle kVideoInstance = 0x1001, kAudioInstance = 0x2002, kOtherInstance = 0x4004;
const VexaHandle kFormatInstance = 0x3003;

// Restores the cooperative defaults: revise accepts, create returns a handle, encode claims 100 to
// 103 bytes by encoder, flags and extra values are 0, and the format's writes return 1.
void ResetFakes() {
    g_calls.clear();
    const VexaHandle handles[] = {kVideoInstance, kAudioInstance, kOtherInstance, kOtherInstance + 1};
    // Filled by position, so it has to follow the field order of EncFake. Encoder 2, for example,
    // gets handle 0x4004 and an encode result of 102.
    for (int i = 0; i < 4; ++i) g_enc[i] = EncFake{1, nullptr, nullptr, handles[i], 100 + i, 0, {}, nullptr};
    // Also positional: the handle, the audio result, the video result and no edit hook.
    g_fmt = FmtFake{kFormatInstance, 1, 1, nullptr};
}

// Joins the encoder's letter and the callback's name, so id 0 with "Create" gives "V.Create".
std::string EncFn(int id, const char* what) { return std::string(kEncName[id]) + "." + what; }

// The id is a template argument because the callback signature has no room for it. Every encoder
// thus has functions of its own, and the recorded name tells whose descriptor the manager used.
template <int Id>
VexaHandle VEXA_CALL EncCreate(VexaFourCC dwFourCC, EncParam* p) {
    // The record is copied before the edit hook runs. It therefore shows what earlier callbacks
    // left behind, and this encoder's own change is seen first by the next callback.
    Record(EncFn(Id, "Create"), {dwFourCC, Addr(p)}).rec = *p;
    if (g_enc[Id].pfnEditOnCreate) g_enc[Id].pfnEditOnCreate(p);
    // Returned even after an edit, so a hook can switch a stream off while this instance is still
    // made.
    return g_enc[Id].hCreate;
}
// Records the call, fills the output buffer and then answers with the configured flags and count.
template <int Id>
int32_t VEXA_CALL EncEncode(VexaHandle h, const void* pData, int32_t nSize, void* pOut, int32_t nCap,
                            uint32_t* pnVideoFlags, uint32_t* pnAudioFlags) {
    // The positions matter to the write tests: 0 handle, 1 data, 2 size, 3 output buffer, 4
    // capacity, 5 and 6 the video and audio flags pointers, 7 and 8 the values found behind them.
    // 0xDEAD marks a value whose pointer was null.
    Record(EncFn(Id, "Encode"), {h, Addr(pData), I(nSize), Addr(pOut), I(nCap), Addr(pnVideoFlags),
                                 Addr(pnAudioFlags), pnVideoFlags ? *pnVideoFlags : 0xDEADu,
                                 pnAudioFlags ? *pnAudioFlags : 0xDEADu});
    // Fills the whole capacity, so that a buffer smaller than announced
    // shows up under the address sanitizer.
    std::memset(pOut, 0xA5, static_cast<size_t>(nCap));
    // Done after the values were recorded, so the log keeps what the manager had put there before
    // the call.
    if (pnVideoFlags) *pnVideoFlags = g_enc[Id].nFlagsOut;
    if (pnAudioFlags) *pnAudioFlags = g_enc[Id].nFlagsOut;
    return g_enc[Id].nEncodeResult;
}
template <int Id>
int32_t VEXA_CALL EncDestroy(VexaHandle h) {
    // Keeps no state about the instance, so a handle destroyed twice would simply appear as two
    // records.
    Record(EncFn(Id, "Destroy"), {h});
    return 1;
}
template <int Id>
int32_t VEXA_CALL EncGetAudioExtra(VexaHandle h, VexaParam* p1, VexaParam* p2) {
    // Reads the values behind the pointers before they are overwritten, which is how the close
    // test can tell that the manager handed over zeros.
    Record(EncFn(Id, "GetAudioExtra"), {h, *p1, *p2});
    *p1 = g_enc[Id].extra[0];
    *p2 = g_enc[Id].extra[1];
    return 1;
}
template <int Id>
int32_t VEXA_CALL EncGetVideoExtra(VexaHandle h, VexaParam* p1, VexaParam* p2, VexaParam* p3, VexaParam* p4) {
    // Same order as for audio: first the incoming values are recorded, then the four configured
    // ones are stored.
    Record(EncFn(Id, "GetVideoExtra"), {h, *p1, *p2, *p3, *p4});
    *p1 = g_enc[Id].extra[0];
    *p2 = g_enc[Id].extra[1];
    *p3 = g_enc[Id].extra[2];
    *p4 = g_enc[Id].extra[3];
    return 1;
}
template <int Id>
int32_t VEXA_CALL EncReviseAudio(AudioParam* p) {
    // Only the audio part of the recorded copy is filled, because this callback receives no more
    // than that; the rest of rec stays zero.
    Record(EncFn(Id, "ReviseAudio"), {Addr(p)}).rec.audio = *p;
    if (g_enc[Id].pfnEditAudio) g_enc[Id].pfnEditAudio(p);
    return g_enc[Id].nReviseResult;
}
template <int Id>
int32_t VEXA_CALL EncReviseVideo(EncParam* p) {
    // Copied before the edit hook, so a test can compare it with the record as the host passed it.
    Record(EncFn(Id, "ReviseVideo"), {Addr(p)}).rec = *p;
    if (g_enc[Id].pfnEditRecord) g_enc[Id].pfnEditRecord(p);
    // Returned whether or not the hook changed something, so an encoder can alter the values and
    // still refuse them.
    return g_enc[Id].nReviseResult;
}

// Sets the audio and the video callbacks whatever the type is. If the manager called the wrong
// kind, that would be recorded under its name rather than pass unnoticed as an empty slot.
template <int Id>
EncoderDesc MakeEncoderT(VexaFourCC code, int32_t nType) {
    EncoderDesc d;
    // Clears every field first, so one that is not assigned below reads as 0 or null.
    std::memset(&d, 0, sizeof d);
    d.dwFourCC = code;
    d.nType = nType;
    d.pfnCreate = &EncCreate<Id>;
    d.pfnEncode = &EncEncode<Id>;
    d.pfnDestroy = &EncDestroy<Id>;
    d.pfnGetAudioExtra = &EncGetAudioExtra<Id>;
    d.pfnGetVideoExtra = &EncGetVideoExtra<Id>;
    d.pfnReviseAudioParams = &EncReviseAudio<Id>;
    d.pfnReviseVideoParams = &EncReviseVideo<Id>;
    return d;
}
// Turns a run-time id into the template argument. Any id other than the first three gets the
// functions of encoder C.
EncoderDesc MakeEncoder(int id, VexaFourCC code, int32_t nType) {
    switch (id) {
    case kV: return MakeEncoderT<kV>(code, nType);
    case kA: return MakeEncoderT<kA>(code, nType);
    case kB: return MakeEncoderT<kB>(code, nType);
    default: return MakeEncoderT<kC>(code, nType);
    }
}

// Keeps the address of the path as well as its text, so a test can check both that the caller's
// own string arrived and what it said.
VexaHandle VEXA_CALL FmtCreate(const VexaChar* pszPath, EncParam* p) {
    Call& c = Record("F.Create", {Addr(pszPath), Addr(p)});
    c.rec = *p;
    c.text = U8(pszPath);
    // Runs after the copy, and writes through the caller's record, so flags set here are visible
    // to the manager when create returns.
    if (g_fmt.pfnEditOnCreate) g_fmt.pfnEditOnCreate(p);
    return g_fmt.hCreate;
}
// The data is noted by address only and not read, so the tests may pass any size with it, even a
// negative one.
int32_t VEXA_CALL FmtWriteAudio(VexaHandle h, const void* pData, int32_t nSize, uint32_t nFlags) {
    Record("F.WriteAudio", {h, Addr(pData), I(nSize), nFlags});
    return g_fmt.nWriteAudioResult;
}
int32_t VEXA_CALL FmtWriteVideo(VexaHandle h, const void* pData, int32_t nSize, uint32_t nFlags) {
    Record("F.WriteVideo", {h, Addr(pData), I(nSize), nFlags});
    return g_fmt.nWriteVideoResult;
}
// The two parameters arrive by value, and the tests use them to tell an explicit close from the
// one made on destruction.
int32_t VEXA_CALL FmtClose(VexaHandle h, VexaParam p1, VexaParam p2) {
    Record("F.Close", {h, p1, p2});
    return 1;
}
int32_t VEXA_CALL FmtSetAudioExtra(VexaHandle h, VexaParam e1, VexaParam e2) {
    Record("F.SetAudioExtra", {h, e1, e2});
    return 1;
}
int32_t VEXA_CALL FmtSetVideoExtra(VexaHandle h, VexaParam e1, VexaParam e2, VexaParam e3, VexaParam e4) {
    Record("F.SetVideoExtra", {h, e1, e2, e3, e4});
    return 1;
}

// ---- The rig: one format and two encoders, registered on demand ------------

const VexaFourCC kFile = VEXA_FOURCC('F', 'M', 'T', '1');
// The letters of this code and of the audio one appear as text in the expected log lines, so
// changing them means changing those strings too.
const VexaFourCC kVid = VEXA_FOURCC('V', 'I', 'D', '1');
const VexaFourCC kAud = VEXA_FOURCC('A', 'U', 'D', '1');

// Builds the first log line of a Create. The line break and the tabs belong to one single record.
// An empty code gives empty brackets, as in the case where the host leaves the video code at 0.
std::string RequestLine(const std::string& path, const std::string& file, const std::string& video,
                        const std::string& audio) {
    return "PluginMgr::Create File[" + path + "]\r\n\t\tFile FourCC[" + file + "] Video FourCC[" + video +
           "] Audio FourCC[" + audio + "].";
}

// Holds what one test registers and passes to Create. Changes to descriptors and lists belong
// between construction and registration. Declare it before the PluginMgr: locals are destroyed in
// reverse order, so the manager then closes its file while the registry still has the descriptors
// it points to.
struct Rig {
    vexa_test::LogCapture log;
    // Position 0 is the video and position 1 the audio encoder; several setups rely on these
    // indexes.
    std::vector<EncoderDesc> encoders;
    std::vector<CodecMapEntry> videoList, audioList;
    // Flags of their own, because a missing list and an empty one differ: a null list switches the
    // stream off, while a list with nothing but its terminator leaves the stream to the encoder.
    bool bNullVideoList = false, bNullAudioList = false;
    FileFormatDesc format;
    EncParam param;
    // The expected log lines spell this path out as text, so both have to change together.
    std::basic_string<VexaChar> path = W("out\\clip 1.avi");

    Rig() {
        // The registry outlives a single test, so it is emptied here as well as in the destructor.
        UninitPlugins();
        ResetFakes();
        encoders = {MakeEncoder(kV, kVid, VEXA_ENCODER_VIDEO), MakeEncoder(kA, kAud, VEXA_ENCODER_AUDIO)};
        // Each entry pairs a code with its direct value; 0 asks for an encoder instance. The entry
        // with code 0 ends the list.
        videoList = {{kVid, 0}, {0, 0}};
        audioList = {{kAud, 0}, {0, 0}};
        std::memset(&format, 0, sizeof format);
        format.dwFourCC = kFile;
        format.pfnCreate = &FmtCreate;
        format.pfnWriteAudio = &FmtWriteAudio;
        format.pfnWriteVideo = &FmtWriteVideo;
        format.pfnClose = &FmtClose;
        format.pfnSetAudioExtra = &FmtSetAudioExtra;
        format.pfnSetVideoExtra = &FmtSetVideoExtra;
        // Leaves bNoVideo and bNoAudio at 0, so both streams are wanted unless a setup says
        // otherwise.
        std::memset(&param, 0, sizeof param);
        param.video.dwFourCC = kVid;
        param.video.nWidth = 640;
        param.video.nHeight = 480;
        // A recognisable value in a field that the manager has no use for; the revise test checks
        // that it reaches the encoder's create unchanged.
        param.video.dwReserved1 = 0x5A5A5A5Au;
        param.video.dFrameRate = 25.0;
        param.video.nBitrate = 800000;
        param.audio.dwFourCC = kAud;
        param.audio.nSampleRate = 44100;
        param.audio.nChannels = 2;
        param.audio.nBitrate = 128000;
        param.audio.nBitsPerSample = 16;
        param.dwFileFourCC = kFile;
    }
    ~Rig() { UninitPlugins(); }
    // A copy's format would still point into the first rig's lists, and its destructor would empty
    // the shared registry a second time.
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // Registers the descriptors as they stand, then forgets the registration
    // log lines and calls.
    void Register() {
        // The list pointers are taken as late as this because a setup may replace or grow the
        // vectors, which can move their storage.
        format.pVideoCodecs = bNullVideoList ? nullptr : videoList.data();
        format.pAudioCodecs = bNullAudioList ? nullptr : audioList.data();
        // The terminator goes into a copy, so the rig's own vector stays as it was and Register
        // can run again for a second file.
        std::vector<EncoderDesc> encs = encoders;
        // An all-zero descriptor marks the end of the array.
        encs.push_back(EncoderDesc{});
        RegisterEncoders(encs.data(), VEXA_TEXT("kxfake.dll"));
        FileFormatDesc formats[2] = {format, FileFormatDesc{}};
        RegisterFileFormats(formats, VEXA_TEXT("kxfake.dll"));
        // From here on the first log record is Create's request line, and the first recorded call
        // is one that the manager made.
        log.Clear();
        g_calls.clear();
    }
    // Registers and opens in one step. The record is passed by address, so whatever the manager or
    // a plug-in changes can be read from param afterwards.
    int32_t Create(PluginMgr& mgr) {
        Register();
        return mgr.Create(path.c_str(), &param);
    }
    // Fits only the rig's default codes; tests that change a code before Create build the line
    // with RequestLine.
    std::string Request() const { return RequestLine(U8(path.c_str()), "FMT1", "VID1", "AUD1"); }
};

// Data for writes: the manager hands pointers on, so only addresses matter.
uint8_t g_frame[64 * 48 * 3 / 2];
// Holds 2048 bytes, and writes count in bytes rather than samples. Neither this array nor the
// frame is filled, since the fakes do not read them.
int16_t g_pcm[1024];

// Writes that must do nothing: each returns 0 and calls no plug-in.
void ExpectWritesInert(PluginMgr& mgr, bool bVideo, bool bAudio) {
    // Discards what was recorded so far, so a caller must look at earlier calls before coming
    // here.
    g_calls.clear();
    if (bVideo) {
        EXPECT_EQ(mgr.WriteVideo(g_frame, sizeof g_frame), 0);
    }
    if (bAudio) {
        EXPECT_EQ(mgr.WriteAudio(g_pcm, sizeof g_pcm), 0);
    }
    // The message names the first unexpected call. Gtest evaluates it only when the check fails,
    // so front() is not reached on an empty vector.
    EXPECT_TRUE(g_calls.empty()) << g_calls.front().fn;
}

// ---- Create failures --------------------------------------------------------

TEST(PluginMgrCreate, NullArgumentsAndNoFileFormatFailSilently) {
    // Round 0 passes a null path, round 1 a null record and round 2 a file code of 0.
    for (int which = 0; which < 3; ++which) {
        Rig rig;
        PluginMgr mgr;
        rig.Register();
        // A code of 0 ends Create before the request line is logged. An unknown code that is not 0
        // does get that line, followed by an error, as the next test shows.
        if (which == 2) rig.param.dwFileFourCC = 0;
        int32_t r = mgr.Create(which == 0 ? nullptr : rig.path.c_str(), which == 1 ? nullptr : &rig.param);
        EXPECT_EQ(r, 0) << which;
        EXPECT_TRUE(rig.log.Records().empty()) << which;
        EXPECT_TRUE(g_calls.empty()) << which;
        EXPECT_TRUE(PluginMgrProbe::IsEmpty(mgr));
    }
}

// One row of the failure table. Its setup runs after the fakes were reset and before registration,
// so it can change descriptors, lists, fake results and the record alike.
struct FailureCase {
    const char* name;
    std::function<void(Rig&)> setup;
    std::string request;                // the request line's three codes: "file|video|audio"
    std::vector<LogRecord> lines;       // after the request line
    std::vector<std::string> calls;     // every plug-in call, in order
    int32_t bNoVideo, bNoAudio;         // the record's flags afterwards
};

// The call lists show how far Create got and what it undid: instances are destroyed video first,
// and a stream without an instance has no destroy call. The rows follow the steps of Create from
// the format lookup to the format's own create.
TEST(PluginMgrCreate, EachFailureLogsOneLineAndUndoesWhatWasMade) {
    const FailureCase cases[] = {
        {"no file format", [](Rig& r) { r.param.dwFileFourCC = VEXA_FOURCC('N', 'O', 'N', 'E'); },
         "NONE|VID1|AUD1", {{'P', "Have not found the [NONE] FileFormat Plugin."}}, {}, 0, 0},
        {"no video encoder", [](Rig& r) { r.param.video.dwFourCC = VEXA_FOURCC('V', 'X', 'X', 'X'); },
         "FMT1|VXXX|AUD1", {{'P', "Have not found the [VXXX] Video Encoder Plugin."}}, {}, 0, 0},
        {"audio encoder named for video", [](Rig& r) { r.param.video.dwFourCC = kAud; }, "FMT1|AUD1|AUD1",
         {{'P', "The encoder[AUD1] is not for VIDEO type."}}, {}, 0, 0},
        {"encoder of kind 2 named for video",
         [](Rig& r) {
             // Kind 2 is refused for video just like the audio kind, so the check has to ask for
             // the video kind itself.
             r.encoders.push_back(MakeEncoder(kB, VEXA_FOURCC('K', 'N', 'D', '2'), 2));
             r.param.video.dwFourCC = VEXA_FOURCC('K', 'N', 'D', '2');
         },
         "FMT1|KND2|AUD1", {{'P', "The encoder[KND2] is not for VIDEO type."}}, {}, 0, 0},
        {"first of two encoders with one code is of kind audio",
         [](Rig& r) {
             // The lookup stops at the first encoder with the code. Encoder C further back would
             // fit, but it is not tried.
             const VexaFourCC dup = VEXA_FOURCC('D', 'U', 'P', '1');
             r.encoders.insert(r.encoders.begin(), MakeEncoder(kB, dup, VEXA_ENCODER_AUDIO));
             r.encoders.push_back(MakeEncoder(kC, dup, VEXA_ENCODER_VIDEO));
             r.param.video.dwFourCC = dup;
         },
         "FMT1|DUP1|AUD1", {{'P', "The encoder[DUP1] is not for VIDEO type."}}, {}, 0, 0},
        {"video revise halves the width and refuses",
         [](Rig&) {
             // The message is expected to carry the values after the edit: 640 / 2 gives the 320
             // in the logged 320x480.
             g_enc[kV].nReviseResult = 0;
             g_enc[kV].pfnEditRecord = [](EncParam* p) { p->video.nWidth /= 2; };
         },
         "FMT1|VID1|AUD1", {{'P', "Can't revise these video params[320x480, 800000bps]."}}, {"V.ReviseVideo"}, 0, 0},
        {"no audio encoder after a video instance",
         [](Rig& r) { r.param.audio.dwFourCC = VEXA_FOURCC('A', 'X', 'X', 'X'); }, "FMT1|VID1|AXXX",
         {{'P', "Have not found the [AXXX] Audio Encoder Plugin."}},
         {"V.ReviseVideo", "V.Create", "V.Destroy"}, 0, 0},
        {"video encoder named for audio", [](Rig& r) { r.param.audio.dwFourCC = kVid; }, "FMT1|VID1|VID1",
         {{'P', "The encoder[VID1] is not for AUDIO type."}}, {"V.ReviseVideo", "V.Create", "V.Destroy"}, 0, 0},
        {"audio revise changes the values and refuses",
         [](Rig&) {
             // Here too the log shows the edited values, while the sample rate of 44100 was left
             // alone. The video instance already exists and has to be destroyed.
             g_enc[kA].nReviseResult = 0;
             g_enc[kA].pfnEditAudio = [](AudioParam* p) {
                 p->nChannels = 6;
                 p->nBitrate = -1;
                 p->nBitsPerSample = 24;
             };
         },
         "FMT1|VID1|AUD1", {{'P', "Can't revise these audio params[44100Hz, 6Channels, -1bps, 24bits]."}},
         {"V.ReviseVideo", "V.Create", "A.ReviseAudio", "V.Destroy"}, 0, 0},
        {"format create returns 0", [](Rig&) { g_fmt.hCreate = 0; }, "FMT1|VID1|AUD1",
         {{'P', "Fail to create the file [out\\clip 1.avi]."}},
         {"V.ReviseVideo", "V.Create", "A.ReviseAudio", "A.Create", "F.Create", "V.Destroy", "A.Destroy"}, 0, 0},
        {"format without a create callback", [](Rig& r) { r.format.pfnCreate = nullptr; }, "FMT1|VID1|AUD1",
         {{'P', "Fail to create the file [out\\clip 1.avi]."}},
         {"V.ReviseVideo", "V.Create", "A.ReviseAudio", "A.Create", "V.Destroy", "A.Destroy"}, 0, 0},
        {"format fails with direct video and no audio instance",
         [](Rig& r) {
             // Direct video makes no instance and the audio create returns 0, so nothing is left
             // to destroy. The bNoAudio flag set on the way stays in the caller's record.
             r.videoList[0].bDirect = 1;
             g_enc[kA].hCreate = 0;
             g_fmt.hCreate = 0;
         },
         "FMT1|VID1|AUD1",
         {{'M', "Create audio encoder failure, make audio disabled."},
          {'P', "Fail to create the file [out\\clip 1.avi]."}},
         {"V.ReviseVideo", "A.ReviseAudio", "A.Create", "F.Create"}, 0, 1},
        {"no audio encoder after the video instance was not made",
         [](Rig& r) {
             // The missing video instance alone would not fail the file; the unknown audio code
             // does. The record keeps bNoVideo at 1, and there is no video instance to destroy.
             g_enc[kV].hCreate = 0;
             r.param.audio.dwFourCC = VEXA_FOURCC('A', 'X', 'X', 'X');
         },
         "FMT1|VID1|AXXX",
         {{'M', "Create video encoder failure, make video disabled."},
          {'P', "Have not found the [AXXX] Audio Encoder Plugin."}},
         {"V.ReviseVideo", "V.Create"}, 1, 0},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        c.setup(rig);
        {
            // Lives in a block of its own so that its destructor has run before the final check on
            // the recorded calls.
            PluginMgr mgr;
            EXPECT_EQ(rig.Create(mgr), 0);

            // Splits the row's request at the bars: "FMT1|VXXX|AUD1" gives the three codes. A row
            // must contain no more than two bars, because k indexes this array.
            std::string codes[3];
            for (size_t i = 0, k = 0; i < c.request.size(); ++i) {
                if (c.request[i] == '|') ++k;
                else codes[k].push_back(c.request[i]);
            }
            std::vector<LogRecord> expected = {{'P', RequestLine("out\\clip 1.avi", codes[0], codes[1], codes[2])}};
            // The full log is compared, so an extra line fails the case just as a missing one
            // does.
            expected.insert(expected.end(), c.lines.begin(), c.lines.end());
            EXPECT_EQ(rig.log.Records(), expected);
            EXPECT_EQ(CallNames(), c.calls);
            // The names alone would not show an instance handed to the wrong destroy callback, so
            // the handles are checked too.
            for (const Call& call : g_calls) {
                if (call.fn == "V.Destroy") {
                    EXPECT_EQ(call.args[0], kVideoInstance);
                }
                if (call.fn == "A.Destroy") {
                    EXPECT_EQ(call.args[0], kAudioInstance);
                }
            }
            EXPECT_EQ(rig.param.bNoVideo, c.bNoVideo);
            EXPECT_EQ(rig.param.bNoAudio, c.bNoAudio);

            // Nothing is left open: writes, a close and the destruction call nothing.
            EXPECT_TRUE(PluginMgrProbe::IsEmpty(mgr));
            // Clears the log before writing, so the check after the block covers the writes, the
            // close and the destruction, but not the calls from Create.
            ExpectWritesInert(mgr, true, true);
            mgr.Close(5, 6);
        }
        EXPECT_EQ(CallNames(), std::vector<std::string>{});
    }
}

// ---- Successful creation and the stream states ------------------------------

enum class Stream { Off, Direct, Encoded, NoInstance };

// Translates a stream state into the members it must leave in the manager. The code is the one the
// encoder was looked up by, which need not be the one in the record after a revise.
void ExpectStream(const PluginMgrProbe::Stream& s, Stream want, VexaFourCC code, VexaHandle hInstance) {
    switch (want) {
    // Returns at once, because a stream that is off has no descriptor to compare with the
    // registry.
    case Stream::Off:
        EXPECT_EQ(s.pDesc, nullptr);
        EXPECT_EQ(s.hEncoder, 0u);
        EXPECT_FALSE(s.bOutBuf);
        EXPECT_EQ(s.bDirect, 0);
        return;
    case Stream::Direct:
        EXPECT_EQ(s.hEncoder, 0u);
        EXPECT_FALSE(s.bOutBuf);
        // Any value other than 0 means direct; the number itself is checked by the codec list
        // test.
        EXPECT_NE(s.bDirect, 0);
        break;
    case Stream::Encoded:
        EXPECT_EQ(s.hEncoder, hInstance);
        EXPECT_TRUE(s.bOutBuf);
        EXPECT_EQ(s.bDirect, 0);
        break;
    // Differs from Off in that the descriptor and the output buffer are there; only the handle is
    // missing.
    case Stream::NoInstance:
        EXPECT_EQ(s.hEncoder, 0u);
        EXPECT_TRUE(s.bOutBuf);
        EXPECT_EQ(s.bDirect, 0);
        break;
    }
    // Compares the pointers, so the manager must hold the registry's own entry and not a copy of
    // it.
    EXPECT_EQ(s.pDesc, FindEncoder(code));
}

// One row for a Create that succeeds. The two stream states decide which flags, members and writes
// the test body expects.
struct OpenCase {
    const char* name;
    std::function<void(Rig&)> setup;
    std::string videoText;            // the request line's video code
    std::vector<LogRecord> lines;     // after the request line
    std::vector<std::string> calls;   // during Create
    Stream video, audio;
};

// Every row must return 1: losing one stream or even both does not fail the file. After Create the
// test looks at the log, the calls, the record, the manager's members and finally at real writes.
TEST(PluginMgrCreate, StreamsSwitchedOffOrOpenedAsTheSetupDecides) {
    const OpenCase cases[] = {
        {"both encoded", [](Rig&) {}, "VID1", {},
         {"V.ReviseVideo", "V.Create", "A.ReviseAudio", "A.Create", "F.Create"}, Stream::Encoded, Stream::Encoded},
        {"encoders without revise callbacks",
         [](Rig& r) {
             // A missing revise callback counts as consent, and the parameters go on unchanged.
             for (EncoderDesc& e : r.encoders) {
                 e.pfnReviseAudioParams = nullptr;
                 e.pfnReviseVideoParams = nullptr;
             }
         },
         "VID1", {}, {"V.Create", "A.Create", "F.Create"}, Stream::Encoded, Stream::Encoded},
        {"format without an audio codec list", [](Rig& r) { r.bNullAudioList = true; }, "VID1",
         {{'P', "No audio encoder for file format[FMT1]"}}, {"V.ReviseVideo", "V.Create", "F.Create"},
         Stream::Encoded, Stream::Off},
        {"format without a video codec list", [](Rig& r) { r.bNullVideoList = true; }, "VID1",
         {{'P', "No video encoder for file format[FMT1]"}}, {"A.ReviseAudio", "A.Create", "F.Create"}, Stream::Off,
         Stream::Encoded},
        {"format without either list",
         [](Rig& r) {
             // The two lines come out audio first, although the encoders themselves are set up
             // video first.
             r.bNullAudioList = true;
             r.bNullVideoList = true;
         },
         "VID1", {{'P', "No audio encoder for file format[FMT1]"}, {'P', "No video encoder for file format[FMT1]"}},
         {"F.Create"}, Stream::Off, Stream::Off},
        {"video switched off by the host, no video code",
         [](Rig& r) {
             // With the flag set no video encoder is looked up, so the code of 0 causes no error
             // and only leaves the brackets in the request line empty.
             r.param.bNoVideo = 1;
             r.param.video.dwFourCC = 0;
         },
         "", {}, {"A.ReviseAudio", "A.Create", "F.Create"}, Stream::Off, Stream::Encoded},
        {"audio switched off by the host", [](Rig& r) { r.param.bNoAudio = 1; }, "VID1", {},
         {"V.ReviseVideo", "V.Create", "F.Create"}, Stream::Encoded, Stream::Off},
        {"video instance not made", [](Rig&) { g_enc[kV].hCreate = 0; }, "VID1",
         {{'M', "Create video encoder failure, make video disabled."}},
         {"V.ReviseVideo", "V.Create", "A.ReviseAudio", "A.Create", "F.Create"}, Stream::NoInstance, Stream::Encoded},
        {"audio instance not made", [](Rig&) { g_enc[kA].hCreate = 0; }, "VID1",
         {{'M', "Create audio encoder failure, make audio disabled."}},
         {"V.ReviseVideo", "V.Create", "A.ReviseAudio", "A.Create", "F.Create"}, Stream::Encoded, Stream::NoInstance},
        {"video encoder without a create callback", [](Rig& r) { r.encoders[0].pfnCreate = nullptr; }, "VID1",
         {{'M', "Create video encoder failure, make video disabled."}},
         {"V.ReviseVideo", "A.ReviseAudio", "A.Create", "F.Create"}, Stream::NoInstance, Stream::Encoded},
        {"audio encoder without a create callback", [](Rig& r) { r.encoders[1].pfnCreate = nullptr; }, "VID1",
         {{'M', "Create audio encoder failure, make audio disabled."}},
         {"V.ReviseVideo", "V.Create", "A.ReviseAudio", "F.Create"}, Stream::Encoded, Stream::NoInstance},
        {"both direct",
         [](Rig& r) {
             // Revise is still called for a direct stream; only the encoder's create is left out.
             r.videoList[0].bDirect = 1;
             r.audioList[0].bDirect = 1;
         },
         "VID1", {}, {"V.ReviseVideo", "A.ReviseAudio", "F.Create"}, Stream::Direct, Stream::Direct},
    };
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        c.setup(rig);
        PluginMgr mgr;
        EXPECT_EQ(rig.Create(mgr), 1);

        std::vector<LogRecord> expected = {{'P', RequestLine("out\\clip 1.avi", "FMT1", c.videoText, "AUD1")}};
        expected.insert(expected.end(), c.lines.begin(), c.lines.end());
        EXPECT_EQ(rig.log.Records(), expected);
        EXPECT_EQ(CallNames(), c.calls);

        // The record shows which streams the file has, and the format saw it so.
        const int32_t noVideo = (c.video == Stream::Off || c.video == Stream::NoInstance) ? 1 : 0;
        // Off and NoInstance look the same to the host and the format: the flag is 1. A direct
        // stream counts as present.
        const int32_t noAudio = (c.audio == Stream::Off || c.audio == Stream::NoInstance) ? 1 : 0;
        EXPECT_EQ(rig.param.bNoVideo, noVideo);
        EXPECT_EQ(rig.param.bNoAudio, noAudio);
        // Points into g_calls, so its checks have to come before the write checks below, which
        // clear the log.
        const Call* create = FindCall("F.Create");
        ASSERT_NE(create, nullptr);
        // The format receives the caller's own path and record, not copies, which is why its
        // changes reach the host.
        EXPECT_EQ(create->args[0], Addr(rig.path.c_str()));
        EXPECT_EQ(create->args[1], Addr(&rig.param));
        EXPECT_EQ(create->text, "out\\clip 1.avi");
        EXPECT_EQ(create->rec.bNoVideo, noVideo);
        EXPECT_EQ(create->rec.bNoAudio, noAudio);

        EXPECT_EQ(PluginMgrProbe::Format(mgr), kFormatInstance);
        EXPECT_EQ(PluginMgrProbe::FormatDesc(mgr), FindFileFormat(kFile));
        ExpectStream(PluginMgrProbe::Video(mgr), c.video, kVid, kVideoInstance);
        ExpectStream(PluginMgrProbe::Audio(mgr), c.audio, kAud, kAudioInstance);

        // A stream that is off takes no write; an open one reaches the format.
        ExpectWritesInert(mgr, noVideo != 0, noAudio != 0);
        // Only whether the format was reached matters here; results and arguments belong to the
        // write tests.
        if (!noVideo) {
            g_calls.clear();
            mgr.WriteVideo(g_frame, sizeof g_frame);
            EXPECT_NE(FindCall("F.WriteVideo"), nullptr);
        }
        if (!noAudio) {
            g_calls.clear();
            mgr.WriteAudio(g_pcm, sizeof g_pcm);
            EXPECT_NE(FindCall("F.WriteAudio"), nullptr);
        }
    }
}

// Follows one record through the five callbacks. The copies made on entry show at which point each
// change became visible.
TEST(PluginMgrCreate, ReviseCallbacksSeeTheFilesRecordAndTheirChangesCount) {
    Rig rig;
    g_enc[kV].pfnEditRecord = [](EncParam* p) {
        p->video.nWidth = 320;
        // A reserved word is changed as well, to show that it travels to the format's create along
        // with the ordinary fields.
        p->video.dwReserved3[6] = 0xC0FFEEu;
    };
    g_enc[kA].pfnEditAudio = [](AudioParam* p) { p->nChannels = 1; };
    // Taken before Create, so the comparison below also shows that the manager changed nothing
    // before the video revise.
    const EncParam before = rig.param;
    PluginMgr mgr;
    ASSERT_EQ(rig.Create(mgr), 1);

    // Stops the test on a mismatch, because the indexes used next are valid only for exactly this
    // sequence.
    ASSERT_EQ(CallNames(), (std::vector<std::string>{"V.ReviseVideo", "V.Create", "A.ReviseAudio", "A.Create",
                                                     "F.Create"}));
    const Call& vRevise = g_calls[0];
    const Call& vCreate = g_calls[1];
    const Call& aRevise = g_calls[2];
    const Call& aCreate = g_calls[3];
    const Call& fCreate = g_calls[4];
    // The whole record for video, the audio sub-record (offset 72) for audio.
    EXPECT_EQ(vRevise.args[0], Addr(&rig.param));
    EXPECT_EQ(std::memcmp(&vRevise.rec, &before, sizeof before), 0);
    // Fixes the position of the audio part inside the record, a layout that the manager and its
    // plug-ins have to share.
    EXPECT_EQ(aRevise.args[0], Addr(&rig.param) + 72);
    EXPECT_EQ(std::memcmp(&aRevise.rec.audio, &before.audio, sizeof before.audio), 0);
    // Later callbacks see the revised values; reserved words pass unread.
    EXPECT_EQ(vCreate.args[0], kVid);
    EXPECT_EQ(vCreate.args[1], Addr(&rig.param));
    EXPECT_EQ(vCreate.rec.video.nWidth, 320);
    EXPECT_EQ(vCreate.rec.video.dwReserved1, 0x5A5A5A5Au);
    EXPECT_EQ(aCreate.args[0], kAud);
    EXPECT_EQ(aCreate.args[1], Addr(&rig.param));  // the whole record, for audio too
    EXPECT_EQ(aCreate.rec.audio.nChannels, 1);
    EXPECT_EQ(fCreate.rec.video.nWidth, 320);
    EXPECT_EQ(fCreate.rec.video.dwReserved3[6], 0xC0FFEEu);
    EXPECT_EQ(fCreate.rec.audio.nChannels, 1);
    EXPECT_EQ(rig.param.video.nWidth, 320);
    EXPECT_EQ(rig.param.audio.nChannels, 1);
}

// The encoder is looked up before revise runs and kept. The codec list is read afterwards and sees
// the new code, and so does the encoder's create.
TEST(PluginMgrCreate, ACodeChangedByTheReviseDecidesListAndCreateButNotTheEncoder) {
    const VexaFourCC vNew = VEXA_FOURCC('V', 'N', 'E', 'W');
    const VexaFourCC aNew = VEXA_FOURCC('A', 'N', 'E', 'W');
    Rig rig;
    // Under the old codes video would go direct and audio through an
    // instance; under the new codes it is the other way round.
    rig.videoList = {{kVid, 1}, {vNew, 0}, {0, 0}};
    rig.audioList = {{kAud, 0}, {aNew, 1}, {0, 0}};
    // Encoders for the new codes exist, so a second lookup after revise would show up as a call to
    // B or C.
    rig.encoders.push_back(MakeEncoder(kB, vNew, VEXA_ENCODER_VIDEO));
    rig.encoders.push_back(MakeEncoder(kC, aNew, VEXA_ENCODER_AUDIO));
    g_enc[kV].pfnEditRecord = [](EncParam* p) { p->video.dwFourCC = VEXA_FOURCC('V', 'N', 'E', 'W'); };
    g_enc[kA].pfnEditAudio = [](AudioParam* p) { p->dwFourCC = VEXA_FOURCC('A', 'N', 'E', 'W'); };
    {
        PluginMgr mgr;
        ASSERT_EQ(rig.Create(mgr), 1);
        EXPECT_EQ(rig.log.Records(), (std::vector<LogRecord>{{'P', rig.Request()}}));
        EXPECT_EQ(CallNames(), (std::vector<std::string>{"V.ReviseVideo", "V.Create", "A.ReviseAudio", "F.Create"}));
        // Encoder V, found under its old code, is asked to create an instance for the new one.
        EXPECT_EQ(g_calls[1].args[0], vNew);
        // The descriptor is still the one found under the old code, so that is what the
        // expectation names.
        ExpectStream(PluginMgrProbe::Video(mgr), Stream::Encoded, kVid, kVideoInstance);
        ExpectStream(PluginMgrProbe::Audio(mgr), Stream::Direct, kAud, 0);

        g_calls.clear();
        mgr.WriteVideo(g_frame, sizeof g_frame);
        mgr.WriteAudio(g_pcm, sizeof g_pcm);
        // The manager is destroyed right after this, and the list below has only one closing
        // sequence, so the destructor adds nothing after an explicit close.
        mgr.Close(0, 0);
    }
    // Audio went direct, so its data skips the encoder and closing asks for no audio extra values.
    EXPECT_EQ(CallNames(), (std::vector<std::string>{"V.Encode", "F.WriteVideo", "F.WriteAudio", "V.GetVideoExtra",
                                                     "F.SetVideoExtra", "F.Close", "V.Destroy"}));
}

// ---- Codec lists --------------------------------------------------------------

TEST(IsDirectCodec, FirstEntryWithTheCodeDecidesAsStored) {
    const VexaFourCC a = VEXA_FOURCC('a', 'a', 'a', 'a'), b = VEXA_FOURCC('b', 'b', 'b', 'b');
    // The search takes the first match and ends at code 0. For b it gives 7 and ignores the later
    // 0; for a it gives 0, and the 1 behind the terminator is out of reach.
    const CodecMapEntry list[] = {{a, 0}, {b, 7}, {b, 0}, {0, 1}, {a, 1}};
    // The terminator carries a 1 here, so returning its stored value for code 0 would be noticed.
    const CodecMapEntry onlyEnd[] = {{0, 1}};
    struct Case {
        const CodecMapEntry* list;
        VexaFourCC code;
        int32_t want;
    } cases[] = {
        {nullptr, a, 0}, {list, a, 0}, {list, b, 7}, {list, VEXA_FOURCC('c', 'c', 'c', 'c'), 0},
        {list, 0, 0},    // the terminator names no codec
        {onlyEnd, 0, 0},
    };
    // Prints the code in hexadecimal when a case fails.
    for (const Case& c : cases) EXPECT_EQ(IsDirectCodec(c.list, c.code), c.want) << std::hex << c.code;
}

// Being absent from the list does not rule a codec out: such a stream simply goes through an
// encoder instance.
TEST(PluginMgrCreate, VideoCodecListDecidesOnlyDirectOrInstance) {
    const VexaFourCC other = VEXA_FOURCC('O', 'T', 'H', 'R');
    struct Case {
        const char* name;
        std::vector<CodecMapEntry> list;
        int32_t bDirect;
    } cases[] = {
        {"list with the terminator only", {{0, 0}}, 0},
        {"list that does not name the code", {{other, 1}, {0, 0}}, 0},
        {"code named twice, first as instance", {{kVid, 0}, {kVid, 1}, {0, 0}}, 0},
        {"code named twice, first as direct", {{kVid, 1}, {kVid, 0}, {0, 0}}, 1},
        {"direct value kept as stored", {{other, 0}, {kVid, 3}, {0, 0}}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // Replacing the vector is fine at this point, since Register takes its address only inside
        // Create.
        rig.videoList = c.list;
        PluginMgr mgr;
        ASSERT_EQ(rig.Create(mgr), 1);
        EXPECT_EQ(rig.param.bNoVideo, 0);
        EXPECT_EQ(PluginMgrProbe::Video(mgr).bDirect, c.bDirect);
        ExpectStream(PluginMgrProbe::Video(mgr), c.bDirect ? Stream::Direct : Stream::Encoded, kVid, kVideoInstance);
        // The encoder's create runs exactly when the list gave 0, whatever other value it may
        // hold.
        EXPECT_EQ(FindCall("V.Create") != nullptr, c.bDirect == 0);
    }
}

// ---- Writes ---------------------------------------------------------------------

TEST(PluginMgrWrite, DirectStreamsHandTheCallersDataToTheFormat) {
    Rig rig;
    rig.videoList[0].bDirect = 1;
    rig.audioList[0].bDirect = 1;
    // An unusual result, so it can only have come from the format's callback.
    g_fmt.nWriteVideoResult = 55;
    g_fmt.nWriteAudioResult = 0;  // a failed store is the caller's result too
    {
        PluginMgr mgr;
        ASSERT_EQ(rig.Create(mgr), 1);
        g_calls.clear();
        EXPECT_EQ(mgr.WriteVideo(g_frame, sizeof g_frame), 55);
        // The shifted pointer tells this call from the one before it in the recorded arguments.
        EXPECT_EQ(mgr.WriteVideo(g_frame + 1, 0), 55);  // a video size of 0 is passed on
        EXPECT_EQ(mgr.WriteAudio(g_pcm, 4), 0);
        EXPECT_EQ(mgr.WriteAudio(g_pcm, -8), 0);        // only 0 stops an audio write
        EXPECT_EQ(mgr.WriteAudio(g_pcm, 0), 0);
        // Null data stops a write before the format is reached. Of the seven writes here four
        // arrive: the zero-sized audio write and the two null ones do not.
        EXPECT_EQ(mgr.WriteVideo(nullptr, 10), 0);
        EXPECT_EQ(mgr.WriteAudio(nullptr, 10), 0);
        ASSERT_EQ(CallNames(),
                  (std::vector<std::string>{"F.WriteVideo", "F.WriteVideo", "F.WriteAudio", "F.WriteAudio"}));
        // The last argument is 0 because no encoder was there to supply flags.
        EXPECT_EQ(g_calls[0].args, (std::vector<uintptr_t>{kFormatInstance, Addr(g_frame), sizeof g_frame, 0}));
        EXPECT_EQ(g_calls[1].args, (std::vector<uintptr_t>{kFormatInstance, Addr(g_frame + 1), 0, 0}));
        EXPECT_EQ(g_calls[2].args, (std::vector<uintptr_t>{kFormatInstance, Addr(g_pcm), 4, 0}));
        // The negative size arrives sign-extended, unchanged by the manager.
        EXPECT_EQ(g_calls[3].args, (std::vector<uintptr_t>{kFormatInstance, Addr(g_pcm), I(-8), 0}));
        g_calls.clear();
        mgr.Close(5, 6);
    }
    // No encoder instance: no extra values, no destroy.
    ASSERT_EQ(CallNames(), std::vector<std::string>{"F.Close"});
    EXPECT_EQ(g_calls[0].args, (std::vector<uintptr_t>{kFormatInstance, 5, 6}));
}

// A count of 0 is still passed to the format, and one that fills the audio buffer exactly is
// accepted. The format's result comes back as it is, even when negative.
TEST(PluginMgrWrite, EncodedStreamsPassTheEncodersCountAndFlagsUnread) {
    struct Case {
        int32_t nEncoded;
        uint32_t nFlags;
        int32_t nFormatResult;
    } cases[] = {{1234, 0x80000001u, 1}, {0, 0, 9}, {VEXA_AUDIO_OUTBUF_SIZE, 2, -3}};
    // One manager serves all rows, since the check that the buffer is reused needs several writes
    // to the same file.
    Rig rig;
    PluginMgr mgr;
    ASSERT_EQ(rig.Create(mgr), 1);
    uintptr_t videoBuf = 0, audioBuf = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nEncoded);
        g_enc[kV].nEncodeResult = g_enc[kA].nEncodeResult = c.nEncoded;
        g_enc[kV].nFlagsOut = c.nFlags;
        // Audio flags and results are one higher than the video ones, so mixing up the streams
        // would show. In the first row the video flags are 0x80000001 and the audio flags
        // 0x80000002.
        g_enc[kA].nFlagsOut = c.nFlags + 1;
        g_fmt.nWriteVideoResult = c.nFormatResult;
        g_fmt.nWriteAudioResult = c.nFormatResult + 1;

        g_calls.clear();
        EXPECT_EQ(mgr.WriteVideo(g_frame, sizeof g_frame), c.nFormatResult);
        ASSERT_EQ(CallNames(), (std::vector<std::string>{"V.Encode", "F.WriteVideo"}));
        const std::vector<uintptr_t>& enc = g_calls[0].args;
        EXPECT_EQ(enc[0], kVideoInstance);
        EXPECT_EQ(enc[1], Addr(g_frame));
        EXPECT_EQ(enc[2], sizeof g_frame);
        // Written as a number on purpose here: comparing with the constant would not notice a
        // changed buffer size.
        EXPECT_EQ(enc[4], I(1048576));
        EXPECT_NE(enc[5], 0u);    // video flags pointer, pointing to 0
        EXPECT_EQ(enc[7], 0u);
        EXPECT_EQ(enc[6], 0u);    // no audio flags pointer
        // The first row remembers the address and later rows must match it.
        if (videoBuf == 0) videoBuf = enc[3];
        EXPECT_EQ(enc[3], videoBuf);  // one buffer, reused for every write
        // The format gets the manager's buffer, the encoder's count and the encoder's flags, not
        // the size the caller passed.
        EXPECT_EQ(g_calls[1].args, (std::vector<uintptr_t>{kFormatInstance, videoBuf, I(c.nEncoded), c.nFlags}));

        g_calls.clear();
        EXPECT_EQ(mgr.WriteAudio(g_pcm, 6), c.nFormatResult + 1);
        ASSERT_EQ(CallNames(), (std::vector<std::string>{"A.Encode", "F.WriteAudio"}));
        const std::vector<uintptr_t>& aenc = g_calls[0].args;
        EXPECT_EQ(aenc[0], kAudioInstance);
        EXPECT_EQ(aenc[1], Addr(g_pcm));
        EXPECT_EQ(aenc[2], 6u);
        EXPECT_EQ(aenc[4], I(262144));
        EXPECT_EQ(aenc[5], 0u);   // no video flags pointer
        EXPECT_NE(aenc[6], 0u);   // audio flags pointer, pointing to 0
        EXPECT_EQ(aenc[8], 0u);
        if (audioBuf == 0) audioBuf = aenc[3];
        EXPECT_EQ(aenc[3], audioBuf);
        // The streams have separate buffers, so encoding one does not overwrite the output of the
        // other.
        EXPECT_NE(audioBuf, videoBuf);
        EXPECT_EQ(g_calls[1].args,
                  (std::vector<uintptr_t>{kFormatInstance, audioBuf, I(c.nEncoded), c.nFlags + 1}));
    }
    // Sizes: 0 stops an audio write but reaches the video encoder.
    g_calls.clear();
    // The zero-sized audio write ends before the encoder, which is why nothing was recorded.
    EXPECT_EQ(mgr.WriteAudio(g_pcm, 0), 0);
    EXPECT_TRUE(g_calls.empty());
    mgr.WriteVideo(g_frame, 0);
    ASSERT_EQ(CallNames(), (std::vector<std::string>{"V.Encode", "F.WriteVideo"}));
    EXPECT_EQ(g_calls[0].args[2], 0u);
    g_calls.clear();
    EXPECT_EQ(mgr.WriteVideo(nullptr, 100), 0);
    EXPECT_EQ(mgr.WriteAudio(nullptr, 100), 0);
    EXPECT_TRUE(g_calls.empty());
}

// A missing callback is not an error when the file is opened; it shows only as a result of 0 from
// the writes.
TEST(PluginMgrWrite, MissingEncodeOrWriteCallbackGivesZero) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> setup;
        std::vector<std::string> videoCalls, audioCalls;
    } cases[] = {
        {"encoders without encode",
         [](Rig& r) {
             for (EncoderDesc& e : r.encoders) e.pfnEncode = nullptr;
         },
         {}, {}},
        {"format without write callbacks",
         [](Rig& r) {
             // The encoder still runs, since the missing format callback matters only once there
             // is output to store.
             r.format.pfnWriteAudio = nullptr;
             r.format.pfnWriteVideo = nullptr;
         },
         {"V.Encode"}, {"A.Encode"}},
        {"direct streams, format without write callbacks",
         [](Rig& r) {
             r.videoList[0].bDirect = r.audioList[0].bDirect = 1;
             r.format.pfnWriteAudio = nullptr;
             r.format.pfnWriteVideo = nullptr;
         },
         {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        c.setup(rig);
        // A write that got through to the format would return 1, so the expected 0 must come from
        // the manager.
        g_fmt.nWriteVideoResult = g_fmt.nWriteAudioResult = 1;
        PluginMgr mgr;
        ASSERT_EQ(rig.Create(mgr), 1);
        g_calls.clear();
        EXPECT_EQ(mgr.WriteVideo(g_frame, sizeof g_frame), 0);
        EXPECT_EQ(CallNames(), c.videoCalls);
        g_calls.clear();
        EXPECT_EQ(mgr.WriteAudio(g_pcm, sizeof g_pcm), 0);
        EXPECT_EQ(CallNames(), c.audioCalls);
    }
}

// ---- Close ------------------------------------------------------------------------

// ---- What an encoder returns, and streams switched off late ---------------

// A count outside 0 ... capacity would hand the format bytes outside the
// output buffer: the write fails without calling the format, and the file
// logs it once per stream, however often it happens.
TEST(PluginMgrWrite, EncoderCountsOutsideTheBufferFailWithoutTheFormat) {
    // The value just above the audio capacity, 262145, still fits the 1048576-byte video buffer
    // and is skipped there. Video thus runs five of the six values and audio runs all six.
    const int32_t kBad[] = {-1, -5, INT32_MIN, VEXA_AUDIO_OUTBUF_SIZE + 1, 2 * VEXA_VIDEO_OUTBUF_SIZE, INT32_MAX};
    struct Stream {
        const char* name;
        int id;
        int32_t nCapacity;
        const char* encode;
        const char* write;
        // A printf format with one %d, which takes the bad count.
        const char* line;
    } streams[] = {
        {"video", kV, VEXA_VIDEO_OUTBUF_SIZE, "V.Encode", "F.WriteVideo",
         "PluginMgr::WriteVideo encoder[VID1] returned %d bytes for a 1048576-byte buffer."},
        {"audio", kA, VEXA_AUDIO_OUTBUF_SIZE, "A.Encode", "F.WriteAudio",
         "PluginMgr::WriteAudio encoder[AUD1] returned %d bytes for a 262144-byte buffer."},
    };
    for (const Stream& st : streams) {
        for (int32_t nBad : kBad) {
            if (nBad >= 0 && nBad <= st.nCapacity) continue;  // fits this stream's buffer
            SCOPED_TRACE(testing::Message() << st.name << " " << nBad);
            Rig rig;
            PluginMgr mgr;
            ASSERT_EQ(rig.Create(mgr), 1);
            // Lets the steps below run unchanged for either stream.
            auto write = [&]() {
                return st.id == kV ? mgr.WriteVideo(g_frame, sizeof g_frame) : mgr.WriteAudio(g_pcm, sizeof g_pcm);
            };
            g_enc[st.id].nEncodeResult = nBad;
            g_calls.clear();
            // Drops the request line that Create logged, so what remains comes from the writes.
            rig.log.Clear();
            // Three failures in a row: each one calls the encoder again, but only the first one
            // logs.
            for (int i = 0; i < 3; ++i) EXPECT_EQ(write(), 0);
            EXPECT_EQ(CallNames(), (std::vector<std::string>{st.encode, st.encode, st.encode}));
            char line[160];
            std::snprintf(line, sizeof line, st.line, nBad);
            EXPECT_EQ(rig.log.Records(), (std::vector<LogRecord>{{'P', line}})) << "one line per file and stream";

            // The file stays open: a count that fits goes on as usual.
            g_calls.clear();
            // Exactly the capacity is a valid count, so the upper limit is inclusive.
            g_enc[st.id].nEncodeResult = st.nCapacity;
            EXPECT_EQ(write(), 1);
            EXPECT_EQ(CallNames(), (std::vector<std::string>{st.encode, st.write}));
            EXPECT_EQ(g_calls[1].args[2], I(st.nCapacity));

            // The other stream has its own line; a file opened afresh logs again.
            g_calls.clear();
            g_enc[kV].nEncodeResult = g_enc[kA].nEncodeResult = -7;
            EXPECT_EQ(mgr.WriteVideo(g_frame, sizeof g_frame), 0);
            EXPECT_EQ(mgr.WriteAudio(g_pcm, sizeof g_pcm), 0);
            // The log was not cleared since the first failures. It holds the earlier line of the
            // stream under test and one new line from the other stream.
            EXPECT_EQ(rig.log.Records().size(), 2u);
            mgr.Close(0, 0);
            // The same manager opens a second file after Close. Its first bad count logs again, so
            // the limit applies per file and not per manager.
            ASSERT_EQ(rig.Create(mgr), 1);
            // Removes the second file's request line before the single expected one.
            rig.log.Clear();
            EXPECT_EQ(write(), 0);
            EXPECT_EQ(rig.log.Records().size(), 1u);
        }
    }
}

// The format's create sees bNoVideo and bNoAudio as they stay for the file:
// a stream that an encoder's create or the format's own create switched off
// after it was set up gets no writes, direct or encoded.
TEST(PluginMgrWrite, StreamsSwitchedOffByTheTimeTheFormatCreatedGetNoWrites) {
    // Covers both moments at which a flag can change late. The audio encoder's create runs once
    // video is already set up, and the format's create comes after both.
    struct Case {
        const char* name;
        bool bVideoDirect, bAudioDirect;
        bool bAudioEncoderSetsNoVideo;  // else the format's create sets the flag
        bool bVideoOff;                 // which flag is set
    } cases[] = {
        {"audio encoder switches encoded video off", false, false, true, true},
        {"audio encoder switches direct video off", true, false, true, true},
        {"format switches encoded video off", false, false, false, true},
        {"format switches direct video off", true, true, false, true},
        {"format switches encoded audio off", false, false, false, false},
        {"format switches direct audio off", false, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.videoList[0].bDirect = c.bVideoDirect ? 1 : 0;
        rig.audioList[0].bDirect = c.bAudioDirect ? 1 : 0;
        // Picks the flag to set; the chosen function is then hung into either the encoder's or the
        // format's create.
        void (*off)(EncParam*) = c.bVideoOff ? [](EncParam* p) { p->bNoVideo = 1; } : [](EncParam* p) { p->bNoAudio = 1; };
        if (c.bAudioEncoderSetsNoVideo) g_enc[kA].pfnEditOnCreate = off;
        else g_fmt.pfnEditOnCreate = off;
        PluginMgr mgr;
        ASSERT_EQ(rig.Create(mgr), 1);
        // Checks only the stream that was switched off; the other one must still work, as the next
        // step shows.
        ExpectWritesInert(mgr, c.bVideoOff, !c.bVideoOff);
        // The other stream is untouched.
        g_calls.clear();
        if (c.bVideoOff) {
            EXPECT_EQ(mgr.WriteAudio(g_pcm, sizeof g_pcm), 1);
        } else {
            EXPECT_EQ(mgr.WriteVideo(g_frame, sizeof g_frame), 1);
        }
        EXPECT_FALSE(g_calls.empty());
        // An instance made for the switched-off stream is still destroyed.
        g_calls.clear();
        mgr.Close(0, 0);
        // A direct stream had no instance, so no destroy is expected for it. In the case where the
        // format switches direct video off, V.Destroy must be absent.
        const bool bInstance = c.bVideoOff ? !c.bVideoDirect : !c.bAudioDirect;
        const char* destroy = c.bVideoOff ? "V.Destroy" : "A.Destroy";
        EXPECT_EQ(FindCall(destroy) != nullptr, bInstance);
    }
}

// The extra values have to reach the format before its close, and the encoders must still exist
// when asked for them. Hence instances are destroyed last.
TEST(PluginMgrClose, HandsOverTheExtraValuesThenClosesThenDestroysVideoFirst) {
    Rig rig;
    // Six different values, so a swapped position or stream would be visible in what the format
    // receives.
    g_enc[kA].extra[0] = 11;
    g_enc[kA].extra[1] = 12;
    g_enc[kV].extra[0] = 21;
    g_enc[kV].extra[1] = 22;
    g_enc[kV].extra[2] = 23;
    g_enc[kV].extra[3] = 24;
    {
        PluginMgr mgr;
        ASSERT_EQ(rig.Create(mgr), 1);
        g_calls.clear();
        rig.log.Clear();
        mgr.Close(5, 6);
        ASSERT_EQ(CallNames(), (std::vector<std::string>{"A.GetAudioExtra", "F.SetAudioExtra", "V.GetVideoExtra",
                                                         "F.SetVideoExtra", "F.Close", "V.Destroy", "A.Destroy"}));
        // The encoders find zeros behind the pointers; the format gets the
        // values in the order the encoder filled them.
        EXPECT_EQ(g_calls[0].args, (std::vector<uintptr_t>{kAudioInstance, 0, 0}));
        // The two values the audio encoder stored, now preceded by the format's handle instead of
        // the encoder's.
        EXPECT_EQ(g_calls[1].args, (std::vector<uintptr_t>{kFormatInstance, 11, 12}));
        EXPECT_EQ(g_calls[2].args, (std::vector<uintptr_t>{kVideoInstance, 0, 0, 0, 0}));
        EXPECT_EQ(g_calls[3].args, (std::vector<uintptr_t>{kFormatInstance, 21, 22, 23, 24}));
        EXPECT_EQ(g_calls[4].args, (std::vector<uintptr_t>{kFormatInstance, 5, 6}));
        EXPECT_EQ(g_calls[5].args, (std::vector<uintptr_t>{kVideoInstance}));
        EXPECT_EQ(g_calls[6].args, (std::vector<uintptr_t>{kAudioInstance}));
        // Close also has to drop the descriptors, buffers and direct values, not just the handles.
        EXPECT_TRUE(PluginMgrProbe::IsEmpty(mgr));
        EXPECT_TRUE(rig.log.Records().empty());

        // Nothing is left: a second close, writes and the destruction call nothing.
        g_calls.clear();
        mgr.Close(7, 8);
        ExpectWritesInert(mgr, true, true);
    }
    EXPECT_TRUE(g_calls.empty());
}

// The destructor runs the same sequence as an explicit close, with 0 for both parameters.
TEST(PluginMgrClose, DestructionClosesAnOpenFileWithZeros) {
    Rig rig;
    {
        PluginMgr mgr;
        ASSERT_EQ(rig.Create(mgr), 1);
        g_calls.clear();
    }
    ASSERT_EQ(CallNames(), (std::vector<std::string>{"A.GetAudioExtra", "F.SetAudioExtra", "V.GetVideoExtra",
                                                     "F.SetVideoExtra", "F.Close", "V.Destroy", "A.Destroy"}));
    // Index 4 is the format's close in the sequence just checked.
    EXPECT_EQ(g_calls[4].args, (std::vector<uintptr_t>{kFormatInstance, 0, 0}));
}

// A missing callback drops its own call and leaves the order of the others alone. The pairs are
// not symmetrical: the encoder is asked even if the format cannot take the values, but without the
// encoder's callback the format's setter is not called either.
TEST(PluginMgrClose, MissingSlotsAreLeftOut) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> setup;
        std::vector<std::string> calls;
    } cases[] = {
        {"format without audio extra", [](Rig& r) { r.format.pfnSetAudioExtra = nullptr; },
         {"A.GetAudioExtra", "V.GetVideoExtra", "F.SetVideoExtra", "F.Close", "V.Destroy", "A.Destroy"}},
        {"format without video extra", [](Rig& r) { r.format.pfnSetVideoExtra = nullptr; },
         {"A.GetAudioExtra", "F.SetAudioExtra", "V.GetVideoExtra", "F.Close", "V.Destroy", "A.Destroy"}},
        {"encoders without extra callbacks",
         [](Rig& r) {
             // With nothing to fetch, the format gets no setter call rather than one with zeros.
             for (EncoderDesc& e : r.encoders) {
                 e.pfnGetAudioExtra = nullptr;
                 e.pfnGetVideoExtra = nullptr;
             }
         },
         {"F.Close", "V.Destroy", "A.Destroy"}},
        {"format without close", [](Rig& r) { r.format.pfnClose = nullptr; },
         {"A.GetAudioExtra", "F.SetAudioExtra", "V.GetVideoExtra", "F.SetVideoExtra", "V.Destroy", "A.Destroy"}},
        {"video encoder without destroy", [](Rig& r) { r.encoders[0].pfnDestroy = nullptr; },
         {"A.GetAudioExtra", "F.SetAudioExtra", "V.GetVideoExtra", "F.SetVideoExtra", "F.Close", "A.Destroy"}},
        {"no audio instance", [](Rig&) { g_enc[kA].hCreate = 0; },
         {"V.GetVideoExtra", "F.SetVideoExtra", "F.Close", "V.Destroy"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        c.setup(rig);
        PluginMgr mgr;
        ASSERT_EQ(rig.Create(mgr), 1);
        g_calls.clear();
        mgr.Close(1, 2);
        EXPECT_EQ(CallNames(), c.calls);
        // The members are cleared even when a close or destroy callback is missing.
        EXPECT_TRUE(PluginMgrProbe::IsEmpty(mgr));
    }
}

// The undo after a failed Create tolerates an empty destroy slot and goes on to the audio
// instance.
TEST(PluginMgrClose, FailedCreateUndoSkipsAMissingDestroy) {
    Rig rig;
    rig.encoders[0].pfnDestroy = nullptr;
    g_fmt.hCreate = 0;
    PluginMgr mgr;
    EXPECT_EQ(rig.Create(mgr), 0);
    EXPECT_EQ(CallNames(), (std::vector<std::string>{"V.ReviseVideo", "V.Create", "A.ReviseAudio", "A.Create",
                                                     "F.Create", "A.Destroy"}));
}

// A manager that has not opened a file already meets the empty state, so closing and writing need
// no check by the caller.
TEST(PluginMgrClose, EmptyManagerCallsNothing) {
    Rig rig;
    rig.Register();
    PluginMgr mgr;
    EXPECT_TRUE(PluginMgrProbe::IsEmpty(mgr));
    mgr.Close(5, 6);
    ExpectWritesInert(mgr, true, true);
    EXPECT_TRUE(rig.log.Records().empty());
}

}  // namespace

// ---- Settings ----------------------------------------------------------------

namespace {

// Target 1 is the video encoder, 2 the audio encoder and 3 the file format; entry 0 is unused.
// ResetFakes does not restore this array, so a test that changes it has to do so.
int32_t g_prepareResult[4] = {1, 1, 1, 1};  // by target

// One entry point serves two purposes, told apart by the text: a null text clears earlier
// settings. The two get different names in the log so that their order can be checked.
int32_t VEXA_CALL FakePrepare(int32_t nTarget, VexaFourCC dwFourCC, const char* pszSettings) {
    Call& c = Record(pszSettings ? "S.Prepare" : "S.Clear", {I(nTarget), dwFourCC});
    c.text = pszSettings ? pszSettings : "";
    // Only a call with a text can be refused; a clear returns 1. The range check keeps an
    // unexpected target from indexing outside the array.
    return pszSettings && nTarget >= 1 && nTarget <= 3 ? g_prepareResult[nTarget] : 1;
}

// Registers the rig's descriptors with the settings entry point.
void RegisterWithPrepare(Rig& rig) {
    // Sets the lists without looking at the rig's null-list flags, unlike Rig::Register.
    rig.format.pVideoCodecs = rig.videoList.data();
    rig.format.pAudioCodecs = rig.audioList.data();
    std::vector<EncoderDesc> encs = rig.encoders;
    encs.push_back(EncoderDesc{});
    // The third argument hands the registry the settings callback, which plain registration leaves
    // out.
    RegisterEncoders(encs.data(), VEXA_TEXT("kxfake.dll"), &FakePrepare);
    FileFormatDesc formats[2] = {rig.format, FileFormatDesc{}};
    RegisterFileFormats(formats, VEXA_TEXT("kxfake.dll"), &FakePrepare);
    rig.log.Clear();
    g_calls.clear();
}

}  // namespace

// Each target's lines reach its plug-in right before its revise and create
// calls, with the first segment taken off, and a null text right after its
// create; a refusal, or a failure after the text was handed, still clears.
TEST(PluginMgrSettings, EachTargetGetsItsLinesBeforeItsCallsAndAClearAfter) {
    // In the first row the carriage return and the blank line disappear, and the two video lines
    // are joined by a single line feed. Only the part up to the first dot is taken off, so
    // "video.x264=a=b:c=d" arrives as "x264=a=b:c=d", with its later signs intact.
    const struct {
        const char* name;
        const char* settings;
        int32_t refuse;     // the target whose prepare answers 0 (0: none)
        bool bReviseFails;  // the video revise refuses
        bool bVideoDirect;
        int32_t result;
        std::vector<std::string> calls;
        std::vector<std::string> texts;  // of the S.Prepare calls, in order
    } cases[] = {
        {"all three", "video.crf=18\r\n\nvideo.x264=a=b:c=d\naudio.quality=2\nformat.title=t=1; x", 0, false, false, 1,
         {"S.Prepare", "V.ReviseVideo", "V.Create", "S.Clear", "S.Prepare", "A.ReviseAudio", "A.Create", "S.Clear",
          "S.Prepare", "F.Create", "S.Clear"},
         {"crf=18\nx264=a=b:c=d", "quality=2", "title=t=1; x"}},
        {"audio only", "audio.bitrate=96k", 0, false, false, 1,
         {"V.ReviseVideo", "V.Create", "S.Prepare", "A.ReviseAudio", "A.Create", "S.Clear", "F.Create"},
         {"bitrate=96k"}},
        {"video refused", "video.crf=99\nformat.title=x", 1, false, false, 0, {"S.Prepare", "S.Clear"}, {"crf=99"}},
        {"format refused", "format.title=x", 3, false, false, 0,
         {"V.ReviseVideo", "V.Create", "A.ReviseAudio", "A.Create", "S.Prepare", "S.Clear", "V.Destroy",
          "A.Destroy"},
         {"title=x"}},
        {"revise fails", "video.crf=18", 0, true, false, 0, {"S.Prepare", "V.ReviseVideo", "S.Clear"}, {"crf=18"}},
        {"direct video", "video.crf=18", 0, false, true, 1,
         {"S.Prepare", "V.ReviseVideo", "S.Clear", "A.ReviseAudio", "A.Create", "F.Create"}, {"crf=18"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        PluginMgr mgr;
        // Set for every case, so a refusal from the previous row does not carry over.
        g_prepareResult[1] = c.refuse == 1 ? 0 : 1;
        g_prepareResult[2] = c.refuse == 2 ? 0 : 1;
        g_prepareResult[3] = c.refuse == 3 ? 0 : 1;
        // Has to come after the Rig was built, since its constructor resets the fakes to
        // accepting.
        if (c.bReviseFails) g_enc[kV].nReviseResult = 0;
        if (c.bVideoDirect) rig.videoList = {{kVid, 1}, {0, 0}};
        RegisterWithPrepare(rig);
        // Calls the manager directly, because Rig::Create passes no settings and would register
        // without the callback.
        EXPECT_EQ(mgr.Create(rig.path.c_str(), &rig.param, c.settings), c.result);
        EXPECT_EQ(CallNames(), c.calls);
        std::vector<std::string> texts;
        for (const Call& call : g_calls) {
            if (call.fn != "S.Prepare" && call.fn != "S.Clear") continue;
            // Each target with the code of its own plug-in.
            const VexaFourCC want[] = {0, kVid, kAud, kFile};
            // The recorded target indexes the table: target 2, for instance, must come with the
            // audio code. This applies to clears as well.
            EXPECT_EQ(call.args[1], want[call.args[0]]) << call.fn;
            // Clears are left out here because they carry no text.
            if (call.fn == "S.Prepare") texts.push_back(call.text);
        }
        EXPECT_EQ(texts, c.texts);
        if (c.refuse != 0) {
            const char* const who[] = {"", "video encoder[VID1]", "audio encoder[AUD1]", "file format[FMT1]"};
            const std::vector<LogRecord> lines = rig.log.Records();
            // The request line and the refusal, nothing more; the assertion also protects the
            // index used below.
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[1].text, std::string("PluginMgr::Create the ") + who[c.refuse] + " refused its settings.");
        }
    }
    // Leaves the shared array accepting again for the tests that follow.
    g_prepareResult[1] = g_prepareResult[2] = g_prepareResult[3] = 1;
}

// Without settings, or with only blank lines, the entry point is never called.
TEST(PluginMgrSettings, NoSettingsNoCalls) {
    // A null text, an empty one, and lines made of only line ends, spaces or tabs must all behave
    // alike.
    for (const char* text : {static_cast<const char*>(nullptr), "", "\n", "\r\n \t\n"}) {
        Rig rig;
        PluginMgr mgr;
        RegisterWithPrepare(rig);
        EXPECT_EQ(mgr.Create(rig.path.c_str(), &rig.param, text), 1);
        EXPECT_EQ(CallNames(), (std::vector<std::string>{"V.ReviseVideo", "V.Create", "A.ReviseAudio", "A.Create",
                                                         "F.Create"}));
    }
}

// An encoder that makes no instance switches its stream off, except for a
// file that gave it settings: that file is refused, not made without the
// stream.
TEST(PluginMgrSettings, NoInstanceForAStreamWithSettingsRefusesTheFile) {
    // The two rounds differ only in whether settings are given, so the different outcome is due to
    // them alone.
    for (const char* settings : {"video.crf=18", static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(settings ? settings : "null");
        Rig rig;
        PluginMgr mgr;
        g_enc[kV].hCreate = 0;
        RegisterWithPrepare(rig);
        const int32_t r = mgr.Create(rig.path.c_str(), &rig.param, settings);
        const std::vector<LogRecord> lines = rig.log.Records();
        // Either way the log has the request line and one more, but the second is of kind P when
        // the file is refused and of kind M when it goes on without video.
        ASSERT_EQ(lines.size(), 2u);
        if (settings) {
            EXPECT_EQ(r, 0);
            // The clear follows the create call even though no instance came of it, and the audio
            // encoder and the format are not reached.
            EXPECT_EQ(CallNames(), (std::vector<std::string>{"S.Prepare", "V.ReviseVideo", "V.Create", "S.Clear"}));
            EXPECT_EQ(lines[1], (LogRecord{'P', "PluginMgr::Create the video encoder[VID1] made no instance with its "
                                                "settings."}));
        } else {
            EXPECT_EQ(r, 1);
            EXPECT_EQ(lines[1], (LogRecord{'M', "Create video encoder failure, make video disabled."}));
            // Without settings the file is still made, and the record tells the host that it has
            // no video.
            EXPECT_EQ(rig.param.bNoVideo, 1);
        }
    }
}
