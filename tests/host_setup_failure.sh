#!/bin/bash
# SPDX-License-Identifier: MIT
# Runs a program on this host with a stand-in sudo that only records the
# commands. This host has no can interface, so the set-up must fail:
# at the socket when the kernel has no CAN, else at the index lookup.
# Usage: host_setup_failure.sh PROGRAM CAN_SOCKET_PROBE
set -u
program=$1
probe=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/check_lib.sh"

case $(basename "$program") in
busemit)
    ifname=can1
    socket_failed='Create socket PF_CAN failed!'
    banner=$busemit_banner
    ;;
buslisten)
    ifname=can0
    socket_failed='Create socket PF_CAN failed'
    banner=$buslisten_banner
    ;;
*)
    echo "unknown program $program"
    exit 2
    ;;
esac

if [ -e "/sys/class/net/$ifname" ]; then
    echo "SKIPPED: this host has a real $ifname, which the program would drive"
    exit 77
fi

case $("$probe") in
none)
    echo "kernel without CAN: expecting the socket creation to fail"
    expected_error="$socket_failed: Address family not supported by protocol"
    ;;
can)
    echo "kernel with CAN and no $ifname: expecting the index lookup to fail"
    expected_error="ioctl interface index failed!: No such device"
    ;;
*)
    echo "the probe gave no answer"
    exit 1
    ;;
esac

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A program ended by SIGQUIT leaves no core file behind.
ulimit -c 0
mkdir "$work/bin"
cp "$here/../emulator/sudo-standin" "$work/bin/sudo"

# in_own_group [ENVIRONMENT...]: the program with its arguments and the
# stand-in sudo recording into sudo.log, in a process group of its own, as
# a terminal's foreground job is, which the stand-in interrupts as Ctrl-C
# does with SUDO_INTERRUPT; how it ended, "status N" or "signal N", into
# the file ended.
in_own_group() {
    # shellcheck disable=SC2086  # the arguments are split on purpose
    env SUDO_LOG="$work/sudo.log" PATH="$work/bin:$PATH" "$@" perl -e '
        my $ended = shift;
        system @ARGV;
        open(my $file, ">", $ended) or die "$ended: $!";
        print $file ($? & 127 ? "signal " . ($? & 127) : "status " . ($? >> 8)), "\n"' \
        "$work/ended" setsid "$program" $arguments < /dev/null
}

# run apart|together [ENVIRONMENT...]: in_own_group, with standard output
# and error into the files stdout and stderr, or both into stdout.
run() {
    local output=$1
    shift
    rm -f "$work/sudo.log" "$work/stderr"
    if [ "$output" = apart ]; then
        in_own_group "$@" > "$work/stdout" 2> "$work/stderr"
    else
        in_own_group "$@" > "$work/stdout" 2>&1
    fi
}

# Arguments are ignored, and so is a command that fails: all three
# commands run, then the banner, then the failure. Where both streams go
# into one file, the banner comes first.
for arguments in "" "--help foo"; do
    echo "arguments: '$arguments'"
    if [ -z "$arguments" ]; then
        run apart
        printf '%s\r\n' "$banner" | check_bytes "standard output is the banner alone" "$work/stdout"
        echo "$expected_error" | check_bytes "standard error is the one failure report" "$work/stderr"
    else
        echo "  with every command failing as ip does (exit status 2), both streams into one file"
        run together SUDO_EXIT=2
        { printf '%s\r\n' "$banner"; echo "$expected_error"; } |
            check_bytes "the banner, then the failure report" "$work/stdout"
    fi
    setup_commands "$ifname" | check_bytes "the three set-up commands, nothing after" "$work/sudo.log"
    echo "status 1" | check_bytes "set-up failure: exit status 1" "$work/ended"
done

# Ctrl-C during a set-up command ends the program at once by the signal:
# at sudo's password prompt, where sudo dies by it, at the first and at the
# second command; and while sudo runs the command on a terminal of its own,
# where sudo ends with 128 + the signal that ended the command (130 for
# SIGINT, 131 for SIGQUIT, from Ctrl-\).
arguments=
for interrupt in 1:SUDO_INTERRUPT=1:2 2:SUDO_INTERRUPT=2:2 1:SUDO_EXIT=130:2 1:SUDO_EXIT=131:3; do
    IFS=: read -r commands setting signal <<< "$interrupt"
    echo "interrupted: $setting"
    run apart "$setting"
    setup_commands "$ifname" | head -n "$commands" |
        check_bytes "no command after the interrupted one" "$work/sudo.log"
    echo "signal $signal" | check_bytes "ended by the signal" "$work/ended"
    check_bytes "nothing on standard output" "$work/stdout" < /dev/null
    check_bytes "nothing on standard error: no socket opened" "$work/stderr" < /dev/null
done

finish
