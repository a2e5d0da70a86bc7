// The sensor's side of usbfs: the ioctls libusb issues on the device node,
// answered as the kernel would, with URBs completed by the device model.
#include "testbed_impl.h"

#include <umockdev.h>

#include <linux/usb/ch9.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <unistd.h>

namespace vurosim
{

using detail::Clock;
using detail::Node;
using detail::Urb;

namespace
{

constexpr uint32_t kCapabilities =
    USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_BULK_CONTINUATION |
    USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
constexpr unsigned kInterfaceCount = 2; // interface 0 (no endpoints) and 1 (bulk pair)
constexpr unsigned kDataInterface = 1;
constexpr std::size_t kFifoChunk = 4096;

UMockdevIoctlData *resolve(UMockdevIoctlData *d, std::size_t off, std::size_t len)
{
    GError *error = nullptr;
    UMockdevIoctlData *r = umockdev_ioctl_data_resolve(d, off, len, &error);
    if (error != nullptr) {
        g_error_free(error);
        return nullptr;
    }
    return r;
}

usbdevfs_urb *urb_of(const Urb &u)
{
    return reinterpret_cast<usbdevfs_urb *>(u.urb->data);
}

void release(Urb &u)
{
    if (u.buf != nullptr)
        g_object_unref(u.buf);
    if (u.urb != nullptr)
        g_object_unref(u.urb);
    u.buf = u.urb = nullptr;
}

template <typename T> bool read_arg(UMockdevIoctlData *arg, T &out)
{
    UMockdevIoctlData *d = resolve(arg, 0, sizeof(T));
    if (d == nullptr)
        return false;
    memcpy(&out, d->data, sizeof(T));
    g_object_unref(d);
    return true;
}

template <typename T> bool write_arg(UMockdevIoctlData *arg, const T &value)
{
    UMockdevIoctlData *d = resolve(arg, 0, sizeof(T));
    if (d == nullptr)
        return false;
    memcpy(d->data, &value, sizeof(T));
    g_object_unref(d);
    return true;
}

bool is_reap(unsigned long req)
{
    return req == USBDEVFS_REAPURB || req == USBDEVFS_REAPURBNDELAY;
}

} // namespace

void Sensor::Impl::handle_ioctl(UMockdevIoctlClient *client, Node *node)
{
    const unsigned long req = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    std::lock_guard<std::mutex> lock(tb.mu);
    if (is_reap(req)) {
        reap(client, node, arg);
    } else if (node->dead) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
    } else {
        int err = 0;
        const long ret = answer(client, node, req, arg, err);
        umockdev_ioctl_client_complete(client, ret, err);
    }
    refresh_locked(node);
    // Woken: wait_for() callers and the clock thread (a new deadline may exist).
    tb.changed.notify_all();
}

long Sensor::Impl::answer(UMockdevIoctlClient *client, Node *node, unsigned long req,
                          UMockdevIoctlData *arg, int &err)
{
    switch (req) {
    case USBDEVFS_GET_CAPABILITIES:
        return write_arg(arg, kCapabilities) ? 0 : (err = EFAULT, -1);
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_DISCONNECT_CLAIM:
        return claim(client, arg, true, err);
    case USBDEVFS_RELEASEINTERFACE:
        return claim(client, arg, false, err);
    case USBDEVFS_GETDRIVER: // no kernel driver is bound to any interface
    case USBDEVFS_IOCTL:     // so there is none to detach or attach
        err = ENODATA;
        return -1;
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
    case USBDEVFS_RESETEP:
        return 0;
    case USBDEVFS_CLEAR_HALT:
        return clear_halt(arg, err);
    case USBDEVFS_RESET:
        power_on_locked();
        return 0;
    case USBDEVFS_GET_SPEED:
        return spec.packet_size > 64 ? USB_SPEED_HIGH : USB_SPEED_FULL;
    case USBDEVFS_CONNECTINFO: {
        usbdevfs_connectinfo ci{static_cast<unsigned>(place.devnum), 0};
        return write_arg(arg, ci) ? 0 : (err = EFAULT, -1);
    }
    case USBDEVFS_SUBMITURB:
        return submit(client, node, arg, err);
    case USBDEVFS_DISCARDURB:
        // The argument is the client's URB address itself.
        err = discard(client, *reinterpret_cast<unsigned long *>(arg->data));
        return err != 0 ? -1 : 0;
    default:
        err = ENOTTY;
        return -1;
    }
}

