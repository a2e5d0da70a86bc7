/*
 * Asynchronous bulk write and read, each with a short-lived event thread, and
 * the listing of attached sensors by their device id strings.
 *
 * One asynchronous operation runs at a time. Its caller creates the
 * semaphore, starts the event thread, submits the transfer and sleeps on the
 * semaphore; the completion callback runs on the event thread, stores the
 * completion code and posts. Neither operation nor listing is used by the
 * module's own operations: they are offered to the module's callers.
 */
#include "vrUsb.h"

#include <libusb.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include <errno.h>

#include "vrfile.h"

namespace
{

/* Completion codes of m_do_exit. */
constexpr int kRunning = 0;
constexpr int kNotStarted = 1;
constexpr int kFailed = 2;
constexpr int kOtherStatus = 4;
constexpr int kTimedOut = 7;
constexpr int kCancelled = 8;
constexpr int kDone = 100;

/* Results of the asynchronous operations. */
constexpr int kResOk = 0;
constexpr int kResNoTransfer = -1;
constexpr int kResSubmit = -2;
constexpr int kResNoThread = -11;
constexpr int kResNoSemaphore = -12;
constexpr int kResOther = -20;

constexpr int kEventWaitSec = 1;
constexpr int kSettleTries = 10; /* event passes awaiting an abandoned transfer */
constexpr unsigned int kWaitUnitMs = 100;

/* Listing. */
constexpr const char *kNamePrefix = "VuroID.Usb.0x2541.0x";
constexpr int kMaxPorts = 8;
constexpr int kResNoLibusb = -3;
constexpr int kResNoList = -4;

} // namespace

std::atomic<int> m_do_exit{kRunning};
std::atomic<libusb_transfer *> m_rx_transfer{nullptr};

namespace
{

sem_t m_exit_sem;
pthread_t m_poll_thread;
/* The write transfer while it is pending (the read's is m_rx_transfer). */
std::atomic<libusb_transfer *> s_tx_transfer{nullptr};

/* Publishes a completion code and wakes the caller. The store is released so
 * that the caller, woken by the semaphore, sees everything done before it;
 * the event thread reads the code at its next loop test and ends. */
void request_exit(int code)
{
    m_do_exit.store(code, std::memory_order_release);
    sem_post(&m_exit_sem);
}

void *poll_thread_main(void *)
{
    printf("poll thread running\n");
    /* The code turns non-zero in a callback on this thread, or on the caller's
     * thread when its transfer never got under way; the caller then joins us. */
    while (m_do_exit.load(std::memory_order_acquire) == kRunning) {
        timeval tv = {kEventWaitSec, 0};
        int rc = libusb_handle_events_timeout(nullptr, &tv);
        if (rc < 0) {
            printf("libusb_handle_events_timeout %d\n", rc);
            request_exit(kFailed);
            break;
        }
    }
    printf("poll thread shutting down %d\n", m_do_exit.load(std::memory_order_acquire));
    return nullptr;
}

/* Runs on the event thread. */
void LIBUSB_CALL tx_cb(libusb_transfer *transfer)
{
    bool ok = transfer->status == LIBUSB_TRANSFER_COMPLETED &&
              transfer->actual_length == transfer->length;
    printf(ok ? "tx_cb success\n" : "tx_cb failed\n");
    libusb_free_transfer(transfer);
    s_tx_transfer.store(nullptr, std::memory_order_release);
    request_exit(ok ? kDone : kFailed);
}

int rx_code(const libusb_transfer *transfer)
{
    switch (transfer->status) {
    case LIBUSB_TRANSFER_COMPLETED:
        printf("RX complete len=%d, actuallen=%d\n", transfer->length, transfer->actual_length);
        return kDone;
    case LIBUSB_TRANSFER_CANCELLED:
        printf("rx cb canceled\n");
        return kCancelled;
    case LIBUSB_TRANSFER_TIMED_OUT:
        printf("rx cb time out\n");
        return kTimedOut;
    default:
        printf("rx cb %x\n", static_cast<unsigned int>(transfer->status));
        return kOtherStatus;
    }
}

/* Runs on the event thread. */
void LIBUSB_CALL callbackRevc(libusb_transfer *transfer)
{
    int code = rx_code(transfer);
    libusb_free_transfer(transfer);
    m_rx_transfer.store(nullptr, std::memory_order_release);
    request_exit(code);
}

/* Semaphore and event thread of one operation; 0 or -12 / -11. */
int start_event_thread()
{
    m_do_exit.store(kRunning, std::memory_order_relaxed);
    if (sem_init(&m_exit_sem, 0, 0) != 0) {
        vuro_print_debug("failed to initialise semaphore error");
        return kResNoSemaphore;
    }
    if (pthread_create(&m_poll_thread, nullptr, poll_thread_main, nullptr) != 0) {
        vuro_print_debug("pthread_create fail");
        sem_destroy(&m_exit_sem);
        return kResNoThread;
    }
    return 0;
}

/* When event handling failed (code 2 from the event thread) the transfer is
 * still pending: it is cancelled and its callback awaited on this thread, so
 * that nothing writes into the caller's buffer or posts the semaphore after
 * the call has returned. */
void settle(std::atomic<libusb_transfer *> &pending)
{
    libusb_transfer *transfer = pending.load(std::memory_order_acquire);
    if (transfer == nullptr)
        return;
    libusb_cancel_transfer(transfer);
    for (int i = 0; i < kSettleTries && pending.load(std::memory_order_acquire) != nullptr; i++) {
        timeval tv = {kEventWaitSec, 0};
        libusb_handle_events_timeout(nullptr, &tv);
    }
}

/* Joins the event thread; then no callback runs except those settle() awaits. */
void end_event_thread(std::atomic<libusb_transfer *> *pending)
{
    pthread_join(m_poll_thread, nullptr);
    if (pending != nullptr)
        settle(*pending);
    sem_destroy(&m_exit_sem);
}

/* Stops an operation whose transfer never got under way. */
void abandon()
{
    request_exit(kNotStarted);
    end_event_thread(nullptr);
}

/* Sleeps until a completion code is set. Meanwhile the event thread runs the
 * callback, which frees the transfer, stores the code and posts. */
int wait_for_exit()
{
    int code;
    while ((code = m_do_exit.load(std::memory_order_acquire)) == kRunning) {
        if (sem_wait(&m_exit_sem) != 0 && errno != EINTR)
            break;
    }
    return m_do_exit.load(std::memory_order_acquire);
}

} // namespace

