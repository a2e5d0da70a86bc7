/*
 * biohost: the host framework that loads biometric driver modules.
 *
 * This header holds the device record `bio_dev` that a driver module's
 * `ops_configure` fills, the status / result / notification codes and the
 * calls a driver may make on its record.
 *
 * Status, result and notification live in the record. The relative setters
 * (`bio_set_ops_result`, `bio_set_notify_mid`) turn a common code c (0..99)
 * into T*100 + c, where T is the operation type the host is running on the
 * record (`bio_dev.current_ops`, set by the host's `bio_ops_*` wrappers);
 * codes of 100 and more pass unchanged, and outside an operation (T = 0) c
 * stays c (negative codes pass unchanged too). The absolute setters store
 * their code as it is. The fields are read and written whole with atomic
 * accesses, so a stop thread may set them while the operation thread runs.
 */
#ifndef BIOMETRIC_COMMON_H
#define BIOMETRIC_COMMON_H

#include <stdarg.h>
#include <stdio.h>

#include <glib.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BIO_API __attribute__((visibility("default")))

/* Biometric, storage, eigenvalue, verification, identification and bus types. */
typedef enum { BioT_FingerPrint = 0, BioT_FingerVein, BioT_Iris, BioT_Face, BioT_VoicePrint } BioType;
typedef enum { StoT_Device = 0, StoT_OS = 1 } StoType;
typedef enum { EigT_Data = 0, EigT_Eigenvalue = 1, EigT_Eigenvector = 2 } EigType;
typedef enum { VerT_Hardware = 0, VerT_Software = 1, VerT_Mix = 2, VerT_Other = 3 } VerType;
typedef enum { IdT_Hardware = 0, IdT_Software = 1, IdT_Mix = 2, IdT_Other = 3 } IdType;
typedef enum { BusT_Serial = 0, BusT_USB = 1, BusT_PCIE = 2, BusT_Any = 100, BusT_Other = 101 } BusType;

/* What the host asks an operation to do. Operations run only on ACTION_START. */
typedef enum { ACTION_START = 0, ACTION_STOP = 1 } OpsActions;

/* Operation types; the hundreds of every operation code. */
typedef enum {
    OPS_TYPE_COMM = 0,
    OPS_TYPE_OPEN = 1,
    OPS_TYPE_ENROLL = 2,
    OPS_TYPE_VERIFY = 3,
    OPS_TYPE_IDENTIFY = 4,
    OPS_TYPE_CAPTURE = 5,
    OPS_TYPE_SEARCH = 6,
    OPS_TYPE_CLEAN = 7,
    OPS_TYPE_GET_FLIST = 8,
    OPS_TYPE_RENAME = 9,
    OPS_TYPE_CLOSE = 10,
} OpsType;

/* Device status: T*100 + 1 while operation T runs, T*100 + 2 once it is stopped by the user. */
typedef enum {
    DEVS_COMM_IDLE = 0,
    DEVS_COMM_DOING = 1,
    DEVS_COMM_STOP_BY_USER = 2,
    DEVS_COMM_DISABLE = 3,
    DEVS_OPEN_DOING = 101,
    DEVS_OPEN_STOP_BY_USER = 102,
    DEVS_ENROLL_DOING = 201,
    DEVS_ENROLL_STOP_BY_USER = 202,
    DEVS_VERIFY_DOING = 301,
    DEVS_VERIFY_STOP_BY_USER = 302,
    DEVS_IDENTIFY_DOING = 401,
    DEVS_IDENTIFY_STOP_BY_USER = 402,
    DEVS_CAPTURE_DOING = 501,
    DEVS_CAPTURE_STOP_BY_USER = 502,
    DEVS_SEARCH_DOING = 601,
    DEVS_SEARCH_STOP_BY_USER = 602,
    DEVS_CLEAN_DOING = 701,
    DEVS_CLEAN_STOP_BY_USER = 702,
    DEVS_GET_FLIST_DOING = 801,
    DEVS_GET_FLIST_STOP_BY_USER = 802,
    DEVS_RENAME_DOING = 901,
    DEVS_RENAME_STOP_BY_USER = 902,
} DevStatus;

