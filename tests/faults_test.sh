#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# faults_test.sh SOURCE BUILD: runs tools/faults on a scratch catalogue made
# from the main.cpp of SOURCE, against the cases of BUILD. Of its entries,
# one changes the final message, which a case sees; one is that change
# again, quoted with curly quotes as `man` shows them and naming its case
# with a $ after it, as a reader would; one adds a comment, which no case
# can see; one has no cases named yet; one no quote yet; one no longer
# applies; one quotes what README does not say; one needs a preset's suite
# that is not built; one names a traced case alone and says it is seen
# without strace, where that case skips. The tool must prove the first two
# caught and no other, and pass when asked for the first alone; with strace
# out of reach, the traced entry is not proven here, which fails the run
# only with --strict. --check must name the entries it would refuse, with
# their mends, building nothing, and the tool must name a missing program.
# Then, in a scratch repository whose main.cpp renames the message's
# constant and rewords the message, --refresh must rewrite the entries the
# rename made stale or whose own lines hold the old name, and name those it
# cannot rewrite, and --add must refuse a tree with no fault planted and a
# quote that is not in its document.
# shellcheck source-path=SCRIPTDIR source=script_common.sh
. "$(dirname "${BASH_SOURCE[0]}")/script_common.sh" || exit 1
needs_room_for_builds
source=$1 build=$2
command -v git >/dev/null || {
  echo "git is not installed: the tool applies its entries with git apply"
  exit 77
}
scratch=$(mktemp -d -p "$build" faults-test.XXXXXX)
no_strace=""
trap 'rm -rf "$scratch" ${no_strace:+"$no_strace"}' EXIT
# The tool keeps the logs of entries it does not prove in BUILD/faults; a
# build directory of the test's own, with the suite's cases, keeps those of
# these scratch entries apart from the real ones'.
tests_build=$scratch/build
mkdir "$tests_build"
ln -s "$build/tests" "$tests_build/tests"
catalogue=$scratch/catalogue
mkdir "$catalogue" "$scratch/a" "$scratch/b"
cp "$source/main.cpp" "$scratch/a/main.cpp"
case=Table/Conversion.WritesRowsAndReports/OneLine
message="Please check the file called 'dataOut.txt' for content."

