// A temporary directory per test, removed with everything in it afterwards.
#ifndef HOST_TEST_UTIL_H
#define HOST_TEST_UTIL_H

#include <string>

#include <glib.h>
#include <gtest/gtest.h>

class TempDirTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char *dir = g_dir_make_tmp("biohost-test-XXXXXX", nullptr);
        ASSERT_NE(dir, nullptr);
        dir_ = dir;
        g_free(dir);
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    std::string write_file(const std::string &name, const std::string &text) const
    {
        std::string p = path(name);
        EXPECT_TRUE(g_file_set_contents(p.c_str(), text.data(), (gssize)text.size(), nullptr));
        return p;
    }

    std::string dir_;
};

#endif
