// The log stand-in: what a host developer and the tests read back is exactly
// what was logged, through both operations.
#include <gtest/gtest.h>

#include "EncMgr/plugins/FourCC.h"
#include "LogCapture.h"
#include "Vexa_Log.h"

using vexa_test::LogCapture;
using vexa_test::U8;
using vexa_test::W;

// Follows text into the log and out of FourCCText. The two log tests open a LogCapture before
// logging and compare what it collected with literal strings, the first also checking order and
// operation letter. The last test uses no log and reads each converted code unit by unit up to its
// terminator.
TEST(Log, RecordsKeepTheOperationAndEveryCharacter) {
    LogCapture log;
    LogMessage(VEXA_TEXT("QZInitPlugins"));
    LogPrintf(VEXA_TEXT("PluginMgr::Create File[%ls]\r\n\t\tFile FourCC[%ls] Video FourCC[%s]."),
              VEXA_TEXT("C:\\out\\a b.avi"), VEXA_TEXT("AVI "), VEXA_TEXT(""));
    // The lowest int32_t is written as a subtraction because 2147483648 does not fit a 32-bit int
    // before the minus applies.
    LogPrintf(VEXA_TEXT("Can't revise these audio params[%dHz, %dChannels, %dbps, %dbits]."), 44100, -2,
              int32_t(-2147483647 - 1), 16);
    LogPrintf(VEXA_TEXT("End of InitPlugins()"));
    // The sign counts towards the width, so -5 under %03d gives -05, while %-3d pads 7 on the
    // right.
    LogPrintf(VEXA_TEXT("100%% [%5d|%-3d|%03d|%x|%c]"), 42, 7, -5, 255u, 'Z');
    LogMessage(VEXA_TEXT("MediaFile::Create \"16 != pAudInfo->bitspersample\"\r\n"));
    std::vector<vexa::LogRecord> expected = {
        {'M', "QZInitPlugins"},
        {'P', "PluginMgr::Create File[C:\\out\\a b.avi]\r\n\t\tFile FourCC[AVI ] Video FourCC[]."},
        {'P', "Can't revise these audio params[44100Hz, -2Channels, -2147483648bps, 16bits]."},
        {'P', "End of InitPlugins()"},
        {'P', "100% [   42|7  |-05|ff|Z]"},
        {'M', "MediaFile::Create \"16 != pAudInfo->bitspersample\"\r\n"},
    };
    EXPECT_EQ(log.Records(), expected);
}

TEST(Log, NonAsciiTextIsStoredAsUtf8) {
    LogCapture log;
    auto text = W("Z\xC3\xA9\xE2\x82\xAC");  // Z, e-acute, euro sign
    // A unit this high takes three UTF-8 bytes: 0xFF80 becomes EF BE 80. FourCCText yields the
    // same unit for the byte 0x80.
    text.push_back(static_cast<VexaChar>(0xFF80));
    LogPrintf(VEXA_TEXT("[%s]"), text.c_str());
    ASSERT_EQ(log.Texts().size(), 1u);
    EXPECT_EQ(log.Texts()[0], "[Z\xC3\xA9\xE2\x82\xAC\xEF\xBE\x80]");
}

TEST(FourCCText, PrintsBytesLowestFirstAsSignedCharacters) {
    struct Case {
        VexaFourCC code;
        std::vector<uint16_t> text;
    } cases[] = {
        {VEXA_FOURCC('Y', 'V', '1', '2'), {'Y', 'V', '1', '2'}},
        {0, {}},
        {VEXA_FOURCC('A', 'V', 'I', ' '), {'A', 'V', 'I', ' '}},
        {VEXA_FOURCC('a', 0, 'c', 'd'), {'a'}},  // a zero byte ends the text
        {VEXA_FOURCC(0x80, 0xFF, 'x', 0x7F), {0xFF80, 0xFFFF, 'x', 0x7F}},
    };
    // Sign extension turns the byte 0x80 into 0xFF80 and 0xFF into 0xFFFF, while 0x7F stays as it
    // is.
    for (const Case& c : cases) {
        FourCCText t(c.code);
        std::vector<uint16_t> got;
        for (const VexaChar* p = t.c_str(); *p; ++p) got.push_back(static_cast<uint16_t>(*p));
        EXPECT_EQ(got, c.text) << std::hex << c.code;
        // Four characters fill slots 0 to 3, so slot 4 must hold the zero that ends the loop
        // above.
        EXPECT_EQ(t.sz[4], 0);
    }
    (void)U8;
}