/* Operation results: T*100 + common code. */
typedef enum {
    OPS_COMM_SUCCESS = 0,
    OPS_COMM_FAIL = 1,
    OPS_COMM_ERROR = 2,
    OPS_COMM_STOP_BY_USER = 3,
    OPS_COMM_TIMEOUT = 4,
    OPS_COMM_MAX = 100,

    OPS_OPEN_SUCCESS = 100,
    OPS_OPEN_FAIL = 101,
    OPS_OPEN_ERROR = 102,

    OPS_ENROLL_SUCCESS = 200,
    OPS_ENROLL_FAIL = 201,
    OPS_ENROLL_ERROR = 202,
    OPS_ENROLL_STOP_BY_USER = 203,
    OPS_ENROLL_TIMEOUT = 204,

    OPS_VERIFY_MATCH = 300,
    OPS_VERIFY_NO_MATCH = 301,
    OPS_VERIFY_ERROR = 302,
    OPS_VERIFY_STOP_BY_USER = 303,
    OPS_VERIFY_TIMEOUT = 304,

    OPS_IDENTIFY_MATCH = 400,
    OPS_IDENTIFY_NO_MATCH = 401,
    OPS_IDENTIFY_ERROR = 402,
    OPS_IDENTIFY_STOP_BY_USER = 403,
    OPS_IDENTIFY_TIMEOUT = 404,

    OPS_CAPTURE_SUCCESS = 500,
    OPS_CAPTURE_FAIL = 501,
    OPS_CAPTURE_ERROR = 502,
    OPS_CAPTURE_STOP_BY_USER = 503,
    OPS_CAPTURE_TIMEOUT = 504,

    OPS_SEARCH_MATCH = 600,
    OPS_SEARCH_NO_MATCH = 601,
    OPS_SEARCH_ERROR = 602,
    OPS_SEARCH_STOP_BY_USER = 603,
    OPS_SEARCH_TIMEOUT = 604,

    OPS_CLEAN_SUCCESS = 700,
    OPS_CLEAN_FAIL = 701,
    OPS_CLEAN_ERROR = 702,
    OPS_CLEAN_STOP_BY_USER = 703,
    OPS_CLEAN_TIMEOUT = 704,

    OPS_GET_FLIST_SUCCESS = 800,
    OPS_GET_FLIST_FAIL = 801,
    OPS_GET_FLIST_ERROR = 802,
    OPS_GET_FLIST_STOP_BY_USER = 803,
    OPS_GET_FLIST_TIMEOUT = 804,
} OpsResult;

