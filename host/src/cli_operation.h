/*
 * Running one capture operation of the driver from the command line: the
 * operation runs on the calling thread and prints each prompt as the driver sets
 * it (through the host's notification observer); a watcher thread asks the
 * driver to stop when Ctrl-C is pressed or the time-out has passed.
 *
 * Ctrl-C: once the sensor is open, Ctrl-C no longer ends the program; it asks
 * the running (or the next) operation to stop, and the command still prints its
 * result and closes the sensor. Before that, Ctrl-C ends the program as usual.
 */
#ifndef BIOHOST_CLI_OPERATION_H
#define BIOHOST_CLI_OPERATION_H

#include <functional>

#include "cli.h"

/* Installs the Ctrl-C handler for the command / puts the old one back (after
 * the device has been closed and unloaded). */
void cli_interrupts_begin();
void cli_interrupts_end();
/* From now on (the sensor is open) Ctrl-C asks for a stop instead of ending the program. */
void cli_interrupts_guard();
/* Whether Ctrl-C was pressed while the sensor was open. */
bool cli_interrupted();

/* --timeout MS of the commands that wait for a finger (default: TimeoutMs). */
OptionSpec cli_timeout_option(const char *summary);

/* Loads the device, discovers and opens it; kExitOk or the exit code to give. */
int cli_open_device(HostContext &ctx);
/* Closes the sensor if it is open. */
void cli_close_device(HostContext &ctx);

struct OperationRun {
    int returned = -1;        /* what the operation returned */
    bool timed_out = false;   /* the time-out passed and the driver was asked to stop */
    bool interrupted = false; /* Ctrl-C asked the driver to stop */
};
/* Runs `op` with prompts printed; stops it on Ctrl-C, or when `timeout_ms` (> 0)
 * has passed. `wanted` is the operation's good result (OPS_VERIFY_MATCH, ...):
 * an operation stopped for the time-out gets its time-out result in the record. */
OperationRun cli_run_operation(HostContext &ctx, const std::function<int()> &op, int timeout_ms,
                               int wanted);
/* Prints the outcome in words; true when the result is `wanted`. */
bool cli_report_outcome(HostContext &ctx, int wanted);

#endif
