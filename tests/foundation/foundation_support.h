/*
 * Helpers of the foundation tests: running a piece of the module in a fresh
 * process, and reading and writing small files.
 *
 * The driver configuration is read once per process, so every case that
 * needs its own configuration runs in a forked child. The parent never calls
 * get_vuro_driver_config itself; the child reports through files and its exit
 * status, and the parent makes the assertions.
 */
#ifndef FOUNDATION_SUPPORT_H
#define FOUNDATION_SUPPORT_H

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace foundation
{

/* Exit status of fn() run in a forked child; 128 + signal when it was killed. */
inline int RunInChild(const std::function<int()> &fn)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int rc = fn();
        fflush(nullptr);
        _exit(rc);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

/* Sends the child's standard output to `path` (the host log lines). */
inline bool RedirectStdout(const std::string &path)
{
    return freopen(path.c_str(), "w", stdout) != nullptr;
}

inline bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/* A fresh directory under /tmp, removed with everything in it at the end. */
class TempDir
{
  public:
    TempDir()
    {
        char templ[] = "/tmp/vuro-foundation.XXXXXX";
        const char *made = mkdtemp(templ);
        path_ = made != nullptr ? made : "";
    }
    ~TempDir()
    {
        if (!path_.empty())
            nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    static int RemoveEntry(const char *path, const struct stat *, int, struct FTW *)
    {
        remove(path);
        return 0;
    }
    std::string path_;
};

} // namespace foundation

#endif
