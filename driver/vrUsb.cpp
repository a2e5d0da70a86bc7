/*
 * Synchronous USB transport: the one device handle, endpoint and packet
 * settings, open with endpoint selection, piecewise write, packetwise read.
 *
 * Threads: the host's operation thread opens and closes the device and may
 * send single writes through vrUsbOnlyTx while a capture worker reads; the
 * worker writes and reads through ssUsbTxd / ssUsbRxd. s_buf belongs to
 * whichever one thread is inside ssUsbTxd / ssUsbRxd (the worker while it
 * runs). The handle is closed only after the worker has been joined.
 */
#include "vrUsb.h"

#include <libusb.h>
#include <string.h>

#include "vrfile.h"

namespace
{

constexpr unsigned int kDefaultVid = 0x2541;
constexpr unsigned int kDefaultPid = 0x2547;
constexpr int kDefaultWaitMs = 3000;
constexpr int kInterface = 1;
constexpr int kDetachInterfaces = 3; /* kernel drivers on interfaces 0, 1, 2 */
constexpr unsigned int kSmallPacket = 64;
constexpr unsigned int kSmallEpIn = 0x81;
constexpr unsigned int kSmallEpOut = 0x01;
constexpr unsigned int kLargePacket = 512;
constexpr unsigned int kLargeEpIn = 0x84;
constexpr unsigned int kLargeEpOut = 0x03;
constexpr unsigned int kOnlyTxTimeoutMs = 100;
constexpr unsigned int kWaitUnitMs = 100;

} // namespace

extern "C" {

unsigned int ss_Vid = kDefaultVid;
unsigned int ss_Pid = kDefaultPid;
int m_msWait = kDefaultWaitMs;
int m_fprint_usb_bInterfaceNumber = kInterface;
unsigned int m_EP_IN = kSmallEpIn;
unsigned int m_EP_OUT = kSmallEpOut;
unsigned int m_S_LEN = kSmallPacket;
libusb_device_handle *m_dev_handle = nullptr;
unsigned char s_buf[VURO_USB_STAGE_BYTES];

} // extern "C"

namespace
{

/* Sets the endpoint triple from the first endpoint's packet size. */
void set_endpoints_for(unsigned int wMaxPacketSize)
{
    if (wMaxPacketSize > kSmallPacket) {
        m_EP_IN = kLargeEpIn;
        m_EP_OUT = kLargeEpOut;
        m_S_LEN = kLargePacket;
    } else {
        m_EP_IN = kSmallEpIn;
        m_EP_OUT = kSmallEpOut;
        m_S_LEN = kSmallPacket;
    }
    m_fprint_usb_bInterfaceNumber = kInterface;
}

/* First alternate setting with endpoints, in interface then setting order. */
const libusb_interface_descriptor *first_setting_with_endpoints(const libusb_config_descriptor *cfg)
{
    for (int i = 0; i < cfg->bNumInterfaces; i++) {
        const libusb_interface &itf = cfg->interface[i];
        for (int a = 0; a < itf.num_altsetting; a++) {
            if (itf.altsetting[a].bNumEndpoints != 0)
                return &itf.altsetting[a];
        }
    }
    return nullptr;
}

/* Endpoint selection from configuration index 0; the previous settings stay
 * when the descriptor cannot be read or names no endpoint. */
void _get_in_out_Vuro(libusb_device_handle *handle)
{
    libusb_config_descriptor *cfg = nullptr;
    if (libusb_get_config_descriptor(libusb_get_device(handle), 0, &cfg) != 0)
        return;
    const libusb_interface_descriptor *alt = first_setting_with_endpoints(cfg);
    if (alt != nullptr) {
        unsigned int size = alt->endpoint[0].wMaxPacketSize;
        vuro_print_debug("\t\t  wMaxPacketSize:\t   %u\n", size);
        set_endpoints_for(size);
    }
    libusb_free_config_descriptor(cfg);
}

void detach_kernel_drivers(libusb_device_handle *handle)
{
    for (int itf = 0; itf < kDetachInterfaces; itf++) {
        if (libusb_kernel_driver_active(handle, itf) != 1)
            continue;
        vuro_print_debug("Kernel Driver Active\n");
        if (libusb_detach_kernel_driver(handle, itf) == 0)
            vuro_print_debug("Kernel Driver Detached!\n");
    }
}

unsigned char ep(unsigned int address)
{
    return static_cast<unsigned char>(address & 0xff);
}

/* One OUT transfer; true when all `len` bytes went out. */
bool write_piece(const unsigned char *data, int len)
{
    int done = 0;
    int rc = libusb_bulk_transfer(m_dev_handle, ep(m_EP_OUT), const_cast<unsigned char *>(data),
                                  len, &done, static_cast<unsigned int>(m_msWait));
    return rc == 0 && done == len;
}

unsigned int packet_timeout_ms(int wait100mSec)
{
    if (wait100mSec != 0)
        return static_cast<unsigned int>(wait100mSec) * kWaitUnitMs;
    return static_cast<unsigned int>(m_msWait);
}

} // namespace

