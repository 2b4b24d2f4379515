#!/bin/bash
# SPDX-License-Identifier: MIT
# The commands in scripts/ on this host: what they refuse, in one line,
# before they install, build or change anything, and quickly.
# - scripts/demo vxcan: where this host's kernel can make a vxcan pair, it
#   must show busemit's frame printed by buslisten; where it has no CAN
#   support, it must say so and end with 1 at once. As a user, it must
#   say that it needs root.
# - scripts/demo board on a host without can0 and can1 (this one has no
#   CAN): one line naming them, as root and as a user.
# - scripts/package with an architecture that the targets table does not
#   build for: one line naming those it does, exit status 2, nothing
#   changed (no architecture added to dpkg, none of the packages that it
#   installs for a cross architecture installed, no package folder).
# - --help and -h: the usage, exit status 0; an unknown argument: one
#   line and the usage on standard error, exit status 2.
# - without dpkg and apt-get (no Debian): one line that says so.
# - scripts/test as a user: one line that it needs root; on a machine
#   that is not amd64: one line that it cannot run there.
# - scripts/install-deps under CI, after scripts/test installed
#   everything up front: one line naming what it would install, before
#   it asks apt.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
scripts=$(cd "$here/../scripts" && pwd)
source "$here/check_lib.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# as_user COMMAND...: runs the command as the user nobody, on a machine
# that seems to have none of the packages that the scripts install (a
# dpkg-query that knows none), so that one that went on to install them
# would say that this needs root. The user runs a copy of the scripts
# that it can read, wherever this tree is (under /root, say).
mkdir "$work/bare" "$work/tree"
printf '#!/bin/sh\nexit 0\n' > "$work/bare/dpkg-query"
cp -r "$here/../scripts" "$here/../emulator" "$work/tree/"
chmod -R a+rX "$work"
chmod 755 "$work/bare/dpkg-query"
user_scripts=$work/tree/scripts
as_user() {
    if command -v setpriv > /dev/null; then
        setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=/nonexistent PATH="$work/bare:$PATH" "$@"
    else
        runuser -u nobody -- env HOME=/nonexistent PATH="$work/bare:$PATH" "$@"
    fi
}

# run NAME COMMAND...: runs the command, its standard output, standard
# error, exit status and time in milliseconds into $work/NAME.*.
run() {
    local name=$1 started status=0
    shift
    started=$(date +%s%N)
    "$@" > "$work/$name.stdout" 2> "$work/$name.stderr" < /dev/null || status=$?
    echo $(($(date +%s%N) / 1000000 - started / 1000000)) > "$work/$name.ms"
    echo $status > "$work/$name.status"
}

# check_refusal NAME STATUS LINES PATTERN LIMIT_MS: the run NAME ended with
# STATUS within LIMIT_MS, printed nothing on standard output and LINES
# lines on standard error, the first of which matches PATTERN.
check_refusal() {
    local name=$1 first
    first=$(head -n 1 "$work/$name.stderr")
    check_status "$name" "$2" "$work/$name.status"
    check_bytes "$name: nothing on standard output" "$work/$name.stdout" < /dev/null
    check_true "$name: $3 lines on standard error ($(wc -l < "$work/$name.stderr"))" \
        [ "$(wc -l < "$work/$name.stderr")" = "$3" ]
    check_true "$name: says '$first', expected '$4'" grep -Eq "$4" <<< "$first"
    check_true "$name: within $5 ms ($(cat "$work/$name.ms") ms)" [ "$(cat "$work/$name.ms")" -lt "$5" ]
}

# usage_lines SCRIPT: the lines of the script's usage.
usage_lines() {
    bash "$scripts/$1" --help | wc -l
}

# The packages that scripts/package installs for a cross architecture, as
# it asks install-deps for them for arm64 (a stand-in that records its
# arguments and stops it), named for aarch64.
mkdir "$work/recording"
cp -r "$here/../scripts" "$here/../emulator" "$work/recording/"
printf '#!/bin/sh\nprintf "%%s\\n" "$@" > "%s"\nexit 1\n' "$work/package.wants" \
    > "$work/recording/scripts/install-deps"
bash "$work/recording/scripts/package" arm64 > /dev/null 2>&1 || true
mapfile -t package_wants < <(awk '/^--/ { option = 1; next } !option { print } { option = 0 }' \
    "$work/package.wants" | sed 's/arm64/aarch64/')
check_true "scripts/package arm64 asks for crossbuild-essential-arm64 (${package_wants[*]})" \
    grep -qx crossbuild-essential-aarch64 <(printf '%s\n' "${package_wants[@]}")

# package_state: what scripts/package aarch64 could change: the
# architectures that dpkg knows, and the state of each package that it
# would install.
package_state() {
    dpkg --print-architecture
    dpkg --print-foreign-architectures
    dpkg-query -W -f='${db:Status-Abbrev} ${binary:Package} ${Version}\n' "${package_wants[@]}" 2> /dev/null || true
}
package_before=$(package_state)

