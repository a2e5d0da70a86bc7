// The sensor as seen from its bulk endpoints: command frames in, answers and
// raw frames out, finger presses and the faults that belong to the protocol.
// Knows nothing of usbfs or umockdev; the caller holds the testbed lock.
#pragma once

#include "vurosim/usbsim.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace vurosim::detail
{

using Clock = std::chrono::steady_clock;

struct QueuedPress {
    std::vector<uint8_t> frame;
    Clock::duration delay{};
    Clock::time_point queued{};
};

// One IN packet, pointing into the model's own buffers (valid until the next
// call on the model).
struct Packet {
    const uint8_t *data = nullptr;
    std::size_t len = 0;
    bool ends_transfer = false; // last packet of an answer or of a frame
};

enum class Feed {
    Packet, // a packet is ready
    Wait,   // nothing to send before `wake` (Clock::time_point::max(): not on its own)
    Unplug, // the injected unplug is due now
};

class DeviceModel
{
  public:
    DeviceModel(uint16_t pid, unsigned packet_size);

    // A bulk OUT transfer the bus accepted.
    void on_out(const uint8_t *data, std::size_t len, Clock::time_point now, Counters &c);
    // What the IN endpoint can send at `now`. After Feed::Packet the caller
    // sends `pkt` and the model counts it as sent.
    Feed next_packet(Clock::time_point now, Packet &pkt, Clock::time_point &wake, Counters &c);
    // Power-on state: disarmed, no answer pending (presses and faults stay).
    void power_on();

    void push_press(QueuedPress p, Clock::time_point now);
    std::size_t presses_pending() const { return m_presses.size(); }
    void clear_presses();
    bool armed() const { return m_armed; }

    void set_silent_id(bool silent) { m_silent_id = silent; }
    void cut_next_frame(std::size_t bytes) { m_cut_next = bytes; }
    void set_packet_delay(Clock::duration d) { m_packet_delay = d; }
    void unplug_after_packets(unsigned packets) { m_unplug_after = packets; }
    void clear_faults();

  private:
    void arm(Clock::time_point now);
    void disarm();
    void execute(uint8_t op, Clock::time_point now, Counters &c);
    Clock::time_point finger_lands() const;
    Feed next_answer(Clock::time_point now, Packet &pkt, Clock::time_point &wake, Counters &c);
    Feed next_frame_packet(Clock::time_point now, Packet &pkt, Clock::time_point &wake,
                           Counters &c);
    bool paced(Clock::time_point since, Clock::time_point now, Clock::time_point &wake) const;
    void frame_packet_sent(std::size_t len, Clock::time_point now, Counters &c);

    const uint16_t m_pid;
    const unsigned m_packet_size;
    std::vector<uint8_t> m_answer;

    bool m_armed = false;
    Clock::time_point m_armed_at{};
    unsigned m_answers_pending = 0;
    Clock::time_point m_answer_since{};
    std::deque<QueuedPress> m_presses;

    // The frame in progress (of the press at the head of the queue).
    std::size_t m_frame_pos = 0;
    unsigned m_frame_packets = 0;
    std::optional<std::size_t> m_frame_limit; // cut short at this many bytes
    Clock::time_point m_last_packet{};
    std::vector<uint8_t> m_spent_frame; // the frame of the press consumed last

    // Faults.
    bool m_silent_id = false;
    std::optional<std::size_t> m_cut_next;
    Clock::duration m_packet_delay{};
    std::optional<unsigned> m_unplug_after;
};

// The opcode of a well-formed 8-byte command frame, or -1.
int command_opcode(const uint8_t *data, std::size_t len);

} // namespace vurosim::detail