/* Notifications: T*100 + common code; a driver's own ids start at 1000. */
typedef enum {
    NOTIFY_COMM_IDLE = 0,
    NOTIFY_COMM_SUCCESS = 0,
    NOTIFY_COMM_FAIL = 1,
    NOTIFY_COMM_ERROR = 2,
    NOTIFY_COMM_STOP_BY_USER = 3,
    NOTIFY_COMM_TIMEOUT = 4,
    NOTIFY_COMM_DISABLE = 5,
    NOTIFY_COMM_MAX = 100,

    NOTIFY_OPEN_SUCCESS = 100,
    NOTIFY_OPEN_FAIL = 101,
    NOTIFY_OPEN_ERROR = 102,

    NOTIFY_ENROLL_SUCCESS = 200,
    NOTIFY_ENROLL_FAIL = 201,
    NOTIFY_ENROLL_ERROR = 202,
    NOTIFY_ENROLL_STOP_BY_USER = 203,
    NOTIFY_ENROLL_TIMEOUT = 204,

    NOTIFY_VERIFY_MATCH = 300,
    NOTIFY_VERIFY_NO_MATCH = 301,
    NOTIFY_VERIFY_ERROR = 302,
    NOTIFY_VERIFY_STOP_BY_USER = 303,
    NOTIFY_VERIFY_TIMEOUT = 304,

    NOTIFY_IDENTIFY_MATCH = 400,
    NOTIFY_IDENTIFY_NO_MATCH = 401,
    NOTIFY_IDENTIFY_ERROR = 402,
    NOTIFY_IDENTIFY_STOP_BY_USER = 403,
    NOTIFY_IDENTIFY_TIMEOUT = 404,

    NOTIFY_SEARCH_MATCH = 600,
    NOTIFY_SEARCH_NO_MATCH = 601,
    NOTIFY_SEARCH_ERROR = 602,
    NOTIFY_SEARCH_STOP_BY_USER = 603,
    NOTIFY_SEARCH_TIMEOUT = 604,

    NOTIFY_CLEAN_SUCCESS = 700,
    NOTIFY_CLEAN_FAIL = 701,
    NOTIFY_CLEAN_ERROR = 702,
    NOTIFY_CLEAN_STOP_BY_USER = 703,
    NOTIFY_CLEAN_TIMEOUT = 704,

    NOTIFY_GET_FLIST_SUCCESS = 800,
    NOTIFY_GET_FLIST_FAIL = 801,
    NOTIFY_GET_FLIST_ERROR = 802,
    NOTIFY_GET_FLIST_STOP_BY_USER = 803,
    NOTIFY_GET_FLIST_TIMEOUT = 804,
} NotifyMID;

/* Log levels, as syslog numbers them. */
typedef enum {
    BIO_PRINT_LEVEL_ERROR = 3,
    BIO_PRINT_LEVEL_WARNING = 4,
    BIO_PRINT_LEVEL_NOTICE = 5,
    BIO_PRINT_LEVEL_INFO = 6,
    BIO_PRINT_LEVEL_DEBUG = 7,
} BioPrintLevel;

typedef struct usb_id {
    unsigned short idVendor;
    unsigned short idProduct;
    const char *description;
} usb_id;

typedef struct bio_drv_api_version {
    int major;
    int minor;
    int function;
} bio_drv_api_version;

typedef struct bio_info {
    int biotype;
    int stotype;
    int eigtype;
    int vertype;
    int idtype;
    int bustype;
    void *biodata;
} bio_info;

typedef struct bio_usb_info {
    const usb_id *id_table; /* ended by an all-zero row */
    unsigned long driver_data;
} bio_usb_info;

typedef struct bio_serial_info {
    char *path;
} bio_serial_info;

typedef struct bio_pci_info {
    unsigned short vendor;
    unsigned short device;
} bio_pci_info;

struct feature_info;
typedef struct bio_dev bio_dev;

/* The operation table a driver module fills in `ops_configure`. */
typedef int (*bio_ops_configure_t)(bio_dev *dev, GKeyFile *conf);

struct bio_dev {
    int driver_id;
    char *device_name;
    char *full_name;
    bio_drv_api_version drv_api_version;
    int enable;
    int dev_num;

    bio_info bioinfo;
    bio_usb_info usb_info;
    bio_serial_info serial_info;
    bio_pci_info pci_info;

    void *bio_priv;     /* the host's own data */
    void *dev_priv;     /* the driver's own data */
    void *plugin_handle; /* dlopen handle of the module */

    int max_user;
    int max_sample;
    int sample_times;

    /* Kept by the host; drivers use the bio_set_* / bio_get_* calls. */
    int dev_status;
    int ops_result;
    int notify_mid;
    int current_ops; /* OpsType the host is running on this record, 0 outside one */

