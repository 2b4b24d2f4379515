#!/bin/bash
# SPDX-License-Identifier: MIT
# The commands on an arm64 Debian 12 machine, as a board's: a minimal
# arm64 tree, run here under QEMU's user-mode emulation (binfmt_misc), so
# that its compiler, apt and programs are arm64's own. In the tree:
# - scripts/demo (the emulated hosts), scripts/demo board (no can0, can1)
#   and scripts/test refuse in one line, installing nothing;
# - build_programs (scripts/demo board and vxcan) asks for the tree's own
#   gcc and g++, not the targets table's cross compilers;
# - scripts/package builds the arm64 package natively, apt installs it,
#   and its buscheck, on a machine without can0 and can1, says so in one
#   line on standard error, prints nothing else, ends with 1 and runs
#   nothing through sudo.
# What can be made once is kept in the emulator's cache, each as a tarball
# in a folder named after a digest of what makes it: the tree as
# debootstrap made it, and the tree with what the first run's
# scripts/package and apt install installed; and the package that
# scripts/package made there, keyed also by every source file. Each run
# unpacks a fresh copy, on a core of its own (as a guest takes one), and
# builds the package there where its sources or the tree changed.
# Skipped (77), saying why in one line, where binfmt_misc or Debian's
# archive cannot be had.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../emulator/common.sh"
source "$here/check_lib.sh"

release=bookworm
binfmt=/proc/sys/fs/binfmt_misc
entry=canfd-bringup-arm64
run_dir=$cache_root/native-tree-run
tree=$run_dir/tree
out=$run_dir/out
mounted=no

# skip WHY: ends the test as skipped, saying why.
skip() {
    echo "skipped: $1"
    rm -f "$failures_file"
    exit 77
}

# give_up WHAT: ends the test as failed at once.
give_up() {
    echo "FAIL: $1"
    rm -f "$failures_file"
    exit 1
}

# cleanup: removes this test's binfmt_misc entry and its tree; unmounts
# binfmt_misc where this test mounted it.
cleanup() {
    [ ! -e "$binfmt/$entry" ] || echo -1 > "$binfmt/$entry"
    [ "$mounted" = no ] || umount "$binfmt"
    rm -rf --one-file-system "$run_dir"
}

# register_entry: runs arm64 executables with QEMU, as Debian's
# qemu-user-static would (the same magic and mask), under this test's own
# name. F: the interpreter is opened now, so that it also runs in the
# tree, which has none. An entry of that name left by a run that was
# killed is replaced.
register_entry() {
    local qemu magic mask
    qemu=$(command -v qemu-aarch64-static)
    magic='\x7f\x45\x4c\x46\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
    mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
    [ ! -e "$binfmt/$entry" ] || echo -1 > "$binfmt/$entry"
    printf '%s\n' ":$entry:M::$magic:$mask:$qemu:F" > "$binfmt/register"
}

# make_base TARBALL: the arm64 tree as debootstrap makes it (minbase, its
# second stage run under emulation), from this machine's Debian archive.
# man-db does not index the manual pages at each install, as in Debian's
# build trees: under emulation that takes long.
make_base() {
    local root=$run_dir/base
    echo "making a minimal arm64 Debian $release tree with debootstrap (first time only)"
    if ! { debootstrap --arch=arm64 --variant=minbase --foreign "$release" "$root" "$archive" &&
        in_tree "$root" - /debootstrap/debootstrap --second-stage &&
        echo 'man-db man-db/auto-update boolean false' | in_tree "$root" - debconf-set-selections; } \
        > "$run_dir/debootstrap.log" 2>&1; then
        cat "$run_dir/debootstrap.log"
        give_up "debootstrap of an arm64 Debian $release tree failed"
    fi
    mkdir -p "${1%/*}"
    tar -C "$root" -cf "$1.$$" . && mv "$1.$$" "$1"
    rm -rf --one-file-system "$root"
}

