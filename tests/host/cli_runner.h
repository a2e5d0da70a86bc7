// Runs the biohost binary and collects its exit status and output.
#ifndef CLI_RUNNER_H
#define CLI_RUNNER_H

#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

// Runs the host program to its end with the given arguments and environment, and hands back both
// output streams with an exit code that stays -1 when the child did not start or was ended by a
// signal.
struct CliRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

/* `child_setup` runs in the child before biohost starts (e.g. to drop privileges). */
inline CliRun run_biohost(const std::vector<std::string> &args,
                          const std::vector<std::pair<std::string, std::string>> &env = {},
                          GSpawnChildSetupFunc child_setup = nullptr)
{
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(BIOHOST_EXE));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    // g_spawn_sync finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    char **envp = g_get_environ();
    for (const auto &kv : env)
        envp = g_environ_setenv(envp, kv.first.c_str(), kv.second.c_str(), TRUE);

    CliRun run;
    char *out = nullptr;
    char *err = nullptr;
    int status = 0;
    GError *error = nullptr;
    gboolean ok = g_spawn_sync(nullptr, argv.data(), envp, G_SPAWN_DEFAULT, child_setup, nullptr,
                               &out, &err, &status, &error);
    g_strfreev(envp);
    EXPECT_TRUE(ok) << (error ? error->message : "");
    if (error)
        g_error_free(error);
    // The wait status is packed: on Linux an exit with 3 arrives as 768, so it has to be unpacked.
    if (ok && WIFEXITED(status))
        run.exit_code = WEXITSTATUS(status);
    // Null when the spawn failed, and a std::string cannot be built from null.
    run.out = out ? out : "";
    run.err = err ? err : "";
    g_free(out);
    g_free(err);
    return run;
}

#endif
