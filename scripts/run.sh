#!/usr/bin/env bash
# Sets up the machine, builds the release build and runs the main job: a simulated machine with the emulated
# camera plugged in, driven through the system as a user's program would drive it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
exec build/default/bin/qdc-machine "$@"