extern "C" {

int ssUsbOpen(void *name)
{
    (void)name;
    if (m_dev_handle != nullptr)
        ssUsbClose(1);
    if (libusb_init(nullptr) < 0) {
        vuro_print_debug("failed to initialise libusb\n");
        return -3;
    }
    m_dev_handle = libusb_open_device_with_vid_pid(nullptr, static_cast<uint16_t>(ss_Vid & 0xffff),
                                                   static_cast<uint16_t>(m_dev_type & 0xffff));
    if (m_dev_handle == nullptr) {
        vuro_print_debug("Cannot open device\n");
        return -1;
    }
    _get_in_out_Vuro(m_dev_handle);
    vuro_print_debug("Device %x Opened\n", m_dev_type);
    detach_kernel_drivers(m_dev_handle);
    if (libusb_claim_interface(m_dev_handle, m_fprint_usb_bInterfaceNumber) < 0) {
        vuro_print_debug("**Cannot Claim Interface %d\n", m_fprint_usb_bInterfaceNumber);
        ssUsbClose(1);
        return -6;
    }
    vuro_print_debug("**claim_interface %d ok\n", m_fprint_usb_bInterfaceNumber);
    return 0;
}

int ssUsbClose(unsigned int devout)
{
    if (m_dev_handle == nullptr)
        return -1;
    if (libusb_release_interface(m_dev_handle, m_fprint_usb_bInterfaceNumber) != 0)
        vuro_print_debug("**Cannot Released Interface! %d\n", m_fprint_usb_bInterfaceNumber);
    else
        vuro_print_debug("**Released Interface!%d\n", m_fprint_usb_bInterfaceNumber);
    if (devout == 0)
        return 0;
    libusb_close(m_dev_handle);
    m_dev_handle = nullptr;
    return 0;
}

int ssUsbTxd(void *h, const unsigned char *s, int sLen)
{
    (void)h;
    if (m_dev_handle == nullptr)
        return -1;
    int left = sLen;
    while (left > 0) {
        int piece = static_cast<int>(m_S_LEN);
        const unsigned char *from = s;
        if (left < piece) {
            /* The last short piece goes out of s_buf with its own length. */
            memcpy(s_buf, s, static_cast<size_t>(left));
            piece = left;
            from = s_buf;
        }
        if (!write_piece(from, piece)) {
            vuro_print_debug("write error!\n");
            return -1;
        }
        s += piece;
        left -= piece;
    }
    return 0;
}

int ssUsbRxd(void *h, unsigned char *r, int *prLen, int wait100mSec)
{
    (void)h;
    if (m_dev_handle == nullptr)
        return -1;
    const uint16_t packLen =
        prLen != nullptr ? static_cast<uint16_t>(*prLen & 0xffff) : VURO_USB_MAX_FRAME;
    const unsigned int timeout = packet_timeout_ms(wait100mSec);
    uint16_t rLen = 0;
    do {
        int got = 0;
        int rc = libusb_bulk_transfer(m_dev_handle, ep(m_EP_IN), s_buf, static_cast<int>(m_S_LEN),
                                      &got, timeout);
        if (rc != 0) {
            vuro_print_debug("failed to read \n");
            return -2;
        }
        int n = got < packLen - rLen ? got : packLen - rLen;
        rLen = static_cast<uint16_t>(rLen + n);
        if (r != nullptr) {
            memcpy(r, s_buf, static_cast<size_t>(n));
            r += n;
        }
    } while (rLen < packLen);
    if (prLen != nullptr)
        *prLen = packLen;
    return 0;
}

int ssUsbTxRx(void *h, const unsigned char *s, int sLen, unsigned char *r, int *prLen)
{
    if (m_dev_handle == nullptr)
        return -1;
    int rc = ssUsbTxd(h, s, sLen);
    if (rc != 0)
        return rc;
    return ssUsbRxd(h, r, prLen, 0);
}

int vrUsbOnlyTx(const unsigned char *s, int l)
{
    /* Without a device there is nothing to write to (libusb would fault). */
    if (m_dev_handle == nullptr)
        return 0;
    int done = 0;
    libusb_bulk_transfer(m_dev_handle, ep(m_EP_OUT), const_cast<unsigned char *>(s), l, &done,
                         kOnlyTxTimeoutMs);
    return 0;
}

void ssUsbTimeout(int mswait)
{
    m_msWait = mswait != 0 ? mswait : kDefaultWaitMs;
}

int isdevOpened(void)
{
    return m_dev_handle != nullptr ? 1 : 0;
}

int ssCancelRx(void)
{
    return 0;
}

int ssUsbGetStat(void *h)
{
    (void)h;
    return 0;
}

} // extern "C"