echo "scripts/demo vxcan"
run vxcan bash "$scripts/demo" vxcan
# Whether this kernel can make a vxcan pair is asked with ip, as the demo does.
"$scripts/install-deps" --for "asking this kernel for a vxcan pair" iproute2
if unshare -n ip link add can0 type vxcan peer name can1 2> /dev/null; then
    echo "this kernel makes vxcan pairs: the demo runs the programs on one"
    check_status "the demo" 0 "$work/vxcan.status"
    echo "buslisten printed busemit's frame" |
        check_bytes "its last line says buslisten printed the frame" <(tail -n 1 "$work/vxcan.stdout")
else
    echo "this kernel has no CAN: the demo refuses"
    check_refusal vxcan 1 1 "^error: this machine's kernel has no CAN support \(.*scripts/demo shows" 2000
fi
run vxcan_user as_user bash "$user_scripts/demo" vxcan
check_refusal vxcan_user 1 1 "^error: scripts/demo vxcan needs root " 1000

echo "scripts/demo board on a host without can0 and can1"
if [ ! -e /sys/class/net/can0 ] && [ ! -e /sys/class/net/can1 ]; then
    run board bash "$scripts/demo" board
    check_refusal board 1 1 "^error: this machine has no can0, can1: " 1000
    run board_user as_user bash "$user_scripts/demo" board
    check_refusal board_user 1 1 "^error: this machine has no can0, can1: " 1000
fi

echo "scripts/package with an architecture that is not built for"
run package_aarch64 bash "$scripts/package" aarch64
check_refusal package_aarch64 2 $((1 + $(usage_lines package))) \
    "^error: cannot build for 'aarch64': the architectures are amd64 arm64 armhf( |$)" 1000
check_bytes "no architecture added, no package installed" <(package_state) <<< "$package_before"
check_true "no package folder made" [ ! -e "$here/../build/packages/aarch64" ]

echo "--help, -h and unknown arguments"
for script in demo test package; do
    for option in --help -h; do
        run "${script}_$option" bash "$scripts/$script" "$option"
        check_status "$script $option" 0 "$work/${script}_$option.status"
        check_true "$script $option: the usage" grep -q "^usage: scripts/$script " "$work/${script}_$option.stdout"
        check_bytes "$script $option: nothing on standard error" "$work/${script}_$option.stderr" < /dev/null
        check_true "$script $option: within 1000 ms" [ "$(cat "$work/${script}_$option.ms")" -lt 1000 ]
    done
done
run demo_host bash "$scripts/demo" raspberry
check_refusal demo_host 2 $((1 + $(usage_lines demo))) "^error: unknown host 'raspberry'$" 1000
run demo_row bash "$scripts/demo" arm64 5.10
check_refusal demo_row 2 $((1 + $(usage_lines demo))) "^error: unknown kernel row '5.10'$" 1000
run demo_more bash "$scripts/demo" board can0
check_refusal demo_more 2 $((1 + $(usage_lines demo))) "^error: scripts/demo board takes no more arguments$" 1000
run test_option bash "$scripts/test" --build-and-test
check_refusal test_option 2 $((1 + $(usage_lines test))) "^error: scripts/test does not pass '--build-and-test' on to ctest$" 1000
run package_more bash "$scripts/package" amd64 arm64
check_refusal package_more 2 $((1 + $(usage_lines package))) "^error: too many arguments$" 1000

echo "without dpkg and apt-get"
# This machine's commands, all but those two.
mkdir "$work/path"
find /usr/bin /usr/sbin -maxdepth 1 ! -type d ! -name dpkg ! -name apt-get -print0 |
    xargs -0 ln -sf -t "$work/path"
for script in demo test package; do
    run "${script}_no_debian" env PATH="$work/path" bash "$scripts/$script"
    check_refusal "${script}_no_debian" 1 1 \
        "^error: scripts/$script needs Debian 12 or 13 \(this machine has no dpkg, apt-get\)$" 1000
done

echo "scripts/test as a user"
run test_user as_user bash "$user_scripts/test"
check_refusal test_user 1 1 "^error: scripts/test needs root " 1000

echo "scripts/test on an arm64 machine"
# A dpkg that says arm64; as a user, so that a scripts/test that went on
# would stop at once, needing root.
mkdir "$work/arm64"
printf '#!/bin/sh\n[ "$1" != --print-architecture ] || { echo arm64; exit 0; }\nexec /usr/bin/dpkg "$@"\n' \
    > "$work/arm64/dpkg"
chmod 755 "$work/arm64" "$work/arm64/dpkg"
run test_arm64 as_user env PATH="$work/arm64:$work/bare:$PATH" bash "$user_scripts/test"
check_refusal test_arm64 1 1 "^error: scripts/test runs on an amd64 machine only \(this one is arm64\): " 1000

echo "scripts/install-deps under CI after scripts/test's install"
# A package that Debian does not have: an install-deps that went on to
# apt would end with apt's own lines.
run late_install env CI=true CANFD_BRINGUP_INSTALLED_BY=scripts/test \
    bash "$scripts/install-deps" --for "a late check" canfd-bringup-no-such-package
check_refusal late_install 1 1 "^error: installing canfd-bringup-no-such-package \(a late check\) while the tests of scripts/test run: scripts/test must do that before they start$" 1000
finish
