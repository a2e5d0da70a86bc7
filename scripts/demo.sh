#!/usr/bin/env bash
# Sets up and builds the project, then runs the main job: a whole session of the
# host and the driver module against the simulated sensor, in a private mount
# namespace so that nothing is written to this machine's /var/log, /var/lib or /etc.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh default
exec tests/support/isolate --umockdev build/host/biohost --config build/biohost-demo.conf demo "$@"