long Sensor::Impl::claim(UMockdevIoctlClient *client, UMockdevIoctlData *arg, bool take, int &err)
{
    unsigned ifnum = 0;
    if (!read_arg(arg, ifnum)) {
        err = EFAULT;
        return -1;
    }
    if (ifnum >= kInterfaceCount) {
        err = ENOENT;
        return -1;
    }
    auto it = claims.find(ifnum);
    if (take) {
        if (it != claims.end() && it->second != client) {
            err = EBUSY;
            return -1;
        }
        claims[ifnum] = client;
        return 0;
    }
    if (it == claims.end() || it->second != client) {
        err = EINVAL;
        return -1;
    }
    claims.erase(it);
    return 0;
}

long Sensor::Impl::clear_halt(UMockdevIoctlData *arg, int &err)
{
    unsigned ep = 0;
    if (!read_arg(arg, ep)) {
        err = EFAULT;
        return -1;
    }
    if (ep != ep_in && ep != ep_out) {
        err = ENOENT;
        return -1;
    }
    if (ep == ep_in)
        stalled = false;
    return 0;
}

long Sensor::Impl::submit(UMockdevIoctlClient *client, Node *node, UMockdevIoctlData *arg, int &err)
{
    Urb u{client, node, resolve(arg, 0, sizeof(usbdevfs_urb)), nullptr, 0};
    if (u.urb == nullptr) {
        err = EFAULT;
        return -1;
    }
    const usbdevfs_urb *s = urb_of(u);
    if (s->buffer_length > 0) {
        u.buf = resolve(u.urb, offsetof(usbdevfs_urb, buffer),
                        static_cast<std::size_t>(s->buffer_length));
        if (u.buf == nullptr) {
            release(u);
            err = EFAULT;
            return -1;
        }
    }
    if (s->type == USBDEVFS_URB_TYPE_CONTROL && s->endpoint == 0) {
        finish(u, -EPIPE); // no control requests are modelled: the device stalls them
        return 0;
    }
    const bool bulk = s->type == USBDEVFS_URB_TYPE_BULK || s->type == USBDEVFS_URB_TYPE_INTERRUPT;
    if (!bulk || (s->endpoint != ep_in && s->endpoint != ep_out)) {
        release(u);
        err = bulk ? ENOENT : EINVAL;
        return -1;
    }
    // As usbfs does, a transfer on an unclaimed interface claims it.
    auto owner = claims.find(kDataInterface);
    if (owner != claims.end() && owner->second != client) {
        release(u);
        err = EBUSY;
        return -1;
    }
    claims[kDataInterface] = client;
    if (s->endpoint == ep_out) {
        submit_out(u);
    } else {
        counters.in_urbs++;
        pending_in.push_back(u);
    }
    feed_locked(Clock::now());
    return 0;
}

bool Sensor::Impl::out_fault_applies(const std::vector<uint8_t> &data)
{
    if (out_fault.count == 0)
        return false;
    if (out_fault.op >= 0 && detail::command_opcode(data.data(), data.size()) != out_fault.op)
        return false;
    out_fault.count--;
    return true;
}

void Sensor::Impl::submit_out(Urb u)
{
    const usbdevfs_urb *s = urb_of(u);
    OutTransfer t;
    t.endpoint = s->endpoint;
    if (u.buf != nullptr)
        t.data.assign(u.buf->data, u.buf->data + s->buffer_length);
    counters.out_transfers++;
    if (out_fault_applies(t.data)) {
        t.status = out_fault.status;
        out_log.push_back(t);
        if (t.status == -ETIMEDOUT)
            pending_out.push_back(u); // never acknowledged: the client's time-out ends it
        else
            finish(u, t.status);
        return;
    }
    out_log.push_back(t);
    model.on_out(t.data.data(), t.data.size(), Clock::now(), counters);
    u.filled = t.data.size();
    finish(u, 0);
}

void Sensor::Impl::finish(Urb u, int status)
{
    usbdevfs_urb *s = urb_of(u);
    s->status = status;
    s->actual_length = static_cast<int>(u.filled);
    reapable.push_back(u);
}

// Hands device data to the waiting IN URBs, oldest first, packet by packet.
// A URB completes on a short packet, when it is full, or at the end of an
// answer or a frame; one too small for the packet gets -EOVERFLOW.
void Sensor::Impl::feed_locked(Clock::time_point now)
{
    wake = Clock::time_point::max();
    while (!pending_in.empty()) {
        Urb &u = pending_in.front();
        if (stalled) {
            counters.in_stalled++;
            finish(u, -EPIPE);
            pending_in.pop_front();
            continue;
        }
        detail::Packet pkt;
        detail::Clock::time_point when;
        const detail::Feed f = model.next_packet(now, pkt, when, counters);
        if (f == detail::Feed::Wait) {
            wake = when;
            return;
        }
        if (f == detail::Feed::Unplug) {
            unplug_locked();
            tb.to_retire.push_back(node);
            return;
        }
        const std::size_t room = static_cast<std::size_t>(urb_of(u)->buffer_length) - u.filled;
        const std::size_t n = std::min(room, pkt.len);
        if (n > 0)
            memcpy(u.buf->data + u.filled, pkt.data, n);
        u.filled += n;
        counters.in_packets++;
        counters.in_bytes += pkt.len;
        const bool overflow = pkt.len > room;
        if (overflow || pkt.ends_transfer || pkt.len < spec.packet_size ||
            u.filled == static_cast<std::size_t>(urb_of(u)->buffer_length)) {
            finish(u, overflow ? -EOVERFLOW : 0);
            pending_in.pop_front();
        }
    }
}

