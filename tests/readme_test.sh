#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# readme_test.sh SOURCE BUILD: in a copy of the source tree, runs the
# commands of README's build block, its first install block and its first
# removal block, as a reader types them (the apt-get lines left out, and the
# install and the removal staged through DESTDIR), and checks that the
# install put every file of README's table in place and nothing else, and
# that the removal left the staging root as it was before the install.
# shellcheck source-path=SCRIPTDIR source=script_common.sh
. "$(dirname "${BASH_SOURCE[0]}")/script_common.sh" || exit 1
needs_room_for_builds
source=$1 build=$2
# shellcheck source-path=SCRIPTDIR source=installed_files.sh
. "$source/tests/installed_files.sh"
scratch=$(mktemp -d -p "$build" readme.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# block HEADING: the commands of the first sh block under the README heading.
block() {
  awk -v heading="## $1" '
    /^## / { in_section = ($0 == heading) }
    !in_section { next }
    /^```sh$/ && !done { inside = 1; next }
    /^```$/ && inside { inside = 0; done = 1 }
    inside && !/^apt-get /
  ' "$source/README.md"
}
table() { installed_files "$source/README.md"; }

build_commands=$(block "Build it and try it")
install_commands=$(block "Installing")
removal_commands=$(block "Removing")
[[ -n $build_commands && -n $install_commands && -n $removal_commands ]] ||
  fail "README has no build, install or removal block"
[[ $install_commands == *"--prefix /usr/local"* ]] ||
  fail "README's install does not name /usr/local"

tree=$scratch/xrows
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
