/*
 * The simulated sensor behind --simulate and demo: an emulated USB bus
 * (umockdev) with one sensor of the chosen model, in this process, and the
 * finger that presses it. Presses land a moment after the driver arms the
 * sensor, as a person's would.
 */
#ifndef BIOHOST_CLI_SIMULATE_H
#define BIOHOST_CLI_SIMULATE_H

#include <stdint.h>

#include <string>

#include "cli.h"

/* Whether --simulate (or demo) put a simulated sensor in place. */
bool cli_sim_active();
/* Asks for a simulated sensor of `pid` for this command (before the driver first
 * uses USB); false when the model is unknown. */
bool cli_sim_request(HostContext &ctx, uint16_t pid);
/* Starts a simulated sensor of the requested model (0x2549 when none was asked
 * for) now, if none runs yet; kExitOk or kExitSetup. */
int cli_sim_start(HostContext &ctx);
/* The finger that presses (a name of the impression library); false when unknown. */
bool cli_sim_set_finger(const std::string &name);
std::string cli_sim_finger();
/* Queues `count` presses of the current finger: enrollment presses (the finger is
 * moved between them) or probes. */
void cli_sim_press(int count, bool enroll);
/* Takes back presses that were not used. */
void cli_sim_clear_presses();
uint16_t cli_sim_model();

#endif
