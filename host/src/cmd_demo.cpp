/*
 * demo: a whole session on a simulated sensor, told step by step: enroll a
 * finger, verify it, verify another finger, identify, delete. The simulated
 * person presses a moment after the sensor asks for the finger.
 */
#include <stdio.h>

#include <chrono>

#include "cli_operation.h"
#include "cli_simulate.h"

namespace
{

constexpr int kUid = 1000;
constexpr int kIndex = 1;
constexpr const char *kIndexName = "right index";
constexpr const char *kEnrolledFinger = "whorl";
constexpr const char *kOtherFinger = "arch";
/* Presses queued for the enrollment: enough for ten to merge, with the
 * presses refused for adding too little of the finger (six at most) and some
 * refused for overlapping the template too little. */
constexpr int kEnrollPresses = 40;
/* A person whose finger is not recognised tries again, a few times. */
constexpr int kAttempts = 3;

struct Demo {
    HostContext &ctx;
    int step = 0;
    int failures = 0;

    void title(const char *text) { printf("\n%d. %s\n", ++step, text); }

    /* One operation on the open sensor, `wanted` its good result; the result it
     * ended with. After Ctrl-C the remaining steps are skipped. */
    int run(const std::function<int()> &op, int presses, bool enroll, int wanted)
    {
        if (cli_interrupted()) {
            printf("%s", _("   Skipped: Ctrl-C was pressed.\n"));
            return -1;
        }
        cli_sim_press(presses, enroll);
        OperationRun r = cli_run_operation(ctx, op, cli_config_timeout_ms(ctx), wanted);
        cli_sim_clear_presses();
        int result = bio_get_ops_result(ctx.dev);
        printf(_("   Result: %s.\n"), bio_get_ops_result_mesg(ctx.dev));
        if (result == OPS_IDENTIFY_MATCH)
            printf(_("   The finger belongs to user %d.\n"), r.returned);
        return result;
    }

    /* Runs `op` with one press until it gives `wanted`, as a person would retry. */
    void expect_with_retries(const std::function<int()> &op, int wanted)
    {
        for (int attempt = 1; attempt <= kAttempts; attempt++) {
            if (run(op, 1, false, wanted) == wanted)
                return;
            if (attempt < kAttempts && !cli_interrupted())
                printf("%s", _("   Not recognised this time; the person presses again.\n"));
        }
        failures++;
    }

    void expect(int result, int wanted)
    {
        if (result != wanted)
            failures++;
    }
};

int cmd_demo(HostContext &ctx, const CommandArgs &)
{
    auto t0 = std::chrono::steady_clock::now();
    int rc = cli_sim_start(ctx);
    if (rc == kExitOk)
        rc = cli_open_device(ctx);
    if (rc != kExitOk)
        return rc;
    printf("%s", _("A whole session of the vuro2549 driver on a simulated sensor: the host loads "
                   "the\ndriver module, which talks to the sensor over USB (libusb) and stores "
                   "templates.\n"));
    Demo demo{ctx};
    bio_dev *dev = ctx.dev;

    cli_sim_set_finger(kEnrolledFinger);
    demo.title(_("Enroll: the driver asks for ten presses of the same finger and merges them."));
    printf(_("   User %d enrolls the \"%s\" finger as finger %d (\"%s\").\n"), kUid,
           kEnrolledFinger, kIndex, kIndexName);
    demo.expect(demo.run([&] { return bio_ops_enroll(dev, kUid, kIndex, kIndexName); },
                         kEnrollPresses, true, OPS_ENROLL_SUCCESS),
                OPS_ENROLL_SUCCESS);

    demo.title(_("Verify: the same finger, against finger 1 of the user."));
    demo.expect_with_retries([&] { return bio_ops_verify(dev, kUid, kIndex); }, OPS_VERIFY_MATCH);

    cli_sim_set_finger(kOtherFinger);
    demo.title(_("Verify: another finger (\"arch\"), which was never enrolled."));
    demo.expect(
        demo.run([&] { return bio_ops_verify(dev, kUid, kIndex); }, 1, false, OPS_VERIFY_NO_MATCH),
        OPS_VERIFY_NO_MATCH);

    cli_sim_set_finger(kEnrolledFinger);
    demo.title(_("Identify: whose finger is it, among the user's enrolled fingers?"));
    demo.expect_with_retries([&] { return bio_ops_identify(dev, kUid, 0, -1); },
                             OPS_IDENTIFY_MATCH);

    cli_close_device(ctx);
    demo.title(_("Clean: delete the user's enrolled fingers (database record and template file)."));
    if (cli_interrupted()) {
        printf("%s", _("   Skipped: Ctrl-C was pressed.\n"));
        demo.failures++;
    } else {
        bio_ops_clean(dev, kUid, 0, -1);
        printf(_("   Result: %s.\n"), bio_get_ops_result_mesg(dev));
        demo.expect(bio_get_ops_result(dev), OPS_CLEAN_SUCCESS);
    }

    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (demo.failures == 0)
        printf(_("\nEvery step ended as expected (%.1f s).\n"), seconds);
    else
        printf(_("\n%d step(s) did not end as expected (%.1f s).\n"), demo.failures, seconds);
    return demo.failures == 0 ? kExitOk : kExitFailed;
}

const HostCommand kDemoCommands[] = {
    {"demo",
     N_("a whole scripted session on a simulated sensor: enroll, verify, identify, clean"),
     cmd_demo,
     {}},
};
BIOHOST_COMMANDS(5, kDemoCommands);

} // namespace