    /* Operation slots, in order. A slot left null is an operation the driver lacks. */
    int (*ops_configure)(bio_dev *dev, GKeyFile *conf);
    int (*ops_driver_init)(bio_dev *dev);
    void (*ops_free)(bio_dev *dev);
    int (*ops_discover)(bio_dev *dev);
    int (*ops_open)(bio_dev *dev);
    void (*ops_close)(bio_dev *dev);
    int (*ops_capture)(bio_dev *dev, OpsActions action);
    int (*ops_enroll)(bio_dev *dev, OpsActions action, int uid, int idx, char *bio_idx_name);
    int (*ops_verify)(bio_dev *dev, OpsActions action, int uid, int idx);
    int (*ops_identify)(bio_dev *dev, OpsActions action, int uid, int idx_start, int idx_end);
    struct feature_info *(*ops_search)(bio_dev *dev, OpsActions action, int uid, int idx_start,
                                       int idx_end);
    int (*ops_clean)(bio_dev *dev, OpsActions action, int uid, int idx_start, int idx_end);
    struct feature_info *(*ops_get_feature_list)(bio_dev *dev, OpsActions action, int uid,
                                                 int idx_start, int idx_end);
    int (*ops_feature_rename)(bio_dev *dev, int uid, int idx, char *new_name);
    int (*ops_stop_by_user)(bio_dev *dev, int waiting_ms);
    /* Set by the host, not the driver: called with the new status each time a
     * status is set (on the thread that set it). */
    void (*ops_status_changed_callback)(bio_dev *dev, int type);
    const char *(*ops_get_dev_status_mesg)(bio_dev *dev);
    const char *(*ops_get_ops_result_mesg)(bio_dev *dev);
    const char *(*ops_get_notify_mid_mesg)(bio_dev *dev);
    void (*ops_attach)(bio_dev *dev);
    void (*ops_detach)(bio_dev *dev);

    void *extension_list; /* reserved for host extensions */
};

/* ---- calls a driver makes on its record ---- */
BIO_API int bio_get_empty_driver_id(void);
BIO_API int bio_dev_is_enable(bio_dev *dev, GKeyFile *conf);

BIO_API int bio_get_dev_status(bio_dev *dev);
BIO_API void bio_set_dev_status(bio_dev *dev, int status);
BIO_API int bio_get_ops_result(bio_dev *dev);
BIO_API void bio_set_ops_result(bio_dev *dev, int result);
BIO_API void bio_set_ops_abs_result(bio_dev *dev, int result);
BIO_API int bio_get_notify_mid(bio_dev *dev);
BIO_API void bio_set_notify_mid(bio_dev *dev, int mid);
BIO_API void bio_set_notify_abs_mid(bio_dev *dev, int mid);
/* The text of the current notification: the host's own for its codes, the driver's
 * `ops_get_notify_mid_mesg` for ids of 1000 and more. Never null. */
BIO_API const char *bio_get_notify_mid_mesg(bio_dev *dev);
BIO_API const char *bio_get_dev_status_mesg(bio_dev *dev);
BIO_API const char *bio_get_ops_result_mesg(bio_dev *dev);

BIO_API int bio_get_ops_timeout_ms(void);

/* ---- logging ---- */
BIO_API int bio_vprint_by_level(int level, FILE *stream, const char *format, va_list args);
BIO_API int bio_print_by_level(int level, FILE *stream, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
BIO_API int bio_print_debug(const char *format, ...) __attribute__((format(printf, 1, 2)));
BIO_API int bio_print_info(const char *format, ...) __attribute__((format(printf, 1, 2)));
BIO_API int bio_print_notice(const char *format, ...) __attribute__((format(printf, 1, 2)));
BIO_API int bio_print_warning(const char *format, ...) __attribute__((format(printf, 1, 2)));
BIO_API int bio_print_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
/* Lines above this level are not printed (default: notice). */
BIO_API void bio_set_print_level(int level);
BIO_API int bio_get_print_level(void);

/* ---- Base64 ---- */
/* Writes the text of `len` bytes of `in` with its terminator to `out`
 * (room for 4*ceil(len/3)+1 bytes); returns the text length. */
BIO_API int bio_base64_encode(const unsigned char *in, char *out, int len);
/* Writes the bytes of the text `in` to `out` (room for 3*strlen(in)/4 bytes);
 * returns the byte count, or -1 when `in` is not Base64. */
BIO_API int bio_base64_decode(const char *in, unsigned char *out);

#ifdef __cplusplus
}
#endif

#endif
