#!/usr/bin/env bash
# Sets up and builds the project, then runs the whole test suite.
# Usage: scripts/test.sh [preset]   (default, asan, tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
scripts/setup.sh "$preset"
ctest --preset "$preset" -j 4 "${@:2}"
