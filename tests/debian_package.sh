#!/bin/bash
# SPDX-License-Identifier: MIT
# The Debian package of an architecture, as scripts/package made it:
# lintian passes it with no error or warning and shows no hardening tag,
# it holds the three programs, their man pages and the README with the
# dependencies that the programs' commands need; and, for this machine's
# architecture, the changelog's newest entry is dated no later than now
# and no package in Debian's package lists has its name.
# Usage: debian_package.sh ARCH PACKAGE_DIR
set -u
here=$(cd "$(dirname "$0")" && pwd)
arch=$1
changelog=$here/../debian/changelog
name=$(dpkg-parsechangelog -l "$changelog" -S Source)
package=$2/${name}_$(dpkg-parsechangelog -l "$changelog" -S Version)_$arch.deb
source "$here/check_lib.sh"
source "$here/../emulator/common.sh"
"$here/../scripts/install-deps" --for "checking the packages" lintian

basename "$package"
check_true "the package was made" [ -f "$package" ]
tags=$(lintian -I --fail-on error,warning "$package" 2> /dev/null) ||
    failed "lintian passes it: $tags"
hardening=$(grep 'hardening-' <<< "$tags")
check_true "lintian -I shows no hardening tag ($hardening)" [ -z "$hardening" ]
# In a file, not a pipe, so that a failure can show what it holds.
held=$(mktemp)
dpkg-deb -c "$package" | awk '{ print $6 }' | grep -E '/(bin|man1)/.|/README' | sort > "$held"
printf '%s\n' ./usr/bin/buscheck ./usr/bin/busemit ./usr/bin/buslisten "./usr/share/doc/$name/README.md.gz" \
    ./usr/share/man/man1/buscheck.1.gz ./usr/share/man/man1/busemit.1.gz ./usr/share/man/man1/buslisten.1.gz |
    check_bytes "the three programs and, compressed, the README and their man pages" "$held"
rm -f "$held"
depends=$(dpkg-deb -f "$package" Depends)
for needed in iproute2 net-tools sudo libc6 libmnl0; do
    check_true "it depends on $needed ($depends)" grep -qw "$needed" <<< "$depends"
done

# The build's date (SOURCE_DATE_EPOCH) is the newest entry's. One dated
# ahead of its release leaves the files that a build makes before that
# date with the build's own time, so that two builds of the same source
# differ.
if [ "$arch" = "$(dpkg --print-architecture)" ]; then
    echo "the changelog's newest entry"
    check_true "it is dated no later than now ($(dpkg-parsechangelog -l "$changelog" -S Date))" \
        [ "$(dpkg-parsechangelog -l "$changelog" -S Timestamp)" -le "$(date +%s)" ]
fi

# A name that Debian gives to another package would make ours a newer
# version of that one. Looked up in this machine's package lists and in
# those of the suites that the emulator keeps, binary and source names.
if [ "$arch" = "$(dpkg --print-architecture)" ]; then
    echo "the name $name among Debian's packages"
    lists=$(ls /var/lib/apt/lists/*_Packages* /var/lib/apt/lists/*_Sources* \
        "$cache_root"/apt-*/lists/*_Packages* 2> /dev/null)
    check_true "this machine has Debian's package lists" [ -n "$lists" ]
    # shellcheck disable=SC2086  # one file a word
    taken=$(/usr/lib/apt/apt-helper cat-file $lists |
        grep -E "^(Package|Source|Provides): (.*[ ,])?$name([ ,(]|\$)" | sort -u | tr '\n' ' ')
    check_true "no package in them is called $name ($taken)" [ -z "$taken" ]
fi

finish
