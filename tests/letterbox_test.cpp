// Letterbox geometry: fitted rectangles for the display aspects.
#include <gtest/gtest.h>

#include "EncMgr/convert/Letterbox.h"

namespace {

struct LetterboxCase {
    int32_t nPicWidth, nPicHeight, nMode;
    LetterboxRect in;
    LetterboxRect want;
};

const LetterboxCase kCases[] = {
    // 16:9 into 4:3: bars above and below.
    {720, 480, 2, {0, 0, 640, 480}, {0, 60, 640, 420}},
    // 720 x 480 at 4:3 is 720 x 540, the rectangle's proportions: unchanged.
    {720, 480, 3, {0, 0, 640, 480}, {0, 0, 640, 480}},
    // Own proportions 3:2: height 426.
    {720, 480, 1, {0, 0, 640, 480}, {0, 27, 640, 453}},
    // Odd leftover (171 rows): the picture keeps the extra row.
    {720, 576, 2, {0, 0, 720, 576}, {0, 85, 720, 491}},
    // 4:3 into 16:9: bars left and right.
    {640, 480, 3, {0, 0, 1280, 720}, {160, 0, 1120, 720}},
    {640, 480, 3, {0, 0, 643, 480}, {1, 0, 642, 480}},
    // Wider than 16:9 is shown at 16:9.
    {1920, 800, 2, {0, 0, 1280, 720}, {0, 0, 1280, 720}},
    // 16 * 1 / 9 truncates to 1: the picture stays square.
    {1, 1, 2, {0, 0, 640, 480}, {80, 0, 560, 480}},
    // An offset rectangle keeps its position.
    {640, 480, 3, {10, 20, 1290, 740}, {170, 20, 1130, 740}},
    // Zeros leave the rectangle alone.
    {0, 480, 2, {0, 0, 640, 480}, {0, 0, 640, 480}},
    {720, 0, 2, {0, 0, 640, 480}, {0, 0, 640, 480}},
    {720, 480, 0, {0, 0, 640, 480}, {0, 0, 640, 480}},
    {0, 0, 1, {3, 4, 5, 6}, {3, 4, 5, 6}},
};

TEST(Letterbox, FitsEveryCase) {
    for (const LetterboxCase& c : kCases) {
        LetterboxRect r = c.in;
        CalcLetterboxRect(&r, c.nPicWidth, c.nPicHeight, c.nMode);
        EXPECT_EQ(c.want.left, r.left) << c.nPicWidth << "x" << c.nPicHeight << " mode " << c.nMode;
        EXPECT_EQ(c.want.top, r.top) << c.nPicWidth << "x" << c.nPicHeight << " mode " << c.nMode;
        EXPECT_EQ(c.want.right, r.right) << c.nPicWidth << "x" << c.nPicHeight << " mode " << c.nMode;
        EXPECT_EQ(c.want.bottom, r.bottom) << c.nPicWidth << "x" << c.nPicHeight << " mode " << c.nMode;
    }
}

// The fitted rectangle is centred and fills the canvas in one direction, for
// pictures and canvases up to 16384 a side.
TEST(Letterbox, LargestSizesStayInsideTheCanvas) {
    const int32_t kSizes[] = {1, 2, 3, 480, 577, 1080, 16384};
    for (int32_t pw : kSizes) {
        for (int32_t ph : kSizes) {
            for (int32_t mode = 1; mode <= 3; ++mode) {
                LetterboxRect r = {0, 0, 16384, 9217};
                CalcLetterboxRect(&r, pw, ph, mode);
                ASSERT_GE(r.left, 0);
                ASSERT_GE(r.top, 0);
                ASSERT_LE(r.right, 16384);
                ASSERT_LE(r.bottom, 9217);
                ASSERT_TRUE(r.left == 0 || r.top == 0) << pw << "x" << ph << " mode " << mode;
                // Equal bars (the picture keeps an odd leftover pixel).
                ASSERT_EQ(16384 - r.right, r.left);
                ASSERT_EQ(9217 - r.bottom, r.top);
            }
        }
    }
}

}  // namespace