# entry NAME CAUGHT-BY [QUOTE [HEADER]]: NAME.patch, of the change from
# a/main.cpp to b/main.cpp, as git writes it. A QUOTE of TBD is the Breaks
# line's placeholder.
entry() {
  {
    printf 'Caught by: %s\n' "$2"
    if [[ ${3:-} == TBD ]]; then
      echo 'Breaks: TBD'
    else
      printf 'Breaks: README.md Example: "%s"\n' "${3:-$message}"
    fi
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
entry curly "^${case//./\\.}\$" "Please check the file called ‘dataOut.txt’ for content."
entry unbuilt "^$case" "$message" 'Preset: xrows-no-such-preset'
traced='^Syscalls\.StepsInOrder$'
entry traced "$traced" "$message" 'Seen without strace: yes'
entry untold "^$case" TBD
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
# try STATUS ARGUMENTS...: the tool, from tool (SOURCE's), on catalogue,
# with the settings of with before it, ends with STATUS; its output is kept.
tool=$source/tools/faults
with=()
try() {
  local want=$1 status=0
  shift
  env "${with[@]}" "$tool" -c "$catalogue" -b "$tests_build" "$@" >"$scratch/out" 2>&1 || status=$?
  ((status == want)) || fail_showing "tools/faults $* ended with status $status, not $want"
}
# says LINE: the tool's output holds LINE.
says() {
  grep -q -x -F -e "$1" "$scratch/out" || fail_showing "tools/faults did not say: $1"
}
# says_not NAME: the tool's output names no entry NAME.
says_not() {
  ! grep -q "^$1: " "$scratch/out" || fail_showing "tools/faults named $1"
}

try 1 -j 2
says "seen: caught by $case"
says "curly: caught by $case"
says "unseen: NOT CAUGHT: every case of ^$case passed or skipped"
says "pending: REFUSED: 'Caught by: TBD'; run the suite against it and name the cases that fail"
says "untold: REFUSED: 'Breaks: TBD'; quote the sentence of xrows.1 or README.md that it breaks"
grep -q -x 'stale: does not apply to main.cpp: .*; mend it with tools/faults --refresh stale' "$scratch/out" ||
  fail_showing "tools/faults did not say that stale does not apply"
says "misquoted: its 'Breaks:' line quotes what README.md does not say"
says "unbuilt: its preset's suite is missing; run cmake --workflow --preset xrows-no-such-preset first"
# Where strace cannot trace, the case skips the first time too.
grep -q -x -F -e "traced: NOT CAUGHT without strace: every case of $traced passed or skipped" "$scratch/out" ||
  grep -F "traced: not proven here: every case of $traced skipped: " "$scratch/out" | grep -q strace ||
  fail_showing "tools/faults took a skip for a catch"
grep -q -x "tools/faults: not proven caught: misquoted pending stale \(traced \)\?unbuilt unseen untold (the logs of those that were tried are in $tests_build/faults)" "$scratch/out" ||
  fail_showing "tools/faults did not sum up the entries it did not prove"

try 0 -j 1 seen
says "seen: caught by $case"
says "tools/faults: every entry is caught"

# With strace out of reach the traced case skips, with its reason, which
# does not prove the entry uncaught.
# Not in the build directory, whose path may hold a space: the tool's
# configure under this PATH finds make there, and CMake's makefiles start
# make again by that path unquoted.
no_strace=$(mktemp -d)
"$source/tools/path-without-strace" "$no_strace/bin"
with=(PATH="$no_strace/bin")
try 0 traced
grep -F "traced: not proven here: every case of $traced skipped: " "$scratch/out" | grep -q strace ||
  fail_showing "tools/faults did not say that traced is not proven here, and why"
says "tools/faults: not proven here, since their cases skip here: traced"
try 1 --strict traced
says "tools/faults: not proven caught: traced (the logs of those that were tried are in $tests_build/faults)"
with=()

try 1 --check
says "stale: does not apply to main.cpp; mend: tools/faults --refresh stale (with --rename OLD=NEW for each identifier main.cpp renamed)"
says "misquoted: its 'Breaks:' line quotes what README.md does not say; mend: quote README.md as it stands on its Breaks line"
says "untold: REFUSED: 'Breaks: TBD'; quote the sentence of xrows.1 or README.md that it breaks; mend: quote on its Breaks line the sentence that the fault breaks"
grep -q -x "pending: REFUSED: 'Caught by: TBD'.*; mend: remake it with tools/faults --add pending.*" "$scratch/out" ||
  fail_showing "tools/faults --check did not refuse pending"
for name in seen curly unseen traced unbuilt; do
  says_not "$name"
done
try 0 --check seen curly

# A repository whose first commit holds SOURCE's main.cpp, the blob its
# entries are made against, and whose main.cpp then renames the message's
# constant and rewords the message.
repo=$scratch/repo
mkdir -p "$repo/tools"
cp "$source/main.cpp" "$source/README.md" "$source/xrows.1" "$repo/"
cp "$source/tools/faults" "$source/tools/needs.sh" "$repo/tools/"
git -C "$repo" init -q
git -C "$repo" add .
git -C "$repo" -c user.name=test -c user.email=test@example.org commit -q -m first
old=$(grep -B 1 -F "\"$message\";" "$repo/main.cpp" | sed -n 's/.*[^A-Za-z0-9_]\([A-Za-z_][A-Za-z0-9_]*\) =$/\1/p')
[[ -n $old ]] || fail "no constant holds the final message: main.cpp has changed under this test"
new=${old}Renamed
tool=$repo/tools/faults
catalogue=$scratch/refresh
mkdir "$catalogue"
# renamed: a change next to the constant, whose context the rename changes.
sed 's/Could not write output file/Could not write the output file/' \
  "$scratch/a/main.cpp" >"$scratch/b/main.cpp"
entry renamed "^$case"
sed 's/^index [0-9a-f]*\./index 0000001./' "$catalogue/renamed.patch" >"$catalogue/lost.patch"
# clashing: a change of the line that the repository rewords too.
sed 's/for content\./for rows./' "$scratch/a/main.cpp" >"$scratch/b/main.cpp"
entry clashing "^$case"
# adds: it applies still, but the line it adds names the constant.
sed "1a // $old is said at the end." "$scratch/a/main.cpp" >"$scratch/b/main.cpp"
entry adds "^$case"

# --add refuses before it builds anything.
try 2 --add added
says "tools/faults: main.cpp has no change from HEAD to take as the fault; plant it in main.cpp first"
try 2 --add added 'README.md Example: "Please check nothing."'
says "tools/faults: added: its 'Breaks:' line quotes what README.md does not say"
try 2 --add renamed
says "tools/faults: there is an entry renamed already"

sed -i "s/\\b$old\\b/$new/g; s/for content\\./for its content./" "$repo/main.cpp"

try 1 --check
for name in renamed lost clashing; do
  grep -q "^$name: does not apply to main.cpp; " "$scratch/out" || fail_showing "--check did not name $name"
done
says_not adds
try 1 --refresh --rename "$old=$new"
says "renamed: rewritten"
says "adds: rewritten"
says "lost: not rewritten: the main.cpp it was made against (0000001) is not in this repository"
grep -q -x "clashing: not rewritten: the merge of its change with main.cpp conflicts, and its change alone does not apply" "$scratch/out" ||
  fail_showing "tools/faults --refresh did not name the clash"
says "  tools/faults adds renamed"
grep -q -x "+// $new is said at the end." "$catalogue/adds.patch" ||
  fail "the refresh did not rename $old in the line adds puts in"
head -n 2 "$catalogue/renamed.patch" | cmp -s - <(printf 'Caught by: %s\nBreaks: README.md Example: "%s"\n' "^$case" "$message") ||
  fail "the refresh changed the header of renamed"
try 0 --check adds renamed
grep -q "^index $(git -C "$repo" hash-object main.cpp | cut -c 1-7)\\.\\." "$catalogue/renamed.patch" ||
  fail "the rewritten entry does not name main.cpp's blob as its base"

echo "tools/faults proves caught only the entries that a case sees, and keeps them applying"
