/*
 * The generic libfprint back end: the libfprint driver ids it knows, the
 * print gallery it identifies over, and its internal steps. Only
 * VURO2549_ID, the driver of this sensor family, is used.
 */
#ifndef COMMUNITY_DEFINE_H
#define COMMUNITY_DEFINE_H

#include "community_ops.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum community_driver_id {
    UPEKTS_ID = 1,
    URU4000_ID = 2,
    AES4000_ID = 3,
    AES2501_ID = 4,
    UPEKTC_ID = 5,
    AES1610_ID = 6,
    FDU2000_ID = 7,
    VCOM5S_ID = 8,
    UPEKSONLY_ID = 9,
    VFS101_ID = 10,
    VFS301_ID = 11,
    AES2550_ID = 12,
    UPEKE2_ID = 13,
    AES1660_ID = 14,
    AES2660_ID = 15,
    AES3500_ID = 16,
    UPEKTC_IMG_ID = 17,
    ETES603_ID = 18,
    VFS5011_ID = 19,
    VFS0050_ID = 20,
    ELAN_ID = 21,
    VURO2549_ID = 22,
    COMMUNITY_MULTIDEVICE_MAX_ID = 23,
} community_driver_id;

/* The back end's time slice for libfprint event handling. */
#define COMMUNITY_DETECTION_INTERVAL_US 100000
/* A user may hold at most this many features of the device. */
#define COMMUNITY_ENROLL_LIMIT 5

/*
 * The prints rebuilt from a feature_info list, for libfprint's gallery
 * identification. A stored sample whose data does not rebuild into a print
 * is left out of `prints`; `sample_pos` keeps, for every gallery position,
 * the position of its sample among all samples of the list (records in
 * order, the samples of each record in order), so that a match still names
 * the right record.
 */
typedef struct community_gallery {
    struct fp_print_data **prints; /* count entries and a null end entry */
    int *sample_pos;               /* count entries */
    int count;
} community_gallery;

/* Internal steps, exported for the tests of the back end. */
COMMUNITY_API int community_internal_device_init(bio_dev *dev);
COMMUNITY_API void community_internal_device_free(bio_dev *dev);
COMMUNITY_API int community_internal_enroll(bio_dev *dev);
COMMUNITY_API int community_internal_identify(bio_dev *dev, community_gallery *print_gallery);
COMMUNITY_API int community_internal_enroll_stop(bio_dev *dev);
COMMUNITY_API int community_internal_identify_stop(bio_dev *dev);
COMMUNITY_API void community_internal_interactive_waiting(bio_dev *dev);
COMMUNITY_API void community_internal_timeout_tv_update(bio_dev *dev);
COMMUNITY_API community_gallery *community_internal_create_fp_data(bio_dev *dev,
                                                                   feature_info *info_list);
COMMUNITY_API void community_internal_free_fp_data(community_gallery *print_gallery);

#ifdef __cplusplus
}
#endif

#endif
