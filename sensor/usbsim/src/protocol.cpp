// Wire facts of the sensor family: frame sizes, command frames, the answer to
// the identification request and the default frame pattern.
#include "vurosim/usbsim.h"

namespace vurosim
{

namespace
{

constexpr std::size_t kFrame2549 = 9856;  // 88 rows of 112 bytes
constexpr std::size_t kFrame2547 = 13824; // 96 rows of 144 bytes (packed 12-bit)
constexpr std::size_t kFrame2548 = 8024;  // 118 rows of 68 bytes
constexpr uint8_t kFrameMark = 0xEA;
constexpr uint8_t kAnswerTag = 0x81;
constexpr uint8_t kAnswerVersion = 0x01;

} // namespace

std::size_t frame_size(uint16_t pid)
{
    switch (pid) {
    case kPid2549:
        return kFrame2549;
    case kPid2547:
        return kFrame2547;
    case kPid2548:
        return kFrame2548;
    default:
        return 0;
    }
}

std::vector<uint8_t> command_frame(uint8_t op)
{
    return {kFrameMark, op, 0, 0, 0, 0, op, kFrameMark};
}

std::vector<uint8_t> id_answer(uint16_t pid)
{
    return {kFrameMark,
            kAnswerTag,
            static_cast<uint8_t>(pid >> 8),
            static_cast<uint8_t>(pid & 0xFF),
            kAnswerVersion,
            0,
            kAnswerTag,
            kFrameMark};
}

// Each byte mixes its offset, the press and the model, so that two frames,
// two packets of a frame or two offsets within a packet never look alike.
std::vector<uint8_t> pattern_frame(uint16_t pid, unsigned press_index)
{
    std::vector<uint8_t> frame(frame_size(pid));
    const uint32_t seed = (press_index + 1u) * 0x9E3779B1u ^ pid;
    for (std::size_t i = 0; i < frame.size(); i++) {
        uint32_t x = static_cast<uint32_t>(i) * 0x85EBCA6Bu + seed;
        x ^= x >> 15;
        x *= 0x2C1B3C6Du;
        x ^= x >> 12;
        frame[i] = static_cast<uint8_t>(x);
    }
    return frame;
}

} // namespace vurosim
