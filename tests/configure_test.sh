#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# configure_test.sh SOURCE: the build works the usual way. Without
# GoogleTest a plain configure still builds and installs the program and
# says in one line that the tests are skipped; asked to require the tests,
# it fails instead. A linker that rejects --as-needed is not given it. The
# presets build and test in parallel.
set -euo pipefail
source=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "$*"; exit 1; }

# Stands for a machine without GoogleTest.
no_gtest=-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
said=$(cmake -S "$source" -B "$work/plain" "$no_gtest" 2>&1)
skipped=$(grep -c 'Tests skipped' <<<"$said" || true)
[[ $skipped == 1 ]] || fail "expected one line on skipped tests: $said"
grep 'Tests skipped' <<<"$said"
cmake --build "$work/plain" >/dev/null
DESTDIR=$work/root cmake --install "$work/plain" --prefix /usr >/dev/null
[[ -x $work/root/usr/bin/xrows ]] || fail "nothing installed"

if cmake -S "$source" -B "$work/required" "$no_gtest" \
  -DXROWS_REQUIRE_TESTS=ON >/dev/null 2>&1; then
  fail "configure passed without GoogleTest though the tests are required"
fi

# The answer check_linker_flag caches, set beforehand, stands for a linker
# that rejects the option.
cmake -S "$source" -B "$work/old-linker" "$no_gtest" \
  -DXROWS_LINKER_HAS_AS_NEEDED=OFF >/dev/null
if grep -q -- '--as-needed' "$work/old-linker/CMakeFiles/xrows.dir/link.txt"; then
  fail "--as-needed is passed to a linker that rejects it"
fi
grep -q -- '--as-needed' "$work/plain/CMakeFiles/xrows.dir/link.txt" ||
  fail "--as-needed is not passed where the linker takes it"

cmake -DPRESETS="$source/CMakePresets.json" -P "$source/tests/check_presets.cmake"
echo "configure works the usual way"
