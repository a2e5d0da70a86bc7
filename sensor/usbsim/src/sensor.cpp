// The public face of a simulated sensor and of the testbed: each call takes
// the testbed lock, changes the state and lets the URBs waiting on it move.
#include "testbed_impl.h"

#include <stdexcept>

namespace vurosim
{

using detail::Clock;

Sensor::Impl::Impl(Testbed::Impl &testbed, const SensorSpec &s)
    : tb(testbed), spec(s), ep_in(detail::sensor_ep_in(s.packet_size)),
      ep_out(detail::sensor_ep_out(s.packet_size)), model(s.pid, s.packet_size)
{
    // The device number keeps its default until plug() assigns a real one.
    place.bus = s.bus;
    place.ports = s.ports;
}

Sensor::Sensor(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
Sensor::~Sensor() = default;

uint16_t Sensor::pid() const
{
    // Read without the lock, like the other getters that use only `spec` or the endpoints:
    // plugging changes `place`, not these.
    return m_impl->spec.pid;
}

unsigned Sensor::packet_size() const
{
    return m_impl->spec.packet_size;
}

uint8_t Sensor::ep_in() const
{
    return m_impl->ep_in;
}

uint8_t Sensor::ep_out() const
{
    return m_impl->ep_out;
}

std::vector<uint8_t> Sensor::ports() const
{
    return m_impl->spec.ports;
}

int Sensor::bus() const
{
    return m_impl->spec.bus;
}

int Sensor::devnum() const
{
    // Each plug assigns a new number, possibly from another thread, so this one needs the lock.
    std::lock_guard<std::mutex> lock(m_impl->tb.mu);
    return m_impl->place.devnum;
}

std::string Sensor::sysname() const
{
    // Built from `spec`, so the name is available before the first plug; the 0 is a filler that
    // the name does not use.
    return detail::sysname_of(detail::Place{m_impl->spec.bus, m_impl->spec.ports, 0});
}

void Sensor::plug()
{
    // The testbed lock must not be held here: plug() and unplug() of the testbed take structure_mu
    // and then `mu` themselves, and a std::mutex cannot be locked twice by one thread.
    m_impl->tb.plug(*m_impl);
}

void Sensor::unplug()
{
    m_impl->tb.unplug(*m_impl);
}

bool Sensor::plugged() const
{
    std::lock_guard<std::mutex> lock(m_impl->tb.mu);
    return m_impl->plugged;
}

// Runs `change` under the testbed lock, then serves the URBs it may concern.
template <typename F> static void change_state(Sensor::Impl &s, F change)
{
    std::lock_guard<std::mutex> lock(s.tb.mu);
    change();
    // An unplugged sensor keeps the change, so presses and faults can be prepared before plugging;
    // only the feeding is skipped.
    if (s.plugged) {
        s.feed_locked(Clock::now());
        s.refresh_locked(s.node);
    }
    // Woken: wait_for() callers, and the clock thread for the new deadline.
    s.tb.changed.notify_all();
}

void Sensor::press(Press p)
{
    Impl &s = *m_impl;
    // Held from taking the index until the press is queued, so that presses from several threads
    // enter the queue in index order although the testbed lock is released in between. A frame
    // source must therefore not call press() on the same sensor.
    std::lock_guard<std::mutex> order(s.press_mu);
    unsigned index = 0;
    FrameSource source;
    {
        std::lock_guard<std::mutex> lock(s.tb.mu);
        // Presses that bring their own frame use up an index too, so the next generated frame gets
        // number 1 after such a first press.
        index = s.presses_queued++;
        // A copy, so that set_frame_source() may replace the source while this one runs.
        source = s.tb.source;
    }
    // The frame source runs on the caller's thread, outside the lock.
    if (p.frame.empty())
        p.frame = source ? source(s.spec.pid, index) : pattern_frame(s.spec.pid, index);
    detail::QueuedPress q{std::move(p.frame), p.delay, {}};
    // The time is taken under the lock, after the frame exists, so a slow frame source does not
    // eat into the press delay.
    change_state(s, [&] { s.model.push_press(std::move(q), Clock::now()); });
}

std::size_t Sensor::presses_pending() const
{
    // A press counts as pending until the last packet of its frame is out.
    std::lock_guard<std::mutex> lock(m_impl->tb.mu);
    return m_impl->model.presses_pending();
}

void Sensor::clear_presses()
{
    change_state(*m_impl, [&] { m_impl->model.clear_presses(); });
}

bool Sensor::armed() const
{
    std::lock_guard<std::mutex> lock(m_impl->tb.mu);
    return m_impl->model.armed();
}

void Sensor::unplug_after_packets(unsigned packets)
{
    change_state(*m_impl, [&] { m_impl->model.unplug_after_packets(packets); });
}

void Sensor::fail_out(int status, int op, unsigned count)
{
    // A new fault replaces the earlier one as a whole; the two do not add up.
    change_state(*m_impl, [&] { m_impl->out_fault = detail::OutFault{status, op, count}; });
}

void Sensor::set_silent_id(bool silent)
{
    change_state(*m_impl, [&] { m_impl->model.set_silent_id(silent); });
}

void Sensor::cut_next_frame(std::size_t bytes)
{
    change_state(*m_impl, [&] { m_impl->model.cut_next_frame(bytes); });
}

void Sensor::set_stalled(bool stalled)
{
    change_state(*m_impl, [&] { m_impl->stalled = stalled; });
}

void Sensor::set_packet_delay(std::chrono::microseconds delay)
{
    // Zero turns pacing off. A waiting packet is judged by the new delay at once, since
    // change_state() feeds the sensor and wakes the clock thread.
    change_state(*m_impl, [&] { m_impl->model.set_packet_delay(delay); });
}

void Sensor::clear_faults()
{
    // One change for all faults, so no other thread sees them half cleared. Queued presses stay.
    change_state(*m_impl, [&] {
        m_impl->model.clear_faults();
        m_impl->out_fault = {};
        m_impl->stalled = false;
    });
}

std::vector<OutTransfer> Sensor::out_log() const
{
    std::lock_guard<std::mutex> lock(m_impl->tb.mu);
    return m_impl->out_log;
}

void Sensor::clear_out_log()
{
    std::lock_guard<std::mutex> lock(m_impl->tb.mu);
    m_impl->out_log.clear();
}

Counters Sensor::counters() const
{
    std::lock_guard<std::mutex> lock(m_impl->tb.mu);
    return m_impl->counters;
}

bool Sensor::wait_for(const std::function<bool(const Counters &)> &pred,
                      std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_impl->tb.mu);
    // `pred` runs with the testbed lock held, so it should look only at its argument: calling
    // counters() or press() from it would deadlock. It is tested before the first wait and once
    // more on timeout, and that value is returned.
    return m_impl->tb.changed.wait_for(lock, timeout, [&] { return pred(m_impl->counters); });
}

Testbed::Testbed() : m_impl(std::make_unique<Impl>()) {}
Testbed::~Testbed()
{
    if (m_impl->close_down())
        return;
    // A device node is still open: keep the bus answering (ENODEV) for the
    // rest of the process. Reachable from here, so not a leak to checkers.
    static auto *s_still_answering = new std::vector<std::unique_ptr<Impl>>();
    // Moving the pointer leaves the Impl at its address, so the node pointers given to the signal
    // handlers stay valid.
    s_still_answering->push_back(std::move(m_impl));
}

Sensor &Testbed::add(const SensorSpec &spec, bool plugged)
{
    {
        std::lock_guard<std::mutex> lock(m_impl->mu);
        // Throws on a bad or taken place, before anything is stored.
        m_impl->check_place(spec);
        auto impl = std::make_unique<Sensor::Impl>(*m_impl, spec);
        // A plain pointer for the testbed's own loops; the Sensor stored next owns the Impl.
        m_impl->impls.push_back(impl.get());
        m_impl->sensors.push_back(std::unique_ptr<Sensor>(new Sensor(std::move(impl))));
    }
    Sensor &s = *m_impl->sensors.back();
    // Only after the block above has released the lock, which plug() takes itself.
    if (plugged)
        s.plug();
    return s;
}

std::vector<Sensor *> Testbed::sensors() const
{
    std::lock_guard<std::mutex> lock(m_impl->mu);
    std::vector<Sensor *> all;
    for (const auto &s : m_impl->sensors)
        all.push_back(s.get());
    return all;
}

void Testbed::set_frame_source(FrameSource source)
{
    std::lock_guard<std::mutex> lock(m_impl->mu);
    // Affects presses made from now on; an empty source brings back pattern_frame().
    m_impl->source = std::move(source);
}

std::string Testbed::root_dir() const
{
    // Set once in the testbed's constructor, so no lock is needed.
    return m_impl->root;
}

} // namespace vurosim
