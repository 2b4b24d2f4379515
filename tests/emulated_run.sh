#!/bin/bash
# SPDX-License-Identifier: MIT
# Boots the emulated host once with a guest script and its files (see
# emulator/run-guest), what it gives back into OUT_DIR: guest/programs_cases,
# both programs' cases, the package's as-installed test and, where they
# come along, buscheck's, for busemit_on_bus.sh, buslisten_on_bus.sh,
# autopkgtest_on_bus.sh and buscheck_on_bus.sh to check. When there is no
# kernel of the row to boot, it is skipped (77) and leaves the reason in
# OUT_DIR/skipped, for the checks to skip as well.
# Usage: emulated_run.sh HOST ROW OUT_DIR SCRIPT [FILE...]
set -u
here=$(cd "$(dirname "$0")" && pwd)
out=$3
rm -rf "$out"
mkdir -p "$out"
"$here/../emulator/run-guest" "$@" 2> "$out/run.log"
status=$?
cat "$out/run.log" >&2
[ $status != 77 ] || grep '^skipped: ' "$out/run.log" > "$out/skipped"
exit $status
