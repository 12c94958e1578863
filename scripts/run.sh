#!/usr/bin/env bash
# Sets up the machine, builds the release build and runs the main job: a simulated machine with the emulated
# camera plugged in, driven through the system as a user's program would drive it: the machine console lists the
# camera and reads its storage, then the TWAIN application opens the data source with the acquisition window
# shown (the screen saved as saved/acquisition-window.png in the machine root) and takes the pictures acquired
# in it into the same saved folder. Arguments go to the machine console.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
build/default/bin/qdc-machine "$@"
root=${QDC_MACHINE_ROOT:-$HOME/.qdc518-machine}
exec build/default/bin/qdc-twain --ui-png "$root/saved/acquisition-window.png" --timeout 5 --expect 0
