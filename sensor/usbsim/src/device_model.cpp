/*
 * Decides, for a time the caller passes in, what the sensor makes of a command and what its IN
 * endpoint sends next. on_out() turns a command into a change of the armed state or a pending
 * answer; next_packet() serves pending answers first and otherwise walks through the frame of the
 * oldest press. Nothing blocks here: a Wait result hands back the moment to ask again. Disarming
 * resets the progress within a frame but keeps the press, so an interrupted frame starts again
 * from its first byte at the next arming.
 */
#include "device_model.h"

#include <algorithm>

namespace vurosim::detail
{

namespace
{

constexpr std::size_t kCommandLen = 8;
constexpr uint8_t kFrameMark = 0xEA;

} // namespace

int command_opcode(const uint8_t *data, std::size_t len)
{
    // The length is tested first, so a short or empty transfer is rejected before its bytes are
    // read.
    if (len != kCommandLen || data[0] != kFrameMark || data[7] != kFrameMark)
        return -1;
    // The opcode is sent twice, in bytes 1 and 6, and the bytes between must be zero. The int
    // result keeps -1 apart from all 256 opcodes.
    if (data[2] != 0 || data[3] != 0 || data[4] != 0 || data[5] != 0 || data[1] != data[6])
        return -1;
    return data[1];
}

// The answer is built once, because the packets handed out point straight into it.
DeviceModel::DeviceModel(uint16_t pid, unsigned packet_size)
    : m_pid(pid), m_packet_size(packet_size), m_answer(id_answer(pid))
{
}

void DeviceModel::power_on()
{
    disarm();
    m_answers_pending = 0;
}

void DeviceModel::arm(Clock::time_point now)
{
    // A begin command during a capture restarts it: the same press is sent again from offset 0,
    // timed from the new arming.
    disarm();
    m_armed = true;
    m_armed_at = now;
}

void DeviceModel::disarm()
{
    m_armed = false;
    m_frame_pos = 0;
    m_frame_packets = 0;
    m_frame_limit.reset();
}

void DeviceModel::on_out(const uint8_t *data, std::size_t len, Clock::time_point now, Counters &c)
{
    const int op = command_opcode(data, len);
    if (op < 0) {
        c.unknown_commands++;
        return;
    }
    execute(static_cast<uint8_t>(op), now, c);
}

void DeviceModel::execute(uint8_t op, Clock::time_point now, Counters &c)
{
    switch (op) {
    case kOpGetId:
        c.id_requests++;
        if (!m_silent_id) {
            // Only the first of several waiting requests sets the time; later answers are paced
            // from the one sent before them.
            if (m_answers_pending == 0)
                m_answer_since = now;
            m_answers_pending++;
        }
        break;
    case kOpEnrollBegin:
    case kOpVerifyBegin:
        c.arms++;
        arm(now);
        break;
    case kOpCaptureEnd:
        c.capture_ends++;
        disarm();
        break;
    case kOpReboot:
        c.reboots++;
        power_on();
        break;
    default:
        c.unknown_commands++;
        break;
    }
}

void DeviceModel::push_press(QueuedPress p, Clock::time_point now)
{
    p.queued = now;
    m_presses.push_back(std::move(p));
}

void DeviceModel::clear_presses()
{
    // The sensor stays armed, so a press queued later is delivered without a new begin command.
    m_presses.clear();
    m_frame_pos = 0;
    m_frame_packets = 0;
    m_frame_limit.reset();
}

void DeviceModel::clear_faults()
{
    m_silent_id = false;
    m_cut_next.reset();
    m_packet_delay = {};
    m_unplug_after.reset();
}

Clock::time_point DeviceModel::finger_lands() const
{
    // Needs a queued press. The delay counts from the later of arming and queueing: armed at 100
    // ms, queued at 40 ms, delay 30 ms lands at 130 ms; queued at 150 ms it lands at 180 ms.
    const QueuedPress &p = m_presses.front();
    return std::max(m_armed_at, p.queued) + p.delay;
}

// Slow packets: a packet goes out no sooner than the packet delay after the
// previous packet and after its data became available.
bool DeviceModel::paced(Clock::time_point since, Clock::time_point now,
                        Clock::time_point &wake) const
{
    if (m_packet_delay == Clock::duration::zero())
        return true;
    // With a delay of 10 ms, data ready at 5 ms and the last packet at 12 ms, the next is due at
    // 22 ms.
    const Clock::time_point due = std::max(since, m_last_packet) + m_packet_delay;
    if (now >= due)
        return true;
    wake = due;
    return false;
}

Feed DeviceModel::next_packet(Clock::time_point now, Packet &pkt, Clock::time_point &wake,
                              Counters &c)
{
    wake = Clock::time_point::max();
    if (m_answers_pending > 0)
        return next_answer(now, pkt, wake, c);
    return next_frame_packet(now, pkt, wake, c);
}

Feed DeviceModel::next_answer(Clock::time_point now, Packet &pkt, Clock::time_point &wake,
                              Counters &c)
{
    if (!paced(m_answer_since, now, wake))
        return Feed::Wait;
    m_answers_pending--;
    m_answer_since = now;
    m_last_packet = now;
    c.id_answers++;
    pkt = Packet{m_answer.data(), m_answer.size(), true};
    return Feed::Packet;
}

Feed DeviceModel::next_frame_packet(Clock::time_point now, Packet &pkt, Clock::time_point &wake,
                                    Counters &c)
{
    if (!m_armed || m_presses.empty())
        return Feed::Wait;
    const Clock::time_point lands = finger_lands();
    if (now < lands) {
        wake = lands;
        return Feed::Wait;
    }
    // The count is per frame and must match exactly; 0 unplugs before the first packet, but only
    // once armed and with the finger down.
    if (m_unplug_after && *m_unplug_after == m_frame_packets) {
        m_unplug_after.reset();
        return Feed::Unplug;
    }
    const std::vector<uint8_t> &frame = m_presses.front().frame;
    if (m_frame_pos == 0 && m_frame_packets == 0) {
        m_frame_limit = m_cut_next;
        m_cut_next.reset();
    }
    const std::size_t end = std::min(frame.size(), m_frame_limit.value_or(frame.size()));
    // An empty frame is the exception: it still goes out, as one zero-length packet that ends the
    // transfer.
    if (m_frame_pos >= end && !(frame.empty() && m_frame_packets == 0))
        return Feed::Wait; // cut short: the sensor says nothing more
    if (!paced(lands, now, wake))
        return Feed::Wait;
    // A frame of 8024 bytes in 64-byte packets takes 125 full ones and a last one of 24 bytes. The
    // end flag compares with the whole frame, not with `end`.
    const std::size_t len = std::min<std::size_t>(m_packet_size, end - m_frame_pos);
    pkt = Packet{frame.data() + m_frame_pos, len, m_frame_pos + len == frame.size()};
    // Must come after `pkt` is filled, and `frame` must not be used afterwards: this call may
    // remove the press that owns it.
    frame_packet_sent(len, now, c);
    return Feed::Packet;
}

void DeviceModel::frame_packet_sent(std::size_t len, Clock::time_point now, Counters &c)
{
    if (m_frame_packets == 0)
        c.frames_started++;
    m_frame_pos += len;
    m_frame_packets++;
    m_last_packet = now;
    if (m_frame_pos < m_presses.front().frame.size())
        return;
    // The whole frame went out: the press is used up and the capture is over.
    c.frames_delivered++;
    // The packet just handed out points into this frame: keep it until the
    // next call.
    m_spent_frame.swap(m_presses.front().frame);
    m_presses.pop_front();
    // One begin command yields one frame; the next press waits for another.
    disarm();
}

} // namespace vurosim::detail