extern "C" {

int ssUsbTxAsyn(void *h, const unsigned char *s, int sLen)
{
    (void)h;
    if (m_dev_handle == nullptr)
        return kResNoTransfer;
    if (sLen <= 0)
        return kResOk; /* nothing to submit, so no completion to wait for */
    int rc = start_event_thread();
    if (rc != 0)
        return rc;
    libusb_transfer *tx = libusb_alloc_transfer(0);
    if (tx == nullptr) {
        vuro_print_debug("alloc_transfer fail");
        abandon();
        return kResNoTransfer;
    }
    libusb_fill_bulk_transfer(tx, m_dev_handle, static_cast<unsigned char>(m_EP_OUT & 0xff),
                              const_cast<unsigned char *>(s), sLen, tx_cb, nullptr,
                              static_cast<unsigned int>(m_msWait));
    s_tx_transfer.store(tx, std::memory_order_release);
    if (libusb_submit_transfer(tx) != 0) {
        vuro_print_debug("usb tx fail");
        libusb_free_transfer(tx);
        s_tx_transfer.store(nullptr, std::memory_order_release);
        abandon();
        return kResSubmit;
    }
    int code = wait_for_exit();
    if (code == kDone)
        vuro_print_debug("txd ok\n");
    end_event_thread(&s_tx_transfer);
    return code == kDone ? kResOk : kResOther;
}

int ssUsbRxdAsyn(void *h, unsigned char *r, int *prLen, int wait100mSec)
{
    (void)h;
    if (m_dev_handle == nullptr)
        return kResNoTransfer;
    const int wanted = *prLen & 0xffff;
    int rc = start_event_thread();
    if (rc != 0)
        return rc;
    libusb_transfer *rx = libusb_alloc_transfer(0);
    if (rx == nullptr) {
        vuro_print_debug("alloc_transfer fail");
        abandon();
        return kResNoTransfer;
    }
    libusb_fill_bulk_transfer(rx, m_dev_handle, static_cast<unsigned char>(m_EP_IN & 0xff), r,
                              wanted, callbackRevc, nullptr,
                              static_cast<unsigned int>(wait100mSec) * kWaitUnitMs);
    /* Published before the submit: from here another thread may cancel it
     * (libusb_cancel_transfer) until the callback clears it. */
    m_rx_transfer.store(rx, std::memory_order_release);
    int src = libusb_submit_transfer(rx);
    if (src != 0) {
        vuro_print_debug("ss rxd err =%d\n", src);
        libusb_cancel_transfer(rx);
        libusb_free_transfer(rx);
        m_rx_transfer.store(nullptr, std::memory_order_release);
        abandon();
        return kResSubmit;
    }
    int code = wait_for_exit();
    vuro_print_debug("ss rxd =%d\n", code);
    end_event_thread(&m_rx_transfer);
    if (code == kDone)
        return kResOk;
    if (code == kTimedOut || code == kCancelled)
        return code;
    return kResOther;
}

} // extern "C"

