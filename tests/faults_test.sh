#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# faults_test.sh SOURCE BUILD: runs tools/faults on a scratch catalogue made
# from the main.cpp of SOURCE, against the cases of BUILD. Of its entries,
# one changes the final message, which a case sees; one adds a comment,
# which no case can see; one has no cases named yet; one no longer applies;
# one quotes what README does not say; one needs a preset's suite that is
# not built; one names a traced case alone and says it is seen without
# strace, where that case skips. The tool must prove
# the first caught and no other, and pass when asked for the first alone.
# shellcheck source-path=SCRIPTDIR source=script_common.sh
. "$(dirname "${BASH_SOURCE[0]}")/script_common.sh" || exit 1
needs_room_for_builds
source=$1 build=$2
command -v git >/dev/null || {
  echo "git is not installed: the tool applies its entries with git apply"
  exit 77
}
scratch=$(mktemp -d -p "$build" faults-test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
catalogue=$scratch/catalogue
mkdir "$catalogue" "$scratch/a" "$scratch/b"
cp "$source/main.cpp" "$scratch/a/main.cpp"
case=Table/Conversion.WritesRowsAndReports/OneLine
message="Please check the file called 'dataOut.txt' for content."

# entry NAME CAUGHT-BY [QUOTE [HEADER]]: NAME.patch, of the change from
# a/main.cpp to b/main.cpp, as git writes it.
entry() {
  {
    printf 'Caught by: %s\n' "$2"
    printf 'Breaks: README.md Example: "%s"\n' "${3:-$message}"
    [[ -z ${4:-} ]] || printf '%s\n' "$4"
    # git diff ends with status 1 when the files differ.
    { git -C "$scratch" -c diff.noprefix=false -c diff.mnemonicPrefix=false \
      diff --no-index --no-ext-diff --no-color a/main.cpp b/main.cpp || true; } |
      sed '1s|.*|diff --git a/main.cpp b/main.cpp|; s|^--- a/a/|--- a/|; s|^+++ b/b/|+++ b/|'
  } >"$catalogue/$1.patch"
  grep -q '^@@ ' "$catalogue/$1.patch" ||
    fail "the entry $1 changes nothing: main.cpp has changed under this test"
}

sed 's/for content\./for contents./' "$scratch/a/main.cpp" >"$scratch/b/main.cpp"
entry seen "^$case"
entry unbuilt "^$case" "$message" 'Preset: xrows-no-such-preset'
traced='^Syscalls\.StepsInOrder$'
entry traced "$traced" "$message" 'Seen without strace: yes'
{
  cat "$scratch/a/main.cpp"
  echo "// A comment changes nothing the program does."
} >"$scratch/b/main.cpp"
entry unseen "^$case"
entry pending TBD
entry misquoted "^$case" "Please check the file called 'dataOut.txt' for rows."
# Every line of its context is one that main.cpp does not hold.
sed '/^ /s|$| // stale|' "$catalogue/unseen.patch" >"$catalogue/stale.patch"

# fail_showing MESSAGE...: the test fails, after the tool's output.
fail_showing() {
  cat "$scratch/out"
  fail "$@"
}
# try STATUS ARGUMENTS...: the tool ends with STATUS; its output is kept.
try() {
  local want=$1 status=0
  shift
  "$source/tools/faults" -c "$catalogue" -b "$build" "$@" >"$scratch/out" 2>&1 || status=$?
  ((status == want)) || fail_showing "tools/faults $* ended with status $status, not $want"
}
# says LINE: the tool's output holds LINE.
says() {
  grep -q -x -F -e "$1" "$scratch/out" || fail_showing "tools/faults did not say: $1"
}

try 1 -j 2
says "seen: caught by $case"
says "unseen: NOT CAUGHT: every case of ^$case passed or skipped"
says "pending: REFUSED: 'Caught by: TBD'; run the suite against it and name the cases that fail"
grep -q -x 'stale: does not apply to main.cpp: .*' "$scratch/out" ||
  fail_showing "tools/faults did not say that stale does not apply"
says "misquoted: its 'Breaks:' line quotes what README.md does not say"
says "unbuilt: its preset's suite is missing; run cmake --workflow --preset xrows-no-such-preset first"
# Where strace cannot trace, the case skips the first time too.
grep -q -x -F -e "traced: NOT CAUGHT without strace: every case of $traced passed or skipped" \
  -e "traced: NOT CAUGHT: every case of $traced passed or skipped" "$scratch/out" ||
  fail_showing "tools/faults took a skip for a catch"
says "tools/faults: not proven caught: misquoted pending stale traced unbuilt unseen (the logs of those that were tried are in $build/faults)"

try 0 -j 1 seen
says "seen: caught by $case"
says "tools/faults: every entry is caught"
echo "tools/faults proves caught only the entry that a case sees"
