// Where the sample prints are: the environment's choice, the installed copy
// beside the running program, the source tree's, the configured prefix's.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "vuroprints/prints.h"

#ifndef VUROPRINTS_FROM_BINDIR
#define VUROPRINTS_FROM_BINDIR "../share/vurosfm03/prints"
#endif
#ifndef VUROPRINTS_INSTALL_DIR
#define VUROPRINTS_INSTALL_DIR "/usr/share/vurosfm03/prints"
#endif
#ifndef VUROPRINTS_SOURCE_DIR
#define VUROPRINTS_SOURCE_DIR "."
#endif

namespace vuroprints
{

namespace
{

bool is_dir(const std::string &path)
{
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/* <folder of the running program>/<VUROPRINTS_FROM_BINDIR>, or "" when the
 * program's path cannot be read. */
std::string beside_program()
{
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return "";
    std::string path(exe, static_cast<size_t>(n));
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return "";
    return path.substr(0, slash + 1) + VUROPRINTS_FROM_BINDIR;
}

} // namespace

std::string default_prints_dir()
{
    const char *env = std::getenv("VURO_PRINTS_DIR");
    if (env != nullptr && *env != '\0')
        return env;
    std::string installed = beside_program();
    if (is_dir(installed))
        return installed;
    if (is_dir(VUROPRINTS_SOURCE_DIR))
        return VUROPRINTS_SOURCE_DIR;
    return VUROPRINTS_INSTALL_DIR;
}

} // namespace vuroprints
