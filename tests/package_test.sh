#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# package_test.sh SOURCE BUILD VERSION: builds the Debian package twice with
# CPack, in differently named build directories under BUILD and under umask
# 022 and 027, with SOURCE_DATE_EPOCH set, and checks that both give the
# same bytes. Then checks the package's control fields and file list, runs
# lintian on it (any tag fails, and so does a lintian that fails), checks
# the hardening of the binary it holds, and runs that binary on the example
# input. Skipped (77) where the Debian tools are missing.
# shellcheck source-path=SCRIPTDIR source=script_common.sh
. "$(dirname "${BASH_SOURCE[0]}")/script_common.sh" || exit 1
needs_room_for_builds
source=$1 build=$2 version=$3
# shellcheck source-path=SCRIPTDIR source=installed_files.sh
. "$source/tests/installed_files.sh"
for tool in dpkg-deb dpkg-shlibdeps dpkg dpkg-parsechangelog lintian hardening-check; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is not installed (Debian packages dpkg-dev, lintian, devscripts)"
    exit 77
  fi
done
work=$(mktemp -d -p "$build" package.XXXXXX)
trap 'rm -rf "$work"' EXIT

SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -l "$source/packaging/changelog" -STimestamp)
export SOURCE_DATE_EPOCH
arch=$(dpkg --print-architecture)
# make_package DIR UMASK: a package built in DIR under UMASK, with debugging
# information, in which build paths would show.
make_package() {
  (
    umask "$2"
    cmake -S "$source" -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$1" >/dev/null
    cd "$1" && cpack -G DEB >/dev/null
  )
  echo "$1/xrows_${version}_${arch}.deb"
}
first=$(make_package "$work/first-build" 022)
second=$(make_package "$work/build.two" 027)
first_hash=$(sha256sum "$first" | cut -d' ' -f1)
second_hash=$(sha256sum "$second" | cut -d' ' -f1)
echo "umask 022 in first-build: $first_hash"
echo "umask 027 in build.two:   $second_hash"
[[ $first_hash == "$second_hash" ]] || fail "the two builds differ"
deb=$first

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == xrows ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version)"
[[ $(field Architecture) == "$arch" ]] || fail "Architecture: $(field Architecture)"
[[ $(field Depends) == *libc6* ]] || fail "Depends: $(field Depends)"
[[ $(field Description) == "write a row of x for each whole number in a file"* ]] ||
  fail "Description: $(field Description)"
[[ -n $(field Maintainer) ]] || fail "no Maintainer"

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort)
# The files of README's table and the lintian overrides, which README names
# after it as the package's alone.
overrides=$(awk -F'`' '{
    for (i = 2; i <= NF; i += 2) if ($i ~ /^share\/lintian\/overrides\//) print $i
  }' "$source/README.md")
expected=$({ installed_files "$source/README.md" && echo "$overrides"; } |
  sort | sed 's|^|./usr/|')
[[ $files == "$expected" ]] ||
  fail "the package does not hold README's files, and only those:" \
    "$(diff <(echo "$expected") <(echo "$files"))"

# Every tag counts: errors and warnings, and the informational and pedantic
# ones too, which are either mended or overridden with a reason. The tags
# are on standard output; standard error has lintian's remarks, such as one
# on running as root. Its scratch files go in a directory of this test's.
mkdir "$work/lintian-tmp"
status=0
tags=$(TMPDIR=$work/lintian-tmp lintian -EIL +pedantic "$deb" 2>"$work/lintian.err") ||
  status=$?
[[ -z $tags ]] || fail "lintian: $tags"
((status == 0)) || fail "lintian failed with status $status: $(<"$work/lintian.err")"
echo "lintian: no tags"

dpkg-deb -x "$deb" "$work/root"
bash "$source/tests/check_hardening.sh" "$work/root/usr/bin/xrows"
mkdir "$work/run"
cp "$source/example/dataIn.txt" "$work/run/"
(cd "$work/run" && "$work/root/usr/bin/xrows" >/dev/null)
cmp "$work/run/dataOut.txt" "$source/example/expected.txt"
echo "package $(basename "$deb") is sound"
