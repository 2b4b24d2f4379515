#!/bin/bash
# SPDX-License-Identifier: MIT
# buscheck on this host, which has no can0 and no can1: --help and
# --version answer, an unknown argument is a usage error (2), and without
# the interfaces it says so in one line and runs no command.
# Usage: buscheck_on_host.sh BUSCHECK VERSION
set -u
buscheck=$1
here=$(cd "$(dirname "$0")" && pwd)
source "$here/check_lib.sh"
if [ -e /sys/class/net/can0 ] || [ -e /sys/class/net/can1 ]; then
    echo "SKIPPED: this host has a real can0 or can1, which buscheck would drive"
    exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cp "$here/../emulator/sudo-standin" "$work/bin/sudo"

# run NAME ARGUMENT...: buscheck with the stand-in sudo first on PATH; its
# outputs and exit status into $work/NAME.*.
run() {
    local name=$1
    shift
    SUDO_LOG=$work/sudo.log PATH="$work/bin:$PATH" "$buscheck" "$@" > "$work/$name.stdout" \
        2> "$work/$name.stderr" < /dev/null
    echo $? > "$work/$name.status"
}

run help --help
check_status "--help" 0 "$work/help.status"
check_true "--help: the usage" grep -q '^usage: buscheck \[--help | --version\]$' "$work/help.stdout"
check_bytes "--help: nothing on standard error" "$work/help.stderr" < /dev/null
run version --version
check_status "--version" 0 "$work/version.status"
echo "buscheck (canfd-bringup) $2" | check_bytes "--version: the version" "$work/version.stdout"
run unknown --frobnicate
check_status "an unknown argument" 2 "$work/unknown.status"
check_bytes "an unknown argument: nothing on standard output" "$work/unknown.stdout" < /dev/null
echo "buscheck: unknown argument '--frobnicate'" |
    check_bytes "an unknown argument: named first" <(head -n 1 "$work/unknown.stderr")
run missing
check_status "no can0, no can1" 1 "$work/missing.status"
check_bytes "no can0, no can1: nothing on standard output" "$work/missing.stdout" < /dev/null
check_true "no can0, no can1: one line ($(wc -l < "$work/missing.stderr"))" \
    [ "$(wc -l < "$work/missing.stderr")" = 1 ]
check_true "no can0, no can1: named ($(cat "$work/missing.stderr"))" \
    grep -q '^buscheck: this machine has no can0 and no can1 ' "$work/missing.stderr"
check_true "no can0, no can1: no command run" [ ! -e "$work/sudo.log" ]
finish
