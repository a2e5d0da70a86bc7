// Simulated fingerprint sensors of the 0x2541 family on an emulated USB bus.
//
// The simulator answers the usbfs ioctls of an unmodified libusb-1.0 through
// umockdev: the program under test finds, opens, claims and reads the sensor
// with plain libusb calls, in the same process (or in a child process that
// inherits the environment, see vurosim run).
//
// Rules of use:
//  - The process must run with umockdev's preload library loaded (under
//    umockdev-wrapper, or with LD_PRELOAD=libumockdev-preload.so.0 at start).
//    reexec_with_preload() restarts the current program that way.
//  - One Testbed per process, created BEFORE the first libusb_init (also the
//    driver's, which initialises libusb's default context itself): a libusb
//    context made earlier never sees the emulated bus.
//  - While a Testbed exists, /sys and /dev are the emulated ones and ioctls on
//    other device nodes fail: do not open ttys or read real sysfs meanwhile.
//  - Destroying the Testbed unplugs every sensor first: a handle still open
//    (the driver never exits libusb's default context) then gets
//    LIBUSB_ERROR_NO_DEVICE. While such a handle exists the emulation keeps
//    answering it until the process ends; a new Testbed may be made meanwhile.
//  - Under ThreadSanitizer the library suppresses reports from inside GLib,
//    umockdev and libudev, whose futex-based locks TSan cannot see
//    (it defines __tsan_default_suppressions).
//
// All Sensor and Testbed methods are thread-safe: a test thread may press a
// finger, unplug or inject a fault while libusb waits on a transfer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vurosim
{

constexpr uint16_t kVendorId = 0x2541;
constexpr uint16_t kPid2547 = 0x2547;
constexpr uint16_t kPid2548 = 0x2548;
constexpr uint16_t kPid2549 = 0x2549;

// Command frames: EA op 00 00 00 00 op EA, one 8-byte bulk OUT transfer each.
// How the simulated sensor answers them:
//  - get-id: queues id_answer(), sent as one 8-byte packet on the next IN read
//    (answers go before frame data);
//  - enroll/verify begin: arms a capture (again from the start if armed); once
//    a finger is there, one raw frame is streamed in packets of the endpoint's
//    size (the last one short if the size is no multiple) and the capture ends;
//  - capture end: disarms; a frame in progress is dropped, its press stays;
//  - reboot: back to the power-on state (disarmed, no answer pending).
// An IN read finds nothing to send otherwise: its URB stays pending until
// libusb's time-out (or a cancel) discards it. Other OUT data is only logged.
constexpr uint8_t kOpGetId = 0x01;
constexpr uint8_t kOpCaptureEnd = 0x02;
constexpr uint8_t kOpEnrollBegin = 0x03;
constexpr uint8_t kOpVerifyBegin = 0x04;
constexpr uint8_t kOpReboot = 0xA2;

// Raw frame size of a model in bytes (2549: 9856, 2547: 13824, 2548: 8024);
// 0 for any other product id.
std::size_t frame_size(uint16_t pid);

// The bulk packet size the model's sensor uses: 512 (high speed) for 0x2547,
// 64 (full speed) for the others.
inline unsigned model_packet_size(uint16_t pid)
{
    return pid == kPid2547 ? 512 : 64;
}

// The 8 bytes a sensor answers to the identification request:
// EA 81 <pid high> <pid low> 01 00 81 EA.
std::vector<uint8_t> id_answer(uint16_t pid);

// The 8-byte command frame of an opcode.
std::vector<uint8_t> command_frame(uint8_t op);

// The default frame content: frame_size(pid) bytes of a deterministic pattern
// that differs per press and per packet position, so that a lost, repeated or
// reordered packet shows up as a mismatch.
std::vector<uint8_t> pattern_frame(uint16_t pid, unsigned press_index);

// Produces the raw frame of a press: (model product id, press index on that
// sensor, counted from 0) -> frame bytes. The frame is sent as returned (its
// size is normally frame_size(pid)).
using FrameSource = std::function<std::vector<uint8_t>(uint16_t pid, unsigned press_index)>;

// What to plug in.
struct SensorSpec {
    uint16_t pid = kPid2549;
    // 64: bulk endpoints 0x81 IN / 0x01 OUT (full speed);
    // 512: bulk endpoints 0x84 IN / 0x03 OUT (high speed).
    unsigned packet_size = 64;
    // Bus number, and the port numbers from the root hub to the sensor (1 to 7
    // numbers of 1..15), as libusb_get_port_numbers reports them. Hubs on the
    // way are created as needed. {2, 1} is sysfs device "1-2.1".
    int bus = 1;
    std::vector<uint8_t> ports = {1};
    // The configuration descriptor is corrupt: the sensor enumerates, opens
    // and claims, but libusb_get_config_descriptor fails (LIBUSB_ERROR_IO).
    bool config_unreadable = false;
};

// One placement of a finger. The finger lands `delay` after the capture is
// armed by a begin frame (or after the press is queued, if the sensor is
// already armed); then one raw frame is streamed and the press is consumed.
struct Press {
    std::chrono::milliseconds delay{0};
    // The frame of this press; empty: the testbed's frame source makes it
    // when the press is queued.
    std::vector<uint8_t> frame;
};

// One bulk OUT transfer as the sensor received it.
struct OutTransfer {
    uint8_t endpoint = 0;
    std::vector<uint8_t> data; // the bytes; data.size() is the transfer length
    int status = 0;            // 0, or the injected failure (-EPIPE, -ENODEV, -ETIMEDOUT)
};

struct Counters {
    uint64_t out_transfers = 0;    // OUT URBs received (failed ones too)
    uint64_t id_requests = 0;      // identification requests received
    uint64_t id_answers = 0;       // answers sent
    uint64_t arms = 0;             // begin frames (0x03, 0x04) accepted
    uint64_t capture_ends = 0;     // capture-end frames accepted
    uint64_t reboots = 0;          // reboot frames accepted
    uint64_t unknown_commands = 0; // OUT transfers that are no command frame
    uint64_t in_urbs = 0;          // IN URBs submitted
    uint64_t in_packets = 0;       // IN packets sent (answers and frame packets)
    uint64_t in_bytes = 0;         // bytes of those packets
    uint64_t in_discarded = 0;     // IN URBs discarded by the client (time-out or cancel)
    uint64_t in_stalled = 0;       // IN URBs completed with -EPIPE
    uint64_t frames_started = 0;   // frames whose first packet was sent
    uint64_t frames_delivered = 0; // frames sent completely (= presses consumed)
};

class Testbed;

// A simulated sensor. Owned by its Testbed; the reference stays valid until
// the Testbed is destroyed, plugged or not.
class Sensor
{
  public:
    uint16_t pid() const;
    unsigned packet_size() const;
    uint8_t ep_in() const;  // 0x81 or 0x84
    uint8_t ep_out() const; // 0x01 or 0x03
    std::vector<uint8_t> ports() const;
    int bus() const;
    int devnum() const;          // of the current (or last) plug; a new plug gets a new one
    std::string sysname() const; // sysfs name, e.g. "1-2.1"

    // Presence. plug() re-enumerates (new device number) and starts from a
    // fresh state: disarmed, no answer pending; presses and faults stay.
    // unplug() takes effect at once: pending URBs complete with -ENODEV (libusb
    // reports LIBUSB_ERROR_NO_DEVICE), later ioctls fail with ENODEV, and a
    // "remove" event reaches libusb's hotplug monitor.
    void plug();
    void unplug();
    bool plugged() const;

    // Fingers: a queue of presses, served in order, one per frame.
    void press(Press p = {});
    void press(std::chrono::milliseconds delay) { press(Press{delay, {}}); }
    std::size_t presses_pending() const;
    void clear_presses();
    bool armed() const;

    // Fault injection. Each call replaces the previous setting of its kind.
    // Unplug after `packets` more packets of the next frame (0: before its
    // first packet, once the finger is there).
    void unplug_after_packets(unsigned packets);
    // The next `count` OUT transfers whose command opcode is `op` (-1: any
    // transfer) fail: -EPIPE (stall: LIBUSB_ERROR_PIPE), -ENODEV
    // (LIBUSB_ERROR_NO_DEVICE) or -ETIMEDOUT (never acknowledged: the client's
    // time-out discards it, LIBUSB_ERROR_TIMEOUT). A failed frame has no effect.
    void fail_out(int status, int op = -1, unsigned count = 1);
    // Do not answer identification requests (true) or answer them again.
    void set_silent_id(bool silent);
    // The next frame stops after `bytes` bytes; the reads after that time out.
    // The press is not consumed, the next arming sends it again in full.
    void cut_next_frame(std::size_t bytes);
    // Halt the IN endpoint: every IN URB completes with -EPIPE
    // (LIBUSB_ERROR_PIPE) until set_stalled(false) or libusb_clear_halt.
    void set_stalled(bool stalled);
    // Wait this long before each IN packet (0: none).
    void set_packet_delay(std::chrono::microseconds delay);
    // Drop every injected fault (not the presses).
    void clear_faults();

    // Observation.
    std::vector<OutTransfer> out_log() const;
    void clear_out_log();
    Counters counters() const;
    // Blocks (without spinning) until `pred(counters())` holds or `timeout`
    // passes; returns whether it held.
    bool wait_for(const std::function<bool(const Counters &)> &pred,
                  std::chrono::milliseconds timeout) const;

    Sensor(const Sensor &) = delete;
    Sensor &operator=(const Sensor &) = delete;
    ~Sensor();

    struct Impl;

  private:
    friend class Testbed;
    explicit Sensor(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// The emulated USB bus with its sensors.
class Testbed
{
  public:
    // Creates the emulated /sys and /dev (with a root hub per bus in use).
    // Throws std::runtime_error when the umockdev preload is not active or
    // another Testbed exists.
    Testbed();
    ~Testbed();
    Testbed(const Testbed &) = delete;
    Testbed &operator=(const Testbed &) = delete;

    // Adds a sensor (plugged at once unless `plugged` is false). Throws
    // std::invalid_argument for an unknown product id, a packet size other
    // than 64 or 512, a bad port path or one already taken.
    Sensor &add(const SensorSpec &spec, bool plugged = true);
    std::vector<Sensor *> sensors() const;

    // The frame source for presses queued without frame bytes (null: the
    // default pattern_frame).
    void set_frame_source(FrameSource source);

    // Root of the emulated file system (the temporary folder of umockdev).
    std::string root_dir() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> m_impl;
};

// Whether umockdev's preload library is active in this process.
bool preload_active();
// If the preload is not active, executes the current program again with
// LD_PRELOAD=libumockdev-preload.so.0 added (and the ASan link-order check
// relaxed); returns only when it is already active. Exits with 127 if the
// program cannot be executed again.
void reexec_with_preload(char **argv);

} // namespace vurosim
