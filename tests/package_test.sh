#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# package_test.sh SOURCE BUILD VERSION: builds the Debian package twice with
# CPack as README gives it, without SOURCE_DATE_EPOCH, in differently named
# build directories under BUILD, a new one and one holding a package of an
# earlier version, under umask 022 and 077, and checks that both give the same
# bytes, dated by packaging/changelog, in a file of mode 0644 that is the
# only package in its directory. Then checks the package's control fields and file list, runs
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

# README's cpack line makes the package reproducible by itself: the caller's
# SOURCE_DATE_EPOCH would hide a build that takes none from the tree.
unset SOURCE_DATE_EPOCH
arch=$(dpkg --print-architecture)
# make_package DIR UMASK [EARLIER]: a package built in DIR under UMASK, with
# debugging information, in which build paths would show, beside the
# package EARLIER of an earlier version if given, which must go; its path in
# $package.
make_package() {
  (
    umask "$2"
    cmake -S "$source" -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$1" >/dev/null
    [[ -z ${3-} ]] || : >"$1/$3"
    cd "$1" && cpack -G DEB >/dev/null
  )
  local made
  made=$(cd "$1" && echo xrows_*.deb)
  [[ $made == "xrows_${version}_${arch}.deb" ]] ||
    fail "$1 holds the packages $made, not only this version's"
  [[ $(stat -c %a "$1/$made") == 644 ]] ||
    fail "the package made under umask $2 is $(stat -c %a "$1/$made"), not 0644"
  package=$1/$made
}
make_package "$work/first-build" 022
first=$package
make_package "$work/build two" 077 "xrows_0.0.1_${arch}.deb"
second=$package
first_hash=$(sha256sum "$first" | cut -d' ' -f1)
second_hash=$(sha256sum "$second" | cut -d' ' -f1)
echo "umask 022 in first-build: $first_hash"
echo "umask 077 in build two:   $second_hash"
[[ $first_hash == "$second_hash" ]] || fail "the two builds differ"
deb=$first
# The archive's members are dated by the changelog's last entry, which is
# the date of the release, not of the build. An ar header's time is the 12
# bytes after the 8 of the archive's magic and the 16 of the member's name.
released=$(dpkg-parsechangelog -l "$source/packaging/changelog" -STimestamp)
dated=$(od -An -c -j24 -N12 "$deb" | tr -d ' ')
[[ $dated == "$released" ]] ||
  fail "the package is dated $dated, not $released, the changelog's date"

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == xrows ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version)"
# The changelog the package installs tells of the release it is.
released_version=$(dpkg-parsechangelog -l "$source/packaging/changelog" -SVersion)
[[ $released_version == "$version" ]] ||
  fail "packaging/changelog's last entry is $released_version, not $version," \
    "CMakeLists.txt's version"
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
