/*
 * What the capture-operation benchmarks share: they run in the private mount
 * namespace on an emulated USB bus (they restart themselves through
 * tests/support/isolate --umockdev), with the module linked in and a host
 * record made by ops_configure, exactly as the host makes it.
 */
#ifndef OPS_COMMON_H
#define OPS_COMMON_H

#include <glib.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <vurosim/usbsim.h>

#include "biometric_host.h"
#include "vr2549.h"
#include "vrUsb.h"

namespace ops_bench
{

/* Restarts this program in the private mount namespace under umockdev. */
inline void isolate(char **argv)
{
    const char *iso = getenv("VURO_ISOLATED");
    if (iso && strcmp(iso, "1") == 0)
        return;
    std::string here = __FILE__;
    std::string script = here.substr(0, here.rfind('/')) + "/../tests/support/isolate";
    std::vector<char *> args = {const_cast<char *>(script.c_str()),
                                const_cast<char *>("--umockdev")};
    for (char **a = argv; *a; a++)
        args.push_back(*a);
    args.push_back(nullptr);
    execv(script.c_str(), args.data());
    perror("isolate");
    exit(127);
}

inline double process_cpu_ms()
{
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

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
