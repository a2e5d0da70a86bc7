/*
 * Running one capture operation of the driver from the command line: the
 * operation runs on the calling thread and prints each prompt as the driver sets
 * it (through the host's notification observer); Ctrl-C asks the driver to stop
 * from another thread.
 */
#ifndef BIOHOST_CLI_OPERATION_H
#define BIOHOST_CLI_OPERATION_H

#include <functional>

#include "cli.h"

/* Loads the device, discovers and opens it; kExitOk or the exit code to give. */
int cli_open_device(HostContext &ctx);
/* Runs `op` with prompts printed and Ctrl-C handled; returns what `op` returned. */
int cli_run_operation(HostContext &ctx, const std::function<int()> &op);
/* Prints the outcome in words; true when the result is `wanted`. */
bool cli_report_outcome(HostContext &ctx, int wanted);

#endif
