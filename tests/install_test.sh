#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# install_test.sh BUILD SOURCE TESTS: installs the build into a staging
# directory under BUILD through DESTDIR, under umask 077, checks what was
# installed and its modes, and runs the installed program on the example
# input and through the conversion table.
# shellcheck source-path=SCRIPTDIR source=script_common.sh
. "$(dirname "${BASH_SOURCE[0]}")/script_common.sh" || exit 1
build=$1 source=$2 tests=$3
# shellcheck source-path=SCRIPTDIR source=installed_files.sh
. "$source/tests/installed_files.sh"
stage=$(mktemp -d -p "$build" install.XXXXXX)
trap 'rm -rf "$stage"' EXIT

# A root's umask may be 077; what is installed is for every user all the
# same.
(umask 077 && DESTDIR=$stage/root cmake --install "$build" --prefix /opt/xrows >/dev/null)
installed=$(cd "$stage/root" && find . -type f | sort)
# The files of README's table; the lintian overrides go into the package
# alone.
expected=$(installed_files "$source/README.md" | sed 's|^|./opt/xrows/|')
if [[ $installed != "$expected" ]]; then
  diff <(echo "$expected") <(echo "$installed") || true
  echo "the install does not put README's files in place, and only those"
  exit 1
fi
# Every directory here was made by the install, the staging root included.
closed=$(find "$stage/root" -type d ! -perm 0755)
[[ -z $closed ]] || fail "directories the install made are not 0755: $closed"
closed=$(find "$stage/root" -type f ! -perm 0644 ! -path '*/bin/xrows')
[[ -z $closed ]] || fail "files the install put in place are not 0644: $closed"
[[ $(stat -c %a "$stage/root/opt/xrows/bin/xrows") == 755 ]] ||
  fail "the program is not 0755"
share=$stage/root/opt/xrows/share
gzip -dc "$share/man/man1/xrows.1.gz" | cmp - "$source/xrows.1"
gzip -dc "$share/doc/xrows/changelog.gz" | cmp - "$source/packaging/changelog"
cmp "$share/doc/xrows/copyright" "$source/packaging/copyright"
# Compressed without a name or a time, so that builds give the same bytes.
[[ $(od -An -tx1 -j4 -N4 "$share/man/man1/xrows.1.gz" | tr -d ' ') == 00000000 ]] ||
  fail "the manual page's gzip header holds a time"

# Only the C library is loaded: no C++ runtime, whose start-up costs time.
# A sanitized build carries the sanitizers' runtime, which needs more, and
# which clang++ links in whole, so that ldd shows no sign of it: such a
# build is told by the runtime's entry points among its symbols.
symbols=$(readelf -sW "$stage/root/opt/xrows/bin/xrows")
if ! grep -q -E ' __(a|ub|t|m|l)san_' <<<"$symbols"; then
  loaded=$(ldd "$stage/root/opt/xrows/bin/xrows")
  extra=$(grep -v -E 'linux-vdso|linux-gate|/ld-linux|libc\.so' <<<"$loaded" || true)
  [[ -z $extra ]] || fail "loads more than the C library: $extra"
fi

mkdir "$stage/run"
cp "$source/example/dataIn.txt" "$stage/run/"
(cd "$stage/run" && "$stage/root/opt/xrows/bin/xrows" >stdout.txt)
cmp "$stage/run/dataOut.txt" "$source/example/expected.txt"
echo "Please check the file called 'dataOut.txt' for content." |
  cmp - "$stage/run/stdout.txt"

XROWS_BINARY=$stage/root/opt/xrows/bin/xrows "$tests" \
  --gtest_filter='Table/Conversion.*' --gtest_brief=1
echo "installed program agrees"
