#!/bin/bash
# SPDX-License-Identifier: MIT
# The bench script in board mode (scripts/bench board) as it ran on the
# emulated host's can0 and can1: where the programs' set-up went as it
# should, its verdict that buslisten printed busemit's frame, exit status
# 0, and each program's output shown as it is; where the set-up commands
# that bring an interface up were skipped, the verdict that it did not,
# a non-zero exit status, busemit's, each interface's state and counters
# (ip -details -statistics), and the line of what that means.
# Usage: board_on_bus.sh HOST ROW RUN_DIR, with the boot that
# emulated_run.sh made into RUN_DIR.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/check_lib.sh"
source "$here/../emulator/common.sh"
guest_part "$3" board
warning=$(bitrate_warning "$1" "$kernel")

# section LOG TITLE: the lines of the bench's log under the line
# "== TITLE ==", up to the next such line.
section() {
    awk -v title="== $2 ==" '$0 == title { inside = 1; next } /^== / { inside = 0 } inside' "$1"
}

# check_outputs LOG BUSEMIT_TAIL BUSLISTEN_BLOCK STDERR: each program's
# standard output shown as it is: busemit's banner, frame and
# BUSEMIT_TAIL, buslisten's banner and BUSLISTEN_BLOCK; and each one's
# standard error, its set-up commands' own output: STDERR.
check_outputs() {
    { printf '%s\r\n' "$busemit_banner"; busemit_frame_lines; printf '%s' "$2"; } |
        check_bytes "busemit's standard output shown" <(section "$1" "busemit's standard output")
    { printf '%s\r\n' "$buslisten_banner"; printf '%s' "$3"; } |
        check_bytes "buslisten's standard output shown" <(section "$1" "buslisten's standard output")
    for program in busemit buslisten; do
        printf '%s' "$4" |
            check_bytes "$program's standard error shown" <(section "$1" "$program's standard error")
    done
}

echo "the bench with the programs' set-up:"
log=$out/success/log
check_status "the bench" 0 "$out/success/status"
# ip's warning, where the controllers cannot make 2 Mbit/s exactly.
check_outputs "$log" "" "$(listen_block standard 123 8 1 2 3 4 5 6 7 8)"$'\n' \
    "${warning:+$warning$'\n'}"
check_true "busemit's exit status 0 shown" grep -qx '== busemit ended with exit status 0 ==' "$log"
echo "buslisten printed busemit's frame" |
    check_bytes "the last line: buslisten printed busemit's frame" <(tail -n 1 "$log")

echo "the bench with the set-up commands that bring an interface up skipped:"
log=$out/failure/log
check_status "the bench" 1 "$out/failure/status"
# The set-up command that would warn never ran.
check_outputs "$log" $'Send  frame incompletely!\r\n' "" ""
check_true "busemit's exit status 1 shown" grep -qx '== busemit ended with exit status 1 ==' "$log"
for name in can0 can1; do
    state=$(section "$log" "$name: ip -details -statistics link show $name")
    check_true "$name is shown down: $(head -n 1 <<< "$state")" \
        grep -Eq "^[0-9]+: $name: <[A-Z_,]*> .* state DOWN " <<< "$state"
    check_true "$name's CAN state is shown: STOPPED" grep -Eq '^ +can .*state STOPPED ' <<< "$state"
    check_true "$name's CAN error counts are shown" \
        grep -Eq '^\s+re-started bus-errors arbit-lost error-warn error-pass bus-off' <<< "$state"
    for way in RX TX; do
        check_true "$name's $way errors are shown" grep -Eq "^ +$way: +bytes +packets +errors" <<< "$state"
    done
done
{
    echo "what that usually means: can1 did not come up with the programs' bit timing, so the frame" \
        "never went out: the set-up commands' own messages above (busemit's standard error) say why;" \
        "can0 did not come up either (buslisten's set-up commands' messages above say why)"
    echo "buslisten did not print busemit's frame"
} | check_bytes "the last lines: what it means, and that buslisten did not print the frame" \
    <(tail -n 2 "$log")
finish
