// Raw frame conversion of the driver: the interleave of model 0x2548, the
// 12-bit unpacking of model 0x2547 and the dispatch by model.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "vrimage.h"

namespace
{

// Bytes of one raw frame per model: 2548 has 68 x 118 one-byte pixels (8024), 2547 packs 96 rows
// of 144 bytes (13824), 2549 has 112 x 88 one-byte pixels (9856).
constexpr int kFrame2548 = 8024;
constexpr int kFrame2547 = 13824;
constexpr int kFrame2549 = 9856;
constexpr int kSamples2547 = 96 * 96;

// A frame of pseudo-random bytes (a fixed linear congruential sequence).
std::vector<unsigned char> noise_frame(size_t n, unsigned seed)
{
    std::vector<unsigned char> f(n);
    for (auto &b : f) {
        seed = seed * 1103515245u + 12345u;
        // Bits 16 to 23 are taken because the low bits of a power-of-two congruential sequence
        // repeat after a few steps; the unsigned product wraps by definition.
        b = static_cast<unsigned char>(seed >> 16);
    }
    return f;
}

// The 12-bit sample at row y, column x of a 0x2547 frame, read directly from
// the packed layout: sub-block x mod 4, pair (x div 4) div 2 of 3 bytes.
unsigned closed_form_12bit(const unsigned char *raw, int y, int x)
{
    // A row of 144 bytes is four sub-blocks of 36, each with 12 groups of 3 bytes holding two
    // samples. Column 5 gives s = 1, k = 1, so its top 8 bits are byte 37 of the row and its low 4
    // bits the low nibble of byte 38.
    const int s = x % 4, k = x / 4;
    const unsigned char *t = raw + 144 * y + 36 * s + 3 * (k / 2);
    return k % 2 == 0 ? t[0] * 16u + (t[2] >> 4) : t[1] * 16u + (t[2] & 0x0Fu);
}

// Writes one 12-bit sample into a packed 0x2547 frame.
void put_12bit(unsigned char *raw, int y, int x, unsigned v)
{
    const int s = x % 4, k = x / 4;
    unsigned char *t = raw + 144 * y + 36 * s + 3 * (k / 2);
    if (k % 2 == 0) {
        t[0] = static_cast<unsigned char>(v >> 4);
        // The third byte is shared with column x + 4 (or x - 4 in the other branch), so that
        // neighbour's nibble has to be kept.
        t[2] = static_cast<unsigned char>((t[2] & 0x0F) | ((v & 0xF) << 4));
    } else {
        t[1] = static_cast<unsigned char>(v >> 4);
        t[2] = static_cast<unsigned char>((t[2] & 0xF0) | (v & 0xF));
    }
}

class ConversionTest : public ::testing::Test
{
  protected:
    // The three buffers are globals that outlive a test, so each test starts from 0xCC; a 16-bit
    // element then reads 0xCCCC.
    void SetUp() override
    {
        // Stale contents from an earlier frame, to see what gets cleared.
        std::memset(m_opImage, 0xCC, sizeof(m_opImage));
        std::memset(m_pDstRowData, 0xCC, sizeof(m_pDstRowData));
        std::memset(m_image_buf_16, 0xCC, sizeof(m_image_buf_16));
    }
};

TEST_F(ConversionTest, InterleaveWorkedExampleOnFirstAndLastRow)
{
    // Row 117 is the last: it starts at byte 7956 and ends at 8024, where a wrong row count or
    // stride would show.
    for (int row : {0, 117}) {
        std::vector<unsigned char> raw(kFrame2548, 0);
        const unsigned char even[] = {0xA5, 0x4D, 0xCA, 0x18};
        const unsigned char odd[] = {0xBE, 0x31, 0x20, 0x1E};
        std::memcpy(&raw[68 * row], even, 4);
        // A raw row keeps its even columns in bytes 0 to 33 and its odd columns in bytes 34 to 67.
        std::memcpy(&raw[68 * row + 34], odd, 4);
        std::vector<unsigned char> out(kFrame2548, 0x55);
        ASSERT_EQ(changeImagOrg2bmp(raw.data(), out.data()), 0);
        const unsigned char want[] = {0xA5, 0xBE, 0x4D, 0x31, 0xCA, 0x20, 0x18, 0x1E};
        EXPECT_EQ(0, std::memcmp(&out[68 * row], want, sizeof(want))) << "row " << row;
    }
}

TEST_F(ConversionTest, InterleaveMovesEveryByteToItsColumn)
{
    std::vector<unsigned char> raw = noise_frame(kFrame2548, 7);
    std::vector<unsigned char> out(kFrame2548);
    ASSERT_EQ(changeImagOrg2bmp(raw.data(), out.data()), 0);
    for (int r = 0; r < 118; r++)
        for (int x = 0; x < 68; x++)
            ASSERT_EQ(out[68 * r + x], raw[68 * r + (x % 2 == 0 ? x / 2 : 34 + x / 2)])
                << "row " << r << " column " << x;
}

TEST_F(ConversionTest, InterleaveRefusesNullPointersAndWritesNothing)
{
    std::vector<unsigned char> raw = noise_frame(kFrame2548, 3);
    std::vector<unsigned char> out(kFrame2548, 0x5A);
    EXPECT_EQ(changeImagOrg2bmp(nullptr, out.data()), -1);
    EXPECT_EQ(changeImagOrg2bmp(raw.data(), nullptr), -1);
    EXPECT_EQ(changeImagOrg2bmp(nullptr, nullptr), -1);
    EXPECT_EQ(std::vector<unsigned char>(kFrame2548, 0x5A), out);
}

TEST_F(ConversionTest, InterleaveWritesExactlyOneFrame)
{
    std::vector<unsigned char> raw = noise_frame(kFrame2548, 5);
    // The 64 bytes past the frame act as a guard and must keep their fill.
    std::vector<unsigned char> out(kFrame2548 + 64, 0x5A);
    ASSERT_EQ(changeImagOrg2bmp(raw.data(), out.data()), 0);
    for (size_t i = kFrame2548; i < out.size(); i++)
        ASSERT_EQ(out[i], 0x5A) << "byte " << i;
}

TEST_F(ConversionTest, Model2548LeavesTheTailOfTheWorkImageZero)
{
    std::vector<unsigned char> raw(kFrame2548, 0xFF);
    int w = 0, h = 0, is16 = -1;
    const void *img = vuro_convert_frame_model(0x2548, raw.data(), &w, &h, &is16);
    EXPECT_EQ(img, static_cast<const void *>(m_opImage));
    EXPECT_EQ(w, 68);
    EXPECT_EQ(h, 118);
    EXPECT_EQ(is16, 0);
    // Behind byte 8023 the 0xCC from SetUp must have become 0, not stayed as if from an earlier
    // frame.
    for (int i = 0; i < VURO_IMG_WORK_BYTES; i++)
        ASSERT_EQ(m_opImage[i], i < kFrame2548 ? 0xFF : 0) << "byte " << i;
}

TEST_F(ConversionTest, TwelveBitWorkedExample)
{
    std::vector<unsigned char> raw(kFrame2547, 0);
    const unsigned char sb0[] = {0xAB, 0xCD, 0xEF}, sb1[] = {0x12, 0x34, 0x56};
    std::memcpy(&raw[0], sb0, 3);
    std::memcpy(&raw[36], sb1, 3);

    // The first stage puts the samples in column order, two bytes each with the 12 bits at the
    // top: 0xABE becomes AB E0. Columns 4 and 5 therefore start at byte 8.
    cf_raw_data_process_3511_12bit(raw.data(), m_pDstRowData, 96, 96);
    const unsigned char first[] = {0xAB, 0xE0, 0x12, 0x50}, second[] = {0xCD, 0xF0, 0x34, 0x60};
    EXPECT_EQ(0, std::memcmp(&m_pDstRowData[0], first, 4));
    EXPECT_EQ(0, std::memcmp(&m_pDstRowData[8], second, 4));

    // The second stage keeps the upper ten bits of each byte pair: 0xABE0 >> 6 = 687, and likewise
    // 0x1250 >> 6 = 73.
    cf_convert_oct_hex_3511_12bit(m_pDstRowData, m_image_buf_16, 96, 96);
    EXPECT_EQ(m_image_buf_16[0], 687);
    EXPECT_EQ(m_image_buf_16[1], 73);
    EXPECT_EQ(m_image_buf_16[4], 823);
    EXPECT_EQ(m_image_buf_16[5], 209);
}

TEST_F(ConversionTest, TwelveBitPathMatchesTheClosedFormEverywhere)
{
    for (unsigned seed : {1u, 99u, 2547u}) {
        std::vector<unsigned char> raw = noise_frame(kFrame2547, seed);
        int w = 0, h = 0, is16 = 0;
        const auto *img = static_cast<const unsigned short *>(
            vuro_convert_frame_model(0x2547, raw.data(), &w, &h, &is16));
        ASSERT_EQ(img, m_image_buf_16);
        ASSERT_EQ(w, 96);
        ASSERT_EQ(h, 96);
        ASSERT_EQ(is16, 1);
        for (int y = 0; y < 96; y++)
            for (int x = 0; x < 96; x++)
                ASSERT_EQ(img[96 * y + x], closed_form_12bit(raw.data(), y, x) >> 2)
                    << "seed " << seed << " y " << y << " x " << x;
    }
}

TEST_F(ConversionTest, TwelveBitSampleValuesKeepTheTopTenBits)
{
    struct Case {
        unsigned sample, want;
    };
    // The low two bits are cut off, not rounded: 0x7FF is 2047 and gives 511, and 0xFFF stays at
    // 1023 instead of reaching 1024.
    const Case cases[] = {{0xFFF, 1023}, {0x000, 0},   {0x001, 0},   {0x002, 0},  {0x003, 0},
                          {0x004, 1},    {0x800, 512}, {0x7FF, 511}, {0xABE, 687}};
    // Each case at a column of every sub-block and both halves of a 3-byte pair.
    const int columns[] = {0, 1, 2, 3, 4, 5, 6, 7, 90, 95};
    for (const Case &c : cases) {
        // Noise around the samples would show up in the result if a nibble were taken from the
        // wrong neighbour.
        std::vector<unsigned char> raw = noise_frame(kFrame2547, c.sample);
        for (int x : columns)
            put_12bit(raw.data(), 50, x, c.sample);
        vuro_convert_frame_model(0x2547, raw.data(), nullptr, nullptr, nullptr);
        for (int x : columns)
            EXPECT_EQ(m_image_buf_16[96 * 50 + x], c.want) << std::hex << c.sample << " at " << x;
    }
}

TEST_F(ConversionTest, TwelveBitPathFillsExactlyOneImage)
{
    std::vector<unsigned char> raw(kFrame2547, 0xFF);
    vuro_convert_frame_model(0x2547, raw.data(), nullptr, nullptr, nullptr);
    // Samples behind the 9216 of the image must be 0 rather than the 0xCCCC of SetUp; the 8-bit
    // buffer is cleared as well, although this model does not deliver its result there.
    for (int i = 0; i < VURO_IMG_WORK_BYTES; i++)
        ASSERT_EQ(m_image_buf_16[i], i < kSamples2547 ? 1023 : 0) << "sample " << i;
    for (int i = 0; i < VURO_IMG_WORK_BYTES; i++)
        ASSERT_EQ(m_opImage[i], 0) << "byte " << i;
}

TEST_F(ConversionTest, OtherModelsHandTheFrameOnUnchanged)
{
    for (int model : {0x2549, 0, 0x1234, -1}) {
        // Filled again for each model, since the call before has already zeroed the work image and
        // would hide a missing clear.
        SetUp();
        std::vector<unsigned char> raw = noise_frame(kFrame2549, 11);
        const std::vector<unsigned char> copy = raw;
        int w = 0, h = 0, is16 = -1;
        const void *img = vuro_convert_frame_model(model, raw.data(), &w, &h, &is16);
        // The result is the caller's own buffer, not a copy, so it is valid only as long as the
        // raw frame is.
        EXPECT_EQ(img, static_cast<const void *>(raw.data())) << std::hex << model;
        EXPECT_EQ(w, 112);
        EXPECT_EQ(h, 88);
        EXPECT_EQ(is16, 0);
        EXPECT_EQ(raw, copy);
        // The 8-bit work image is cleared whatever the model.
        EXPECT_EQ(m_opImage[0], 0);
        EXPECT_EQ(m_opImage[VURO_IMG_WORK_BYTES - 1], 0);
    }
}

TEST_F(ConversionTest, NullFrameConvertsNothing)
{
    int w = 7, h = 7, is16 = 7;
    EXPECT_EQ(vuro_convert_frame_model(0x2547, nullptr, &w, &h, &is16), nullptr);
    // The starting values survive: a null frame returns before the sizes are set and before the
    // 16-bit buffer is cleared.
    EXPECT_EQ(w, 7);
    EXPECT_EQ(m_image_buf_16[0], 0xCCCC);
    cf_raw_data_process_3511_12bit(nullptr, m_pDstRowData, 96, 96);
    cf_convert_oct_hex_3511_12bit(nullptr, m_image_buf_16, 96, 96);
    EXPECT_EQ(m_pDstRowData[0], 0xCC);
    EXPECT_EQ(m_image_buf_16[0], 0xCCCC);
}

} // namespace
