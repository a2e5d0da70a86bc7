/*
 * vurosfm03: driver module for the vuro2549 family of USB fingerprint sensors
 * (vendor 0x2541, products 0x2547, 0x2548, 0x2549).
 *
 * Model table, active-model globals and the stage values shared by the
 * capture workers and the feature pipeline.
 */
#ifndef VR2549_H
#define VR2549_H

#include <signal.h>

#include "biometric_common.h"
#include "biometric_storage.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VURO_API __attribute__((visibility("default")))

#define VURO_DRIVER_VERSION "1.3.0.10"
#define VURO_DEVICE_NAME "vuro2549"
#define VURO_USB_VID 0x2541

/* Stage of the running operation, read by the feature pipeline. */
#define MODE_INIT 0
#define MODE_ENROLL 1
#define MODE_IDENTIFY 2
#define MODE_VERIFY 3

/* One row of the sensor model table. */
typedef struct T_VP {
    int vendor;       /* always 1; discovery probes VURO_USB_VID */
    int pid;          /* USB product id */
    int imgSize;      /* bytes of one raw frame */
    int tempSize;     /* bytes of one template */
    const char *file; /* per-user template directory name */
} T_VP;

#define VURO_MODEL_COUNT 3
extern VURO_API const T_VP m_vp[VURO_MODEL_COUNT];
extern VURO_API const usb_id vuro_usb_device_id_table[];

/* Active model: written only by discovery. */
extern VURO_API int m_dev_type;
extern VURO_API int m_imgSize;
extern VURO_API int m_fileLen;
extern VURO_API const char *m_fileName;
/* Sensor absent: written by discovery, read by the poll loops of the long operations. */
extern VURO_API volatile sig_atomic_t g_usb_dev_plug_out;
/* Operation type of the last entry point run (OpsType; 11 after free). */
extern VURO_API int m_usr_state;

VURO_API int ops_configure(bio_dev *dev, GKeyFile *conf);
VURO_API int vuro_ops_driver_init(bio_dev *dev);
VURO_API int vuro_ops_discover(bio_dev *dev);
VURO_API void vuro_ops_attach(bio_dev *dev);
VURO_API void vuro_ops_detach(bio_dev *dev);
VURO_API void vuro_ops_free(bio_dev *dev);

/* Operations of the other units (command frames, workers, enroll, verify and
 * identify, stop/clean/search). ops_configure installs a slot only when the
 * unit defining its operation is linked into the module. */
VURO_API int vuro_ops_open(bio_dev *dev);
VURO_API void vuro_ops_close(bio_dev *dev);
VURO_API int vuro_ops_enroll(bio_dev *dev, OpsActions action, int uid, int idx, char *bio_idx_name);
VURO_API int vuro_ops_verify(bio_dev *dev, OpsActions action, int uid, int idx);
VURO_API int vuro_ops_identify(bio_dev *dev, OpsActions action, int uid, int idx_start,
                               int idx_end);
VURO_API feature_info *vuro_ops_search(bio_dev *dev, OpsActions action, int uid, int idx_start,
                                       int idx_end);
VURO_API int vuro_ops_clean(bio_dev *dev, OpsActions action, int uid, int idx_start, int idx_end);
VURO_API int vuro_ops_stop_by_user(bio_dev *dev, int waiting_ms);

#ifdef __cplusplus
}
#endif

#endif
