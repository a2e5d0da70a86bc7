/*
 * What the driver shares with its generic libfprint back end: the private
 * record hung on bio_dev.dev_priv, the outcome codes of a running operation,
 * the module's own notification ids with their prompts, and the operations of
 * the back end.
 */
#ifndef COMMUNITY_OPS_H
#define COMMUNITY_OPS_H

#include <stdbool.h>
#include <sys/time.h>

#include "biometric_common.h"
#include "biometric_storage.h"

#ifdef __cplusplus
extern "C" {
#endif

#define COMMUNITY_API __attribute__((visibility("default")))

#define COMMUNITY_EXTRA_INFO_LEN 1024

struct fp_dev;
struct fp_print_data;

/* Outcome of the running operation (community_fpdev.ops_result). */
#define DOR_STOP_BY_USER (-3)
#define DOR_TIMEOUT (-2)
#define DOR_NO_MATCH (-1)
#define DOR_FAIL (-1)

typedef struct community_fpdev {
    struct fp_dev *dev;
    int community_driver_id;
    int ops_result;
    bool ops_done;
    bool ops_stopped;
    int ops_timeout_ms;
    struct timeval ops_timeout_tv;
    struct timeval ops_detection_interval_tv;
    int enroll_times;
    int sample_times;
    struct fp_print_data *enrolled_print;
    char *aes_key;
    char extra_info[COMMUNITY_EXTRA_INFO_LEN];
} community_fpdev;

typedef enum community_notify_mid {
    COMMUNITY_ENROLL_BASE = 1000,
    COMMUNITY_ENROLL_COMPLETE = 1001,
    COMMUNITY_ENROLL_FAIL = 1002,
    COMMUNITY_ENROLL_PASS = 1003,
    COMMUNITY_COMMON_RETRY = 1100,
    COMMUNITY_COMMON_RETRY_TOO_SHORT = 1101,
    COMMUNITY_COMMON_RETRY_CENTER_FINGER = 1102,
    COMMUNITY_COMMON_RETRY_REMOVE_FINGER = 1103,
    COMMUNITY_ENROLL_EMPTY = 1104,
    COMMUNITY_SAMPLE_START = 1105,
    COMMUNITY_ENROLL_EXTRA = 1106,
} community_notify_mid;

/* Reads the "AESKey" setting of the device's group into aes_key; 0 always. */
COMMUNITY_API int community_para_config(bio_dev *dev, GKeyFile *conf);
COMMUNITY_API const char *community_ops_get_dev_status_mesg(bio_dev *dev);
COMMUNITY_API const char *community_ops_get_ops_result_mesg(bio_dev *dev);
COMMUNITY_API const char *community_ops_get_notify_mid_mesg(bio_dev *dev);

/* The generic libfprint back end's operation set (community_backend.cpp). */
COMMUNITY_API int community_ops_driver_init(bio_dev *dev);
COMMUNITY_API int community_ops_discover(bio_dev *dev);
COMMUNITY_API int community_ops_open(bio_dev *dev);
COMMUNITY_API void community_ops_close(bio_dev *dev);
COMMUNITY_API void community_ops_free(bio_dev *dev);
COMMUNITY_API int community_ops_enroll(bio_dev *dev, OpsActions action, int uid, int idx,
                                       char *bio_idx_name);
COMMUNITY_API int community_ops_verify(bio_dev *dev, OpsActions action, int uid, int idx);
COMMUNITY_API int community_ops_identify(bio_dev *dev, OpsActions action, int uid, int idx_start,
                                         int idx_end);
COMMUNITY_API feature_info *community_ops_search(bio_dev *dev, OpsActions action, int uid,
                                                 int idx_start, int idx_end);
COMMUNITY_API int community_ops_clean(bio_dev *dev, OpsActions action, int uid, int idx_start,
                                      int idx_end);
COMMUNITY_API feature_info *community_ops_get_feature_list(bio_dev *dev, OpsActions action,
                                                           int uid, int idx_start, int idx_end);
COMMUNITY_API int community_ops_stop_by_user(bio_dev *dev, int waiting_ms);
COMMUNITY_API void community_ops_attach(bio_dev *dev);
COMMUNITY_API void community_ops_detach(bio_dev *dev);
/* Fills the operation table with the back end's operations in place of the
 * driver's own (ops_configure does so when the host configuration asks). */
COMMUNITY_API void community_install_ops(bio_dev *dev);
/* True when the host configuration asks for the back end: key "Backend" with
 * the value "community" in the device's group. */
COMMUNITY_API bool community_backend_requested(bio_dev *dev, GKeyFile *conf);

#ifdef __cplusplus
}
#endif

#endif
