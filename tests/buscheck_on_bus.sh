#!/bin/bash
# SPDX-License-Identifier: MIT
# buscheck as it ran on the emulated host's can0 and can1
# (tests/guest/buscheck_case): on the good bus, with other traffic, it
# passes, showing each program's output as it is; where the interfaces
# did not come up, loopback was left on can1, or can1 is a classic CAN
# controller while another node sends busemit's very frame, it fails with
# the right stage and hint; interrupted, or terminated at a password
# prompt, it leaves nothing it started behind. With the part
# buscheck_apart: on a host whose can0 and can1 are on two buses, it fails
# with the hint that they are not on one bus, and a frame of its own that
# was not reported sent does not stay in can0's queue.
# Usage: buscheck_on_bus.sh HOST ROW RUN_DIR [buscheck_apart], with the
# boot that emulated_run.sh made into RUN_DIR.
set -u
here=$(cd "$(dirname "$0")" && pwd)
source "$here/check_lib.sh"
source "$here/../emulator/common.sh"
guest_part "$3" "${4:-buscheck}"
warning=$(bitrate_warning "$1" "$kernel")
data_bitrate=$(host_data_bitrate "$1")

classic_stage='classic frame, can1 to can0, 500 kbit/s'
read_back_stage='bit timing and modes of can0 and can1, read back'
fd_stage='CAN FD frame with bit-rate switch, CAN to CAN, 2 Mbit/s data phase'
passed="buscheck: the board passed: classic frames and the CAN FD data phase cross between can0 and can1 both ways"
failed_verdict='buscheck: the board FAILED the check'

# section CASE TITLE: the lines of the case's log under "== TITLE ==", up
# to the next such line.
section() {
    awk -v title="== $2 ==" '$0 == title { inside = 1; next } /^== / { inside = 0 } inside' "$out/$1/log"
}

# stage_line CASE NAME: the case's line for the stage.
stage_line() {
    grep -F "$2: " "$out/$1/log"
}

# holds TEXT PART: TEXT holds PART, byte for byte.
holds() {
    [[ "$1" == *"$2"* ]]
}

# check_ended CASE STATUS: the exit status, and nothing buscheck started
# left running.
check_ended() {
    check_status "$1" "$2" "$out/$1/status"
    check_bytes "$1: nothing left running" "$out/$1/left" < /dev/null
}

# check_stages CASE CLASSIC READ_BACK FD_FORTH FD_BACK: each stage's line,
# "ok" or what failed.
check_stages() {
    local stage result case=$1
    shift
    for stage in "$classic_stage" "$read_back_stage" "${fd_stage/CAN to CAN/can1 to can0}" \
        "${fd_stage/CAN to CAN/can0 to can1}"; do
        result=ok
        [ "$1" = ok ] || result="FAILED: $1"
        echo "$stage: $result" | check_bytes "$case: $stage" <(stage_line "$case" "$stage")
        shift
    done
}

# check_failed CASE HINT: the line of what it usually means, and the verdict.
check_failed() {
    { echo "what that usually means: $2"; echo "$failed_verdict"; } |
        check_bytes "$1: the hint and the verdict" <(tail -n 2 "$out/$1/log")
}

if [ "${4:-}" = buscheck_apart ]; then
    echo "can0 and can1 on two buses"
    check_ended apart 1
    check_stages apart "busemit's frame was reported sent, but buslisten printed no block of it" ok \
        "can1 reported it sent, but can0 received nothing" "can0 reported it sent, but can1 received nothing"
    check_failed apart "frames were reported sent, so some node acknowledged them, but the other channel received none: can0 and can1 are not on one bus"
    echo "can0's CAN FD frame held in its queue for longer than buscheck waits"
    check_ended held 1
    check_true "can0 set up again, its frame dropped" \
        grep -qx 'setting can0 up again with the same commands, so that its controller drops the CAN FD frame that nothing took' \
        "$out/held/log"
    check_true "nothing left in can0's queue: $(grep -o 'backlog.*' "$out/held/queue")" \
        grep -q 'backlog 0b 0p' "$out/held/queue"
    finish
fi

echo "the good bus, with other traffic, another listener on can0 and a slow password prompt"
check_ended good 0
shown=$(section good "buslisten's standard output")
printf '%s\r\n' "$buslisten_banner" | check_bytes "buslisten's banner shown first" <(head -n 1 <<< "$shown")
check_true "buslisten's block of busemit's frame shown as it is, among the others'" \
    holds "$shown" "$(listen_block standard 123 8 1 2 3 4 5 6 7 8)"
{ printf '%s\r\n' "$busemit_banner"; busemit_frame_lines; } |
    check_bytes "busemit's standard output shown as it is" <(section good "busemit's standard output")
