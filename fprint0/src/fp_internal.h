/*
 * fprint0 internals: the records behind the 0.x handles and the helpers the
 * units share. Everything here runs on the thread that handles events.
 */
#ifndef FPRINT0_INTERNAL_H
#define FPRINT0_INTERNAL_H

#include <fprint.h>

#include "fprint0/fprint.h"

struct fp_driver {
    const char *name;      /* libfprint 2 driver name, e.g. "virtual_image" */
    const char *full_name; /* the device's human readable name */
    uint16_t id;           /* 0.x driver id, 0 when it has none */
};

struct fp_dscv_dev {
    FpDevice *device;
    struct fp_driver driver;
};

struct fp_print_data {
    FpPrint *print;
};

/* Where a device's one operation is. */
enum fp0_op_state {
    FP0_IDLE,
    FP0_ENROLLING,
    FP0_IDENTIFYING,
    FP0_DONE,     /* result delivered, the caller has not stopped it yet */
    FP0_STOPPING, /* stop requested, waiting for libfprint or the idle delivery */
};

struct fp_dev {
    FpDevice *device;
    int nr_enroll_stages;
    fp0_op_state state;
    GCancellable *cancellable;
    fp_enroll_stage_cb enroll_cb;
    fp_identify_cb identify_cb;
    void *cb_data;
    fp_operation_stop_cb stop_cb;
    void *stop_data;
    GPtrArray *gallery; /* FpPrint refs, in the order of the caller's gallery */
};

/* The libfprint 2 context while started (fp_init .. fp_exit). */
FpContext *fp0_context(void);
/* Iterates the default main context until *done (the sync helpers). */
void fp0_wait_for(const bool *done);

/* Driver ids: the table, then the FP0_DRIVER_ID_OVERRIDE entries. */
void fp0_driver_ids_load(void);
uint16_t fp0_driver_id_for(const char *name);

/* Operation bookkeeping shared by enroll and identify. */
int fp0_operation_begin(struct fp_dev *dev, fp0_op_state state);
/* The libfprint operation has finished; true when the caller had asked to
 * stop it (the stop callback has then been called instead of a result). */
bool fp0_operation_finished(struct fp_dev *dev);
int fp0_operation_stop(struct fp_dev *dev, fp_operation_stop_cb cb, void *data);
/* Cancels a running operation and waits until libfprint has finished it. */
void fp0_operation_abandon(struct fp_dev *dev);
/* A libfprint 2 error as a 0.x result: retries 100..103, else negative errno
 * (enroll_fail_codes: the data errors become FP_ENROLL_FAIL). */
int fp0_map_error(const GError *error, bool enroll_fail_codes);

#endif
