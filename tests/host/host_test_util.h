// A temporary directory per test, removed with everything in it afterwards.
#ifndef HOST_TEST_UTIL_H
#define HOST_TEST_UTIL_H

#include <string>

#include <glib.h>
#include <gtest/gtest.h>

#include "temp_dir.h"

// Gives each test a fresh directory, refuses to start without one, and builds paths and files
// inside it.
class TempDirTest : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    std::string write_file(const std::string &name, const std::string &text) const
    {
        std::string p = path(name);
        EXPECT_TRUE(g_file_set_contents(p.c_str(), text.data(), (gssize)text.size(), nullptr));
        return p;
    }

    TempDir tmp_{"biohost-test"};
    // Members are initialised in the order of declaration, so tmp_ has to stay above this copy of
    // its path.
    const std::string dir_ = tmp_.path();
};

#endif
