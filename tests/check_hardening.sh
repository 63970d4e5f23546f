#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# check_hardening.sh BINARY: the program was linked as a hardened
# distribution binary: position independent, relocations read-only and
# bound at start, stack protector in use; and Debian's hardening-check
# (package devscripts) agrees. Fortification is not asked: the compiler
# cannot see how large the buffers that the copies and reads fill are, so it
# chooses no checked call (CONTRIBUTING.md, Hardening). Control-flow marks
# are not asked either: Debian 12's own start files lack them, so no program
# linked there has them.
# shellcheck source-path=SCRIPTDIR source=script_common.sh
. "$(dirname "${BASH_SOURCE[0]}")/script_common.sh" || exit 1
binary=$1
headers=$(readelf -hlW "$binary")
grep -q 'Type:.*DYN' <<<"$headers" || fail "$binary: not position independent"
grep -q 'GNU_RELRO' <<<"$headers" || fail "$binary: no GNU_RELRO segment"
# Each listing is read whole before it is searched: grep -q leaving a pipe
# early would end readelf by SIGPIPE, which pipefail reports as a failure.
dynamic=$(readelf -dW "$binary")
grep -q -E 'BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic" ||
  fail "$binary: relocations not bound at start (BIND_NOW)"
symbols=$(readelf -sW --dyn-syms "$binary")
grep -q '__stack_chk_fail' <<<"$symbols" || fail "$binary: no stack protector"
hardening-check --nofortify --nocfprotection "$binary"
