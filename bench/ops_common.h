/*
 * What the capture-operation benchmarks share besides the simulated sensor's
 * set-up (sim_bench.h): the module linked in and a host record made by
 * ops_configure, exactly as the host makes it.
 */
#ifndef OPS_COMMON_H
#define OPS_COMMON_H

#include <glib.h>

#include "sim_bench.h"

#include "biometric_host.h"
#include "vr2549.h"
#include "vrUsb.h"

namespace ops_bench
{

/* A host record of the module, discovered and opened on the emulated bus. */
inline bio_dev *open_module()
{
    GKeyFile *conf = g_key_file_new();
    g_key_file_set_boolean(conf, "vuro2549", "Enable", TRUE);
    bio_host_set_config(conf);
    bio_host_set_db_path("/var/lib/biometric-auth/bench.db");
    bio_dev *dev = static_cast<bio_dev *>(g_malloc0(sizeof(bio_dev)));
    ops_configure(dev, conf);
    g_key_file_unref(conf);
    vuro_ops_driver_init(dev);
    if (vuro_ops_discover(dev) != 1 || vuro_ops_open(dev) != 0)
        return nullptr;
    return dev;
}

inline void close_module(bio_dev *dev)
{
    if (!dev)
        return;
    vuro_ops_close(dev);
    vuro_ops_free(dev);
    g_free(dev);
}

} // namespace ops_bench

#endif
