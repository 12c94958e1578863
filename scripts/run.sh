#!/usr/bin/env bash
# Sets up the machine, builds the release build and runs the main job: a simulated machine with the emulated
# camera plugged in, driven through the system as a user's program would drive it: the machine console lists the
# camera and reads its storage, then the TWAIN application opens the data source with the acquisition window
# shown, saves the screen as saved/acquisition-window.png in the machine root, presses the window's Acquire All
# Images button and takes every picture of the camera through the data source into the same saved folder
# (picture-1.bmp and on). Arguments go to the machine console.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
build/default/bin/qdc-machine "$@"
root=${QDC_MACHINE_ROOT:-$HOME/.qdc518-machine}
# The acquisition window opens as a 640 x 480 frame centred on the 1024 x 768 screen; its Acquire All Images
# button lies at (75, 254) of its client area, behind a dialog frame of 3 pixels. The camera out of the box holds
# five pictures; other devices at least one.
expect=5
[[ -n ${QDC_MACHINE_DEVICES:-} ]] && expect=1
exec build/default/bin/qdc-twain --ui-png "$root/saved/acquisition-window.png" --click 270,401 --timeout 60 \
  --expect "$expect"
