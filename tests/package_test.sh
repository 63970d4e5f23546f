#!/usr/bin/env bash
# package_test.sh BUILD SOURCE VERSION: makes the Debian package with CPack, checks
# its control fields and file list, and runs the program it holds on the
# example input. Skipped (77) where the Debian tools are missing.
set -euo pipefail
build=$1 source=$2 version=$3
for tool in dpkg-deb dpkg-shlibdeps dpkg; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is not installed"
    exit 77
  fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work" >/dev/null)
deb=$work/xrows_${version}_$(dpkg --print-architecture).deb
test -f "$deb"

field() { dpkg-deb -f "$deb" "$1"; }
fail() { echo "$*"; exit 1; }
[[ $(field Package) == xrows ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version)"
[[ $(field Architecture) == $(dpkg --print-architecture) ]] ||
  fail "Architecture: $(field Architecture)"
[[ $(field Depends) == *libc6* ]] || fail "Depends: $(field Depends)"
[[ $(field Description) == "write a row of x for each whole number in a file"* ]] ||
  fail "Description: $(field Description)"
[[ -n $(field Maintainer) ]] || fail "no Maintainer"

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort | tr '\n' ' ')
[[ $files == "./usr/bin/xrows ./usr/share/man/man1/xrows.1 " ]] ||
  fail "files: $files"

dpkg-deb -x "$deb" "$work/root"
mkdir "$work/run"
cp "$source/example/dataIn.txt" "$work/run/"
(cd "$work/run" && "$work/root/usr/bin/xrows" >/dev/null)
cmp "$work/run/dataOut.txt" "$source/example/expected.txt"
echo "package $(basename "$deb") is sound"