int Sensor::Impl::discard(UMockdevIoctlClient *client, unsigned long addr)
{
    for (auto *queue : {&pending_in, &pending_out}) {
        for (auto it = queue->begin(); it != queue->end(); ++it) {
            if (it->client != client || it->urb->client_addr != addr)
                continue;
            Urb u = *it;
            queue->erase(it);
            if (queue == &pending_in)
                counters.in_discarded++;
            finish(u, -ENOENT);
            return 0;
        }
    }
    return EINVAL; // already completed: libusb reaps it as it is
}

void Sensor::Impl::reap(UMockdevIoctlClient *client, Node *node, UMockdevIoctlData *arg)
{
    for (auto it = reapable.begin(); it != reapable.end(); ++it) {
        if (it->client != client)
            continue;
        Urb u = *it;
        reapable.erase(it);
        // The argument is a usbdevfs_urb **: point it at our copy of the URB;
        // umockdev writes URB, buffer and pointer back in client addresses.
        UMockdevIoctlData *slot = resolve(arg, 0, sizeof(void *));
        if (slot != nullptr) {
            umockdev_ioctl_data_set_ptr(slot, 0, u.urb);
            g_object_unref(slot);
        }
        release(u);
        umockdev_ioctl_client_complete(client, slot != nullptr ? 0 : -1,
                                       slot != nullptr ? 0 : EFAULT);
        return;
    }
    umockdev_ioctl_client_complete(client, -1, node->dead ? ENODEV : EAGAIN);
}

void Sensor::Impl::client_gone(UMockdevIoctlClient *client, Node *node)
{
    std::lock_guard<std::mutex> lock(tb.mu);
    for (auto *queue : {&pending_in, &pending_out, &reapable}) {
        for (auto it = queue->begin(); it != queue->end();) {
            if (it->client == client) {
                release(*it);
                it = queue->erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto it = claims.begin(); it != claims.end();)
        it = it->second == client ? claims.erase(it) : std::next(it);
    if (node->clients.erase(client) > 0)
        g_object_unref(client);
    refresh_locked(node);
    tb.changed.notify_all();
}

// An unplugged node's FIFO was drained for good when it died (poll() then
// reports every client's descriptor ready, and reaping answers ENODEV):
// nothing refills it, so our descriptor is no longer needed, whether or not a
// client still holds the node open (a new plug makes a new node).
void Sensor::Impl::close_dead_node_locked(Node *node)
{
    if (!node->dead || node->fifo_fd < 0)
        return;
    close(node->fifo_fd);
    node->fifo_fd = -1;
}

// Electrical unplug: the device answers nothing any more.
void Sensor::Impl::unplug_locked()
{
    if (!plugged)
        return;
    plugged = false;
    node->dead = true;
    for (auto *queue : {&pending_in, &pending_out}) {
        for (Urb &u : *queue)
            finish(u, -ENODEV);
        queue->clear();
    }
    claims.clear();
    wake = Clock::time_point::max();
    refresh_locked(node);
    tb.changed.notify_all();
}

void Sensor::Impl::power_on_locked()
{
    model.power_on();
    stalled = false;
}

void Sensor::Impl::release_urbs_locked()
{
    for (auto *queue : {&pending_in, &pending_out, &reapable}) {
        for (Urb &u : *queue)
            release(u);
        queue->clear();
    }
}

// The node is a FIFO that poll() reports writable exactly when a URB can be
// reaped (or the device is gone): kept full while nothing is reapable, drained
// when something is. This is what lets libusb sleep in poll().
void Sensor::Impl::refresh_locked(Node *n)
{
    if (n == nullptr || n->fifo_fd < 0)
        return;
    bool ready = n->dead;
    for (const Urb &u : reapable)
        ready = ready || u.node == n;
    if (ready != n->fifo_full)
        return;
    char chunk[kFifoChunk];
    if (ready) {
        while (read(n->fifo_fd, chunk, sizeof chunk) > 0) {
        }
    } else {
        memset(chunk, 0, sizeof chunk);
        while (write(n->fifo_fd, chunk, sizeof chunk) > 0) {
        }
    }
    n->fifo_full = !ready;
}

} // namespace vurosim
