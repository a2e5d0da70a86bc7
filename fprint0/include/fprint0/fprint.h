/*
 * fprint0: the libfprint 0.x calls the generic back end is written against,
 * implemented on libfprint 2.
 *
 * Event model: everything runs on libfprint 2's global default GLib main
 * context, from the one thread that runs the back end's operation. Start
 * calls only start; results arrive in callbacks dispatched from
 * fp_handle_events_timeout(), which iterates the default main context for at
 * most the given time. A stop request cancels the running libfprint 2
 * operation; its stop callback runs once libfprint has finished it (or, when
 * the result had already been delivered, at the next event handling).
 *
 * Driver ids: libfprint 2 names its drivers; the 0.x numbers come from a
 * table of names (22 is the vuro2549 sensor family). The environment variable
 * FP0_DRIVER_ID_OVERRIDE, read by fp_init(), presents other drivers under
 * chosen ids: "name:id[,name:id...]", e.g. "virtual_image:22" runs the back
 * end on libfprint's virtual image device.
 *
 * Prints: fp_print_data_get_data() gives libfprint 2's serialised print.
 * Print data stored by libfprint 0.x has another format and does not load.
 */
#ifndef FPRINT0_FPRINT_H
#define FPRINT0_FPRINT_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

struct fp_dscv_dev;
struct fp_driver;
struct fp_dev;
struct fp_print_data;
struct fp_img;

/* Results passed to the enroll stage callback (negative: an -errno value). */
enum fp_enroll_result {
    FP_ENROLL_COMPLETE = 1,
    FP_ENROLL_FAIL = 2,
    FP_ENROLL_PASS = 3,
    FP_ENROLL_RETRY = 100,
    FP_ENROLL_RETRY_TOO_SHORT = 101,
    FP_ENROLL_RETRY_CENTER_FINGER = 102,
    FP_ENROLL_RETRY_REMOVE_FINGER = 103,
};

/* Results passed to the identify callback (negative: an -errno value). */
enum fp_verify_result {
    FP_VERIFY_NO_MATCH = 0,
    FP_VERIFY_MATCH = 1,
    FP_VERIFY_RETRY = FP_ENROLL_RETRY,
    FP_VERIFY_RETRY_TOO_SHORT = FP_ENROLL_RETRY_TOO_SHORT,
    FP_VERIFY_RETRY_CENTER_FINGER = FP_ENROLL_RETRY_CENTER_FINGER,
    FP_VERIFY_RETRY_REMOVE_FINGER = FP_ENROLL_RETRY_REMOVE_FINGER,
};

/* The environment variable that maps driver names to ids ("name:id,..."). */
#define FP0_DRIVER_ID_OVERRIDE_ENV "FP0_DRIVER_ID_OVERRIDE"

/* Every stage but the last gives FP_ENROLL_PASS; the last gives
 * FP_ENROLL_COMPLETE with the print, which the callee then owns. img is
 * always null: libfprint 2 does not hand out its images. */
typedef void (*fp_enroll_stage_cb)(struct fp_dev *dev, int result, struct fp_print_data *print,
                                   struct fp_img *img, void *user_data);
/* match_offset: position of the matched print in the gallery passed to
 * fp_async_identify_start (meaningful with FP_VERIFY_MATCH only). */
typedef void (*fp_identify_cb)(struct fp_dev *dev, int result, size_t match_offset,
                               struct fp_img *img, void *user_data);
typedef void (*fp_operation_stop_cb)(struct fp_dev *dev, void *user_data);

/* 0, or negative when libfprint 2 cannot be started. Calling it again while
 * started does nothing. */
int fp_init(void);
/* Ends libfprint 2; every device must have been closed. */
void fp_exit(void);

/* Null-terminated list of the devices libfprint 2 found; null before fp_init. */
struct fp_dscv_dev **fp_discover_devs(void);
void fp_dscv_devs_free(struct fp_dscv_dev **devs);
struct fp_driver *fp_dscv_dev_get_driver(struct fp_dscv_dev *dev);
/* The 0.x id of the driver; 0 for a driver without one. */
uint16_t fp_driver_get_driver_id(struct fp_driver *drv);
const char *fp_driver_get_name(struct fp_driver *drv);
const char *fp_driver_get_full_name(struct fp_driver *drv);

/* Opens the device (waits for libfprint 2); null on failure. The discovered
 * list may be freed afterwards. */
struct fp_dev *fp_dev_open(struct fp_dscv_dev *ddev);
/* Closes the device; a running operation is cancelled first (its callbacks
 * are not called any more). */
void fp_dev_close(struct fp_dev *dev);
int fp_dev_get_nr_enroll_stages(struct fp_dev *dev);

/* 0, or negative (-EBUSY while another operation or its stop is pending). */
int fp_async_enroll_start(struct fp_dev *dev, fp_enroll_stage_cb callback, void *user_data);
int fp_async_enroll_stop(struct fp_dev *dev, fp_operation_stop_cb callback, void *user_data);
/* gallery: null-terminated; it must stay valid until the result callback. */
int fp_async_identify_start(struct fp_dev *dev, struct fp_print_data **gallery,
                            fp_identify_cb callback, void *user_data);
int fp_async_identify_stop(struct fp_dev *dev, fp_operation_stop_cb callback, void *user_data);

/* Handles libfprint events for at most *timeout, returning early once
 * something was dispatched; callbacks run on the calling thread. 0, or
 * negative (-EINVAL before fp_init or for a bad time, -EBUSY when another
 * thread is handling events). */
int fp_handle_events_timeout(struct timeval *timeout);

/* Serialises the print into a new buffer (*ret, release with free());
 * returns its length, 0 on failure (*ret null then). */
size_t fp_print_data_get_data(struct fp_print_data *data, unsigned char **ret);
/* Rebuilds a print from serialised bytes; null when they are not one. */
struct fp_print_data *fp_print_data_from_data(unsigned char *buf, size_t buflen);
void fp_print_data_free(struct fp_print_data *data);

#ifdef __cplusplus
}
#endif

#endif
