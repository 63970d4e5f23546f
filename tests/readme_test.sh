#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# readme_test.sh SOURCE BUILD VERSION: in a copy of the source tree, in a
# directory whose name holds a space, types README's build block (its
# apt-get lines, the packages the suite needs already, left out) and every
# block of its Installing and Removing sections, as a reader types them:
# - the install under /usr/local and its removal, staged through DESTDIR,
#   checking that the install puts every file of README's table in place
#   and nothing else, and that the removal leaves the staging root as it
#   was before the install;
# - the Debian package's lines: cpack, then, as root, apt-get installing the
#   package and removing it again, checking that the glob names the one
#   package made though an earlier version's lies beside it, that its files
#   are in place and then gone. Where apt-get cannot run for real (not root,
#   or xrows installed already, which the test leaves alone), apt-get is
#   only asked what it was given, saying so; without dpkg-dev the package's
#   blocks are skipped, saying so.
# Neither section may name VERSION, so that README stays true when it
# changes.
# shellcheck source-path=SCRIPTDIR source=script_common.sh
. "$(dirname "${BASH_SOURCE[0]}")/script_common.sh" || exit 1
needs_room_for_builds
source=$1 build=$2 version=$3
# shellcheck source-path=SCRIPTDIR source=installed_files.sh
. "$source/tests/installed_files.sh"
scratch=$(mktemp -d -p "$build" readme.XXXXXX)
installed_here=""
# The package this test installed goes again, however the test ends.
cleanup() {
  if [[ -n $installed_here ]]; then
    dpkg --purge xrows >/dev/null 2>&1 || echo "could not remove the package xrows again"
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

# section HEADING: the lines of README's section under that heading.
section() {
  awk -v heading="## $1" '/^## / { inside = ($0 == heading); next } inside' \
    "$source/README.md"
}
# block HEADING N: the commands of the Nth sh block under the README heading.
block() {
  section "$1" | awk -v want="$2" '
    /^```sh$/ { inside = 1; count++; next }
    /^```$/ { inside = 0 }
    inside && count == want
  '
}
# blocks HEADING: how many sh blocks the section holds.
blocks() { section "$1" | grep -c '^```sh$' || true; }
table() { installed_files "$source/README.md"; }

for heading in Installing Removing; do
  (($(blocks "$heading") == 2)) ||
    fail "README's $heading section has $(blocks "$heading") blocks; this test" \
      "types two: the install under /usr/local and the package"
  if section "$heading" | grep -n -F "$version"; then
    fail "README's $heading section names the version $version," \
      "which the next version makes untrue"
  fi
done
build_commands=$(block "Build it and try it" 1 | grep -v '^apt-get ' || true)
install_commands=$(block Installing 1)
removal_commands=$(block Removing 1)
package_install=$(block Installing 2)
package_removal=$(block Removing 2)
[[ -n $build_commands ]] || fail "README has no build block"
[[ $install_commands == *"--prefix /usr/local"* ]] ||
  fail "README's install does not name /usr/local"
[[ $install_commands != *apt-get* && $removal_commands != *apt-get* ]] ||
  fail "README's first install or removal block is the package's"

tree="$scratch/my xrows"
mkdir "$tree"
# The copy leaves out the build directory and a TMPDIR that are inside the
# checkout, whose files change while it is made. Any other file that changes
# during the copy is no source of the build all the same: tar's status 1,
# which says so, is no failure.
excludes=(--exclude=./build --exclude=./.git)
checkout=$(realpath "$source")
for inside in "$build" "${TMPDIR:-/tmp}"; do
  inside=$(realpath -m "$inside")
  [[ $inside != "$checkout"/* ]] || excludes+=("--exclude=./${inside#"$checkout"/}")
done
{ tar -C "$source" "${excludes[@]}" --warning=no-file-changed --warning=no-file-removed \
  -cf - . || (($? == 1)); } |
  tar -C "$tree" -xf -
echo "$ $build_commands"
(cd "$tree" && bash -euo pipefail -c "$build_commands") >"$scratch/build.log" 2>&1 ||
  fail "$(cat "$scratch/build.log")"

# Each staging root holds what Debian's base-files makes under /usr/local,
# as a system the blocks are typed on does; the second one also another
# program's files in the directories the install shares with it. After the
# removal each must be as it was before the install: nothing the install
# made is left, empty directories included, and nothing else has gone.
alone=$scratch/alone shared=$scratch/shared
for root in "$alone" "$shared"; do
  mkdir -p "$root/usr/local/bin" "$root/usr/local/share/man"
done
mkdir -p "$shared/usr/local/share/doc/other" "$shared/usr/local/share/man/man1"
: >"$shared/usr/local/share/doc/other/copyright"
: >"$shared/usr/local/share/man/man1/other.1.gz"
for root in "$alone" "$shared"; do
  before=$(cd "$root" && find . | sort)
  echo "$ DESTDIR=$root $install_commands"
  (cd "$tree" && DESTDIR=$root bash -euo pipefail -c "$install_commands") \
    >"$scratch/install.log" 2>&1 || fail "$(cat "$scratch/install.log")"
  if [[ $root == "$alone" ]]; then
    installed=$(cd "$root/usr/local" && find . -type f | sed 's|^\./||' | sort)
    if [[ $installed != "$(table)" ]]; then
      diff <(table) <(echo "$installed") || true
      fail "the install README gives does not put README's files in place"
    fi
  fi
  echo "$ DESTDIR=$root $removal_commands"
  (cd "$tree" && DESTDIR=$root bash -euo pipefail -c "$removal_commands") \
    >"$scratch/removal.log" 2>&1 || fail "$(cat "$scratch/removal.log")"
  after=$(cd "$root" && find . | sort)
  if [[ $after != "$before" ]]; then
    diff <(echo "$before") <(echo "$after") || true
    fail "README's removal does not leave $root as it was before the install"
  fi
done
echo "README's build and install give the $(table | wc -l) files of its table," \
  "and its removal takes away what the install made"

# The package's blocks. apt-get is a function of the shell that types them,
# which notes the words it was given and runs the real one where it can.
for tool in dpkg-deb dpkg-shlibdeps dpkg-parsechangelog; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: README's package blocks, since $tool is not installed" \
      "(Debian package dpkg-dev)"
    exit 0
  fi
done
real=""
status=$(dpkg-query -W -f='${db:Status-Status}' xrows 2>/dev/null || true)
if ((EUID != 0)); then
  echo "apt-get is not run for real: that needs root"
elif ! command -v apt-get >/dev/null; then
  echo "apt-get is not run for real: it is not installed"
elif [[ -n $status && $status != not-installed ]]; then
  echo "apt-get is not run for real: the package xrows is $status here already," \
    "which this test neither replaces nor removes"
else
  real=yes
fi
words=$scratch/apt-get-words
# While another run of apt-get holds dpkg's lock, this one waits for it.
printf 'DPkg::Lock::Timeout "600";\n' >"$scratch/apt.conf"
# shellcheck disable=SC2016 # expanded by the shell that types the block
prelude='apt-get() {
  printf "%s\n" "$*" >>"$XROWS_APT_WORDS"
  if [[ -n $XROWS_APT_REAL ]]; then command apt-get "$@"; fi
}'
# type_package_block COMMANDS: types the block in the copy of the tree.
type_package_block() {
  local lines
  mapfile -t lines <<<"$1"
  printf "\$ %s\n" "${lines[@]}"
  : >"$words"
  (cd "$tree" && XROWS_APT_WORDS=$words XROWS_APT_REAL=$real \
    APT_CONFIG=$scratch/apt.conf bash -euo pipefail -c "$prelude"$'\n'"$1") \
    >"$scratch/package.log" 2>&1 || fail "$(cat "$scratch/package.log")"
}
arch=$(dpkg --print-architecture)
made=./build/release/xrows_${version}_${arch}.deb
: >"$tree/build/release/xrows_0.0.1_${arch}.deb"
[[ -z $real ]] || installed_here=yes
type_package_block "$package_install"
[[ $(<"$words") == "install -y $made" ]] ||
  fail "README's package install gave apt-get \"$(<"$words")\"," \
    "not \"install -y $made\", the one package made"
if [[ -n $real ]]; then
  for file in $(table) share/lintian/overrides/xrows; do
    [[ -f /usr/$file ]] || fail "the package did not install /usr/$file"
  done
fi
type_package_block "$package_removal"
[[ $(<"$words") == "remove -y xrows" ]] ||
  fail "README's package removal gave apt-get \"$(<"$words")\"," \
    "not \"remove -y xrows\""
if [[ -n $real ]]; then
  status=$(dpkg-query -W -f='${db:Status-Status}' xrows 2>/dev/null || true)
  [[ -z $status || $status == not-installed || $status == config-files ]] ||
    fail "after README's removal the package xrows is $status"
  installed_here=""
  for file in $(table) share/lintian/overrides/xrows; do
    [[ ! -e /usr/$file ]] || fail "README's removal left /usr/$file"
  done
  echo "README's package installs the files of its table and its removal" \
    "takes them away again"
else
  echo "README's package lines name the package made and its name"
fi
