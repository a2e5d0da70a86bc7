/*
 * biohost: the host side. Loads the configuration, loads a driver module and
 * runs its operations on a device record, keeping the record's running
 * operation type for the relative code rule.
 *
 * Host configuration (GKeyFile):
 *   [biohost]
 *   Database=/var/lib/biometric-auth/biometric.db   feature database path
 *   TimeoutMs=30000                                  operation time-out
 *   PrintLevel=5                                     host log level (3..7)
 *   [vuro2549]                                       one group per device
 *   Enable=true
 *   Driver=/usr/lib/x86_64-linux-gnu/biometric-authentication/drivers/vurosfm03.so
 *   AESKey=/etc/biometric-auth/vuro2549.key
 */
#ifndef BIOMETRIC_HOST_H
#define BIOMETRIC_HOST_H

#include "biometric_common.h"
#include "biometric_storage.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BIO_HOST_DEFAULT_CONF "/etc/biometric-auth/biometric-drivers.conf"
#define BIO_HOST_DEFAULT_DB "/var/lib/biometric-auth/biometric.db"
#define BIO_HOST_DEFAULT_TIMEOUT_MS 30000

/* Loads the host configuration from `path`; 0 on success, -1 with a message in
 * `err` (size `errlen`) when it cannot be read or parsed. The loaded key file
 * stays owned by the host library. */
BIO_API int bio_host_load_config(const char *path, char *err, size_t errlen);
/* Uses an already built key file (the host takes a reference). */
BIO_API void bio_host_set_config(GKeyFile *conf);
BIO_API GKeyFile *bio_host_get_config(void);
/* Overrides the configured database path (null: back to the configuration). */
BIO_API void bio_host_set_db_path(const char *path);
BIO_API const char *bio_host_get_db_path(void);

/* Binds the text domain "biometric-authentication" to the installed catalogs. */
BIO_API void bio_host_init_i18n(void);

/* Loads the module named by the group `device_name` ("Driver" key), calls its
 * `ops_configure` on a new record and returns it; null with a message in `err`. */
BIO_API bio_dev *bio_host_load_device(const char *device_name, char *err, size_t errlen);
/* Loads the module at `module_path` for `device_name` (configuration still read for
 * the group). */
BIO_API bio_dev *bio_host_load_module(const char *module_path, const char *device_name, char *err,
                                      size_t errlen);
/* Calls the driver's free slot, closes the module and frees the record. */
BIO_API void bio_host_unload_device(bio_dev *dev);

/* Called on the thread that sets a notification, right after it is stored (during
 * an operation: the driver's operation thread), so that a front end can show every
 * prompt as it changes. One observer; null removes it. */
typedef void (*bio_notify_observer)(bio_dev *dev, int mid, void *data);
BIO_API void bio_host_set_notify_observer(bio_notify_observer observer, void *data);

/* Operation wrappers: set the record's running operation type for the call, then
 * call the slot. A missing slot gives -1 (null for the list calls). */
BIO_API int bio_ops_driver_init(bio_dev *dev);
BIO_API int bio_ops_discover(bio_dev *dev);
BIO_API int bio_ops_open(bio_dev *dev);
BIO_API void bio_ops_close(bio_dev *dev);
BIO_API int bio_ops_enroll(bio_dev *dev, int uid, int idx, const char *idx_name);
BIO_API int bio_ops_verify(bio_dev *dev, int uid, int idx);
BIO_API int bio_ops_identify(bio_dev *dev, int uid, int idx_start, int idx_end);
BIO_API feature_info *bio_ops_search(bio_dev *dev, int uid, int idx_start, int idx_end);
BIO_API int bio_ops_clean(bio_dev *dev, int uid, int idx_start, int idx_end);
BIO_API feature_info *bio_ops_get_feature_list(bio_dev *dev, int uid, int idx_start,
                                               int idx_end);
/* Callable from another thread while an operation runs. */
BIO_API int bio_ops_stop_by_user(bio_dev *dev, int waiting_ms);

#ifdef __cplusplus
}
#endif

#endif