for program in buslisten busemit; do
    printf '%s' "${warning:+$warning$'\n'}" |
        check_bytes "$program's standard error shown: its commands' own" <(section good "$program's standard error")
done
check_true "busemit's exit status shown" grep -qx '== busemit ended with exit status 0 ==' "$out/good/log"
{ setup_commands can0; setup_commands can1; echo 'ifconfig can1 down'; setup_commands can1
  echo 'ifconfig can1 down'; } |
    check_bytes "the commands: buslisten's, busemit's, can1 up again and down" "$out/good/sudo.log"
table=$(section good "read back from the kernel, can0 and can1 as the set-up commands left them")
for row in 'link +up +up' 'CAN FD +on +on' \
    'bit rate +500000 \(sample point [0-9.]+%\) +500000 \(sample point [0-9.]+%\)' \
    "data bit rate +$data_bitrate \(sample point [0-9.]+%\) +$data_bitrate \(sample point [0-9.]+%\)"; do
    check_true "the read-back shows: $row" grep -Eqx "$row" <<< "$table"
done
# Where the controllers' clock cannot make 2 Mbit/s, a warning names the
# rate of both, and the check passes all the same.
warnings=0
[ "$data_bitrate" = 2000000 ] || warnings=1
check_true "a warning for a data bit rate off 2 Mbit/s ($warnings)" \
    [ "$(grep -c "^warning: can0 and can1 run a data bit rate of $data_bitrate bit/s, " <<< "$table")" = $warnings ]
check_stages good ok ok ok ok
echo "$passed" | check_bytes "the verdict" <(tail -n 1 "$out/good/log")

echo "the commands that bring an interface up skipped"
check_ended skip_up 1
check_stages skip_up "busemit ended with exit status 1 (Send  frame incompletely!)" "can0 is down" \
    "can1 refused it (write: Network is down)" "can0 refused it (write: Network is down)"
check_failed skip_up "can0 and can1 did not come up with the set-up commands: their own messages above say why (sudo refused, or the driver refused the timing)"

echo "loopback left on can1"
check_ended loopback 1
echo "$read_back_stage: FAILED: can1 loopback is on: its frames need no other node" |
    check_bytes "loopback: the read-back fails" <(stage_line loopback "$read_back_stage")
check_failed loopback "loopback was left on can1 by an earlier ip command, which the set-up commands do not clear: sudo ip link set can1 down; sudo ip link set can1 type can loopback off presume-ack off listen-only off"

echo "a classic CAN controller as can1, while can0 sends busemit's very frame"
if ! grep -qw "$2" <<< "$(host_classic_rows "$1")"; then
    echo "  the targets table gives the $1 host no classic CAN interface on row $2: no case to run"
    check_true "as the targets table says, there was no classic can1" [ ! -e "$out/classic/status" ]
else
    check_ended classic 1
    # Where the kernel sets the nominal bit rate, busemit's frame goes out
    # as a classic frame; where it refuses the whole command, can1 stays
    # down, and can0's frames that look like busemit's must not pass.
    classic=ok
    [ "$(kernel_fact classic-bitrate "$kernel")" = nominal ] ||
        classic="FAILED: busemit ended with exit status 1 (Send  frame incompletely!)"
    { echo "$classic_stage: $classic"
      echo "$read_back_stage: FAILED: can1 has a classic CAN controller, which cannot run CAN FD"; } |
        check_bytes "classic: the classic stage and the read-back" \
            <(stage_line classic "$classic_stage"; stage_line classic "$read_back_stage")
    check_failed classic "can1 has a classic CAN controller only, which cannot run the CAN FD data phase (ip -details link show lists no dbitrate for it)"
fi

echo "Ctrl-C at busemit's first command, a hang-up at its last"
for interrupt in interrupt:130:1:INT hangup:129:3:HUP; do
    IFS=: read -r case status commands signal <<< "$interrupt"
    check_ended "$case" "$status"
    { setup_commands can0; setup_commands can1 | head -n "$commands"; } |
        check_bytes "$case: no command after the interrupted one" "$out/$case/sudo.log"
    echo "buscheck: interrupted by SIG$signal; all that it started has ended" |
        check_bytes "$case: it says so last" <(tail -n 1 "$out/$case/log")
done

if [ -e "$out/terminate/status" ]; then
    echo "SIGTERM at a password prompt that outlasted every limit"
    check_true "still waiting after the longest limit" grep -q '(buscheck)' "$out/terminate/waiting"
    check_true "no wait gave up" [ -z "$(grep 'gave up' "$out/terminate/log")" ]
    check_ended terminate 143
    echo "buscheck: interrupted by SIGTERM; all that it started has ended" |
        check_bytes "it says so last" <(tail -n 1 "$out/terminate/log")
fi

finish
