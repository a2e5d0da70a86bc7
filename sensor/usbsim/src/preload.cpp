// Making sure umockdev's preload library is in the process: it must be there
// from the start, so the program runs itself again with LD_PRELOAD set.
#include "vurosim/usbsim.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace vurosim
{

namespace
{

constexpr char kPreload[] = "libumockdev-preload.so.0";
constexpr char kPreloadTag[] = "libumockdev-preload";

void prepend_env(const char *name, const std::string &value, const char *sep)
{
    std::string v = value;
    const char *old = getenv(name);
    if (old != nullptr && *old != '\0')
        v += sep + std::string(old);
    setenv(name, v.c_str(), 1);
}

} // namespace

bool preload_active()
{
    const char *p = getenv("LD_PRELOAD");
    return p != nullptr && strstr(p, kPreloadTag) != nullptr;
}

void reexec_with_preload(char **argv)
{
    if (preload_active())
        return;
    prepend_env("LD_PRELOAD", kPreload, ":");
    // The preload then comes before the sanitizer runtime, which ASan refuses
    // unless told not to check the link order.
    const char *asan = getenv("ASAN_OPTIONS");
    std::string opts = "verify_asan_link_order=0";
    if (asan != nullptr && *asan != '\0')
        opts = std::string(asan) + ":" + opts;
    setenv("ASAN_OPTIONS", opts.c_str(), 1);
    execv("/proc/self/exe", argv);
    perror("vurosim: cannot execute the program again");
    _exit(127);
}

} // namespace vurosim