/* ---- listing ---- */

/* Device id string: prefix, product id, ".sys.", then ".%02X" per port. */
void _makeUsbName(char *name, int pid, const uint8_t *ports, int nports)
{
    char path[kMaxPorts * 3 + 1] = ""; /* ".%02X" per port number */
    size_t used = 0;
    for (int i = 0; i < nports && i < kMaxPorts; i++)
        used += static_cast<size_t>(snprintf(path + used, sizeof path - used, ".%02X",
                                             static_cast<unsigned int>(ports[i])));
    snprintf(name, VURO_USB_NAME_BYTES, "%s%04x.sys.%s", kNamePrefix,
             static_cast<unsigned int>(pid), path);
}

namespace
{

/* Appends one id string with its NUL; returns the position after it. */
char *append_name(char *lst, const char *name)
{
    size_t n = strlen(name) + 1;
    memcpy(lst, name, n);
    return lst + n;
}

struct Walk {
    const char *name; /* find mode when set */
    char *lst;        /* list mode output, may be null */
    unsigned int vid;
    unsigned int pid;
    int count;
};

/* Handles one device; true when find mode found `name`. */
bool visit(libusb_device *dev, Walk &w)
{
    libusb_device_descriptor desc;
    if (libusb_get_device_descriptor(dev, &desc) != 0) {
        vuro_print_debug("get device descriptor error\n");
        return false;
    }
    if (desc.idVendor != w.vid || desc.idProduct != w.pid)
        return false;
    vuro_print_debug("find the target device\n");
    w.count++;
    uint8_t ports[kMaxPorts];
    int nports = libusb_get_port_numbers(dev, ports, kMaxPorts);
    char id[VURO_USB_NAME_BYTES];
    _makeUsbName(id, desc.idProduct, ports, nports > 0 ? nports : 0);
    if (w.name != nullptr)
        return strcmp(id, w.name) == 0;
    vuro_print_debug("%s\n", id);
    if (w.lst != nullptr)
        w.lst = append_name(w.lst, id);
    ss_Vid = w.vid;
    ss_Pid = w.pid;
    return false;
}

/* One walk of the bus: find mode with `name`, list mode without. Returns 0
 * when found, else the number of sensors with the ids; -3 / -4. */
int _ssUlstFind(const char *name, char *lst, unsigned int vid, unsigned int pid)
{
    Walk w = {name, lst, vid != 0 ? vid : ss_Vid, pid != 0 ? pid : ss_Pid, 0};
    if (libusb_init(nullptr) < 0) {
        vuro_print_debug("failed to initialise libusb\n");
        return kResNoLibusb;
    }
    libusb_device **devs = nullptr;
    ssize_t cnt = libusb_get_device_list(nullptr, &devs);
    if (cnt <= 0) {
        vuro_print_debug("get device error\n");
        if (cnt == 0)
            libusb_free_device_list(devs, 1);
        return kResNoList;
    }
    vuro_print_debug("device number:cnt = %d\n", static_cast<int>(cnt));
    for (ssize_t i = 0; i < cnt; i++) {
        if (visit(devs[i], w)) {
            libusb_free_device_list(devs, 1);
            return 0;
        }
    }
    if (w.lst != nullptr)
        *w.lst = '\0';
    libusb_free_device_list(devs, 1);
    return w.count;
}

} // namespace

extern "C" {

int ssUsblst(char *lst, unsigned int vid, unsigned int pid)
{
    return _ssUlstFind(nullptr, lst, vid, pid);
}

int ssUsbFind(char *name)
{
    return _ssUlstFind(name, nullptr, 0, 0);
}

} // extern "C"
