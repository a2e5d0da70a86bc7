// A private temporary directory for one test, removed with everything in it
// when the owner goes away.
#ifndef VURO_TEST_TEMP_DIR_H
#define VURO_TEST_TEMP_DIR_H

#include <filesystem>
#include <string>
#include <system_error>

#include <glib.h>

class TempDir
{
  public:
    explicit TempDir(const char *prefix)
    {
        std::string name = std::string(prefix) + "-XXXXXX";
        if (char *dir = g_dir_make_tmp(name.c_str(), nullptr)) {
            path_ = dir;
            g_free(dir);
        }
    }
    ~TempDir()
    {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    /* Empty when the directory could not be made. */
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

#endif
