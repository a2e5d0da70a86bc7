/*
 * USB transport of the sensor: synchronous bulk transfers on one claimed
 * interface of one device (vrUsb.cpp), the asynchronous write and read with
 * their event thread and the listing of attached sensors (vrUsbAsync.cpp),
 * and the sensor's command frames with device open (vrcmd.cpp).
 *
 * Every libusb call goes through libusb's default context.
 */
#ifndef VRUSB_H
#define VRUSB_H

#include "vr2549.h"

#ifdef __cplusplus
#include <atomic>
#endif

struct libusb_device_handle;
struct libusb_transfer;

#ifdef __cplusplus
extern "C" {
#endif

/* ---- transport state (vrUsb.cpp) ---- */

/* Vendor id of the sensor; open uses its low 16 bits. */
extern VURO_API unsigned int ss_Vid;
/* Default product id of the listing; open takes the product id from m_dev_type. */
extern VURO_API unsigned int ss_Pid;
/* Time-out in ms of every write piece, and of read packets when no wait is given. */
extern VURO_API int m_msWait;
/* Interface claimed at open and released at close. */
extern VURO_API int m_fprint_usb_bInterfaceNumber;
/* Bulk endpoints and packet size; derived at each open from the descriptors
 * (0x81 / 0x01 / 64 or 0x84 / 0x03 / 512), kept across close. */
extern VURO_API unsigned int m_EP_IN;
extern VURO_API unsigned int m_EP_OUT;
extern VURO_API unsigned int m_S_LEN;
/* The open sensor; null while no device is open. */
extern VURO_API struct libusb_device_handle *m_dev_handle;
/* Staging buffer of the synchronous write and read (never more than m_S_LEN used). */
#define VURO_USB_STAGE_BYTES 1024
extern VURO_API unsigned char s_buf[VURO_USB_STAGE_BYTES];

/* Wanted length of a read given no length: the largest raw frame (0x2547). */
#define VURO_USB_MAX_FRAME 13824

/* ---- synchronous transport (vrUsb.cpp) ---- */

/* 0 opened and claimed; -1 no device; -3 libusb cannot be initialised;
 * -6 interface cannot be claimed. A handle already held is released and
 * closed first. `name` is not used. */
VURO_API int ssUsbOpen(void *name);
/* devout 0: release the interface only; otherwise also close the handle.
 * -1 when no device is open, else 0. */
VURO_API int ssUsbClose(unsigned int devout);
/* Writes sLen bytes in pieces of m_S_LEN. 0 done (or sLen <= 0); -1 no device
 * or a piece failed. The bytes are only read. */
VURO_API int ssUsbTxd(void *h, const unsigned char *s, int sLen);
/* Reads the low 16 bits of *prLen bytes (13824 when prLen is null) packet by
 * packet; wait100mSec bounds each packet (0: m_msWait). r may be null.
 * 0 done (*prLen = wanted length); -1 no device; -2 a transfer failed. */
VURO_API int ssUsbRxd(void *h, unsigned char *r, int *prLen, int wait100mSec);
/* ssUsbTxd then ssUsbRxd with wait 0. */
VURO_API int ssUsbTxRx(void *h, const unsigned char *s, int sLen, unsigned char *r, int *prLen);
/* One bulk write of l bytes with a 100 ms time-out, outcome not looked at;
 * does not touch s_buf. Always 0. */
VURO_API int vrUsbOnlyTx(const unsigned char *s, int l);
/* m_msWait = mswait, or 3000 when mswait is 0. */
VURO_API void ssUsbTimeout(int mswait);
/* 1 while a handle is held (also after ssUsbClose(0)), else 0. */
VURO_API int isdevOpened(void);
/* Nothing to cancel in the synchronous transport; 0. */
VURO_API int ssCancelRx(void);
VURO_API int ssUsbGetStat(void *h);

/* ---- asynchronous transfers and listing (vrUsbAsync.cpp) ---- */

/* 0 written completely (or sLen <= 0); -20 completed otherwise; -1 no device or
 * no transfer; -2 submission failed; -11 no event thread; -12 no semaphore. */
VURO_API int ssUsbTxAsyn(void *h, const unsigned char *s, int sLen);
/* 0 completed; 7 timed out; 8 cancelled; -20 other; -1, -2, -11, -12 as above.
 * wait100mSec 0 waits without a time-out. *prLen is not written. */
VURO_API int ssUsbRxdAsyn(void *h, unsigned char *r, int *prLen, int wait100mSec);
/* Lists sensors with the ids (0: ss_Vid / ss_Pid) into lst (id strings, each
 * NUL-terminated, then an empty one); also re-targets ss_Vid / ss_Pid.
 * Number listed; -3 no libusb; -4 no device list. */
VURO_API int ssUsblst(char *lst, unsigned int vid, unsigned int pid);
/* 0 when a sensor with ss_Vid / ss_Pid has the id string `name`; else the
 * number of such sensors; -3, -4 as for the listing. */
VURO_API int ssUsbFind(char *name);

/* Longest id string with 8 port numbers: 53 characters. */
#define VURO_USB_NAME_BYTES 128

/* ---- sensor commands and device open (vrcmd.cpp) ---- */

#define VURO_CMD_BYTES 8
extern VURO_API const unsigned char m_get_id_cmd[VURO_CMD_BYTES];
extern VURO_API const unsigned char m_capture_end_cmd[VURO_CMD_BYTES];
extern VURO_API const unsigned char m_capture_beg_cmd[VURO_CMD_BYTES];
extern VURO_API const unsigned char m_verify_beg_cmd[VURO_CMD_BYTES];
extern VURO_API const unsigned char reboot_device_cmd[VURO_CMD_BYTES];

/* Opens the sensor and sends the identification request; 0 open, -2 not. */
VURO_API int opendev(void);
/* The host's open operation: 0 success, -1 failure. */
VURO_API int vuro_ops_open(bio_dev *dev);
/* Sends the reboot frame; always 0. */
VURO_API int reset_dev(void);
/* bstop 0 sends capture end, otherwise the identification request. */
VURO_API void stopfp(int bstop);

#ifdef __cplusplus
}

#include <stdint.h>

/* Module-internal: the device id string of a sensor with product `pid` at the
 * port path `ports` (nports numbers, 0 when unknown) into `name`
 * (VURO_USB_NAME_BYTES bytes). */
void _makeUsbName(char *name, int pid, const uint8_t *ports, int nports);

/* Completion code of the running asynchronous operation (0 while it runs;
 * 100 done, 2 failed, 7 timed out, 8 cancelled, 4 other, 1 not started).
 * Shared by the caller's thread and the event thread. */
extern VURO_API std::atomic<int> m_do_exit;
/* The receive transfer while an asynchronous read runs, else null. Another
 * thread may cancel it (libusb_cancel_transfer) until the read's callback,
 * on the event thread, frees it and clears this. */
extern VURO_API std::atomic<struct libusb_transfer *> m_rx_transfer;
#endif

#endif