# keep_installed TARBALL: the tree as this run's installs left it, without
# the package, the source tree, the downloaded packages and the package
# lists (an install in a later run fetches them again): what later runs
# start from.
keep_installed() {
    if ! in_tree "$tree" - sh -c 'dpkg --purge canfd-bringup && apt-get clean &&
        rm -rf /root/canfd-bringup /var/lib/apt/lists/*' > "$out/keep.log" 2>&1; then
        cat "$out/keep.log"
        give_up "removing the package from the tree failed"
    fi
    mkdir -p "${1%/*}"
    tar -C "$tree" -cf "$1.$$" . && mv "$1.$$" "$1"
    touch "${1%/*}/used"
}

# step NAME COMMAND...: runs the command as root in the tree, in its copy
# of the source tree; its standard output, standard error and exit status
# into $out/NAME.*.
step() {
    local name=$1 status=0 started=$SECONDS
    shift
    in_tree "$tree" - sh -c 'cd /root/canfd-bringup && exec "$@"' - "$@" \
        > "$out/$name.stdout" 2> "$out/$name.stderr" < /dev/null || status=$?
    echo $status > "$out/$name.status"
    echo "  $name: $((SECONDS - started)) s"
}

# check_done NAME WHAT: the step ended with 0; else the test ends, with
# the end of what it said.
check_done() {
    [ "$(cat "$out/$1.status")" = 0 ] && return
    tail -n 5 "$out/$1.stdout"
    { grep -i -m 10 'error' "$out/$1.stderr" && echo ...; tail -n 10 "$out/$1.stderr"; } || true
    give_up "$2 (exit status $(cat "$out/$1.status"))"
}

# check_one_line NAME STATUS PATTERN: the step ended with STATUS, printed
# nothing on standard output and one line on standard error, which matches
# the extended regular expression PATTERN.
check_one_line() {
    local name=$1 line
    line=$(cat "$out/$name.stderr")
    check_status "$name" "$2" "$out/$name.status"
    check_bytes "$name: nothing on standard output" "$out/$name.stdout" < /dev/null
    check_true "$name: one line on standard error ($(wc -l < "$out/$name.stderr"))" \
        [ "$(wc -l < "$out/$name.stderr")" = 1 ]
    check_true "$name: says '$line', expected '$3'" grep -Eq "$3" <<< "$line"
}

# installed: what dpkg has installed in the tree, and its architectures.
installed() {
    cat "$tree/var/lib/dpkg/status"
    cat "$tree/var/lib/dpkg/arch" 2> /dev/null || true
}

[ "$(id -u)" = 0 ] || skip "the arm64 tree needs root (binfmt_misc, debootstrap, chroot)"
[ "$(dpkg --print-architecture)" = amd64 ] ||
    skip "the arm64 tree runs under emulation on an amd64 machine; this one is $(dpkg --print-architecture)"
archive=$(debian_archive 2> /dev/null) ||
    skip "this machine's apt sources name no Debian archive to make an arm64 tree from"
base_dir=$cache_root/native-tree-base-$release-arm64-$({ declare -f make_base; echo "$archive"; } |
    sha256sum | cut -c1-12)
installed_dir=$cache_root/native-tree-installed-$release-arm64-$({
    echo "$base_dir"
    cat "$0" "$project_dir/debian/control" "$project_dir/scripts/package" "$project_dir/scripts/install-deps"
} | sha256sum | cut -c1-12)

if [ ! -f "$installed_dir/tree.tar" ] || ! command -v qemu-aarch64-static > /dev/null ||
    ! command -v debootstrap > /dev/null; then
    /usr/lib/apt/apt-helper -o APT::Sandbox::User=root download-file \
        "$archive/dists/$release/InRelease" "$(mktemp -u)" > /dev/null 2>&1 ||
        skip "Debian's archive ($archive) cannot be reached, to make an arm64 tree"
fi
"$project_dir/scripts/install-deps" --for "an arm64 Debian tree under user-mode emulation" \
    qemu-user-static debootstrap

# Side-by-side runs of this test take turns: they share the entry's name
# and the run's folder.
mkdir -p "$cache_root"
exec 7> "$cache_root/native-tree.lock"
flock -w 1200 7 || give_up "gave up after 1200 s waiting for another run of this test to end"
trap cleanup EXIT
trap 'exit 1' INT TERM
if [ ! -e "$binfmt/register" ]; then
    mount -t binfmt_misc binfmt_misc "$binfmt" 2> /dev/null ||
        skip "this machine's kernel offers no binfmt_misc, to run an arm64 tree"
    mounted=yes
fi
register_entry 2> /dev/null || skip "this machine's kernel takes no binfmt_misc entry, to run an arm64 tree"
rm -rf --one-file-system "$run_dir"
mkdir -p "$run_dir" "$tree" "$out"
# Its compiler and package tools keep a core busy throughout, as a guest does.
waited=$SECONDS
take_core
echo "(waited $((SECONDS - waited)) s for a core)"

if [ -f "$installed_dir/tree.tar" ]; then
    touch "$installed_dir/used"
    tar -C "$tree" -xf "$installed_dir/tree.tar"
else
    [ -f "$base_dir/base.tar" ] || make_base "$base_dir/base.tar"
    touch "$base_dir/used"
    tar -C "$tree" -xf "$base_dir/base.tar"
fi
mkdir "$tree/root/canfd-bringup"
tar -C "$project_dir" --exclude=./build --exclude=./.git -cf - . | tar -xf - -C "$tree/root/canfd-bringup"
mkdir -p "$tree/root/canfd-bringup/build/stand-in" "$tree/root/canfd-bringup/build/bare"
cp "$emulator_dir/sudo-standin" "$tree/root/canfd-bringup/build/stand-in/sudo"
printf '#!/bin/sh\nexit 0\n' > "$tree/root/canfd-bringup/build/bare/dpkg-query"
printf '#!/bin/sh\nexit 1\n' > "$tree/root/canfd-bringup/build/bare/apt-get"
chmod 755 "$tree/root/canfd-bringup/build/bare/"*

# A refusal that went on to install would be stopped after 30 s.
echo "the commands that need another machine refuse, installing nothing"
before=$(installed)
step demo_emulated timeout 30 scripts/demo
check_one_line demo_emulated 1 "^error: scripts/demo's emulated hosts run on an amd64 machine only \(this one is arm64\)"
step demo_board timeout 30 scripts/demo board
check_one_line demo_board 1 "^error: this machine has no can0, can1: "
step test timeout 30 scripts/test
check_one_line test 1 "^error: scripts/test .*amd64.*\(this one is arm64\)"
check_true "nothing installed, no architecture added" [ "$(installed)" = "$before" ]
[ ! -s "$failures_file" ] || finish

# With a dpkg-query that knows no package and an apt-get that installs
# none, install-deps names all that build_programs asks for, and fails.
echo "build_programs asks for the tree's own compiler"
step build_request env PATH=/root/canfd-bringup/build/bare:/usr/sbin:/usr/bin:/sbin:/bin bash -c 'set -e
    source emulator/common.sh; build_programs "$(dpkg --print-architecture)" build/unused'
echo "installing, for building for arm64: cmake make gcc g++ libmnl-dev" |
    check_bytes "build_programs asks for" "$out/build_request.stdout"
[ ! -s "$failures_file" ] || finish

# The build proves the same for the same files and tree, and takes a
# few minutes under emulation: it is made again whenever what goes into it
# (the source tree, but for the tests, which a package build leaves out)
# or the tree changed, and otherwise the package it made is installed.
packages=$cache_root/native-tree-package-$({
    echo "$installed_dir"
    cd "$project_dir" && find . \( -path ./build -o -path ./.git -o -path ./tests \) -prune -o -type f \
        -print | sort | xargs sha256sum
} | sha256sum | cut -c1-12)
echo "scripts/package builds the arm64 package, apt installs it"
if [ -f "$packages/built" ]; then
    echo "  built before from the same files in the same tree ($packages)"
    mkdir -p "$tree/root/canfd-bringup/build/packages/arm64"
    cp "$packages/"*.deb "$tree/root/canfd-bringup/build/packages/arm64/"
    touch "$packages/used"
else
    # On the one core that the test holds.
    step package env DEB_BUILD_OPTIONS="nocheck parallel=1" scripts/package
    check_done package "scripts/package failed"
fi
check_true "the tree had no canfd-bringup before" \
    [ -z "$(grep -x 'Package: canfd-bringup' "$tree/var/lib/dpkg/status")" ]
step install sh -c 'cd build/packages/arm64 && DEBIAN_FRONTEND=noninteractive apt install -y ./canfd-bringup_*_arm64.deb'
check_done install "apt install of the arm64 package failed"

echo "the installed buscheck on a machine without can0 and can1"
step buscheck env PATH=/root/canfd-bringup/build/stand-in:/usr/sbin:/usr/bin:/sbin:/bin \
    SUDO_LOG=/root/canfd-bringup/build/sudo.log buscheck
check_one_line buscheck 1 "^buscheck: this machine has no can0 and no can1 "
check_true "buscheck ran nothing through sudo" [ ! -e "$tree/root/canfd-bringup/build/sudo.log" ]

if [ ! -f "$packages/built" ] && [ ! -s "$failures_file" ]; then
    mkdir -p "$packages"
    cp "$tree/root/canfd-bringup/build/packages/arm64/canfd-bringup_"*_arm64.deb "$packages/"
    touch "$packages/built" "$packages/used"
fi
[ -f "$installed_dir/tree.tar" ] || [ -s "$failures_file" ] || keep_installed "$installed_dir/tree.tar"
finish
