#!/usr/bin/env bash
# Installs the build tree into a fresh temporary prefix and uses what was
# installed: exactly the two programs in bin/ and their manual pages in
# share/man/man1/, the programs run from there (banner and usage text, an
# encode and a decode of a small generated file) and man finds the pages
# through the prefix.
# Usage: install_test.sh <build-dir> <source-dir> <zolvan_demo>
set -euo pipefail
build="$1"
src="$2"
demo="$3"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
prefix="$tmp/prefix with space"
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" 2>&1 || {
  cat "$tmp/install.log"
  echo "FAIL: cmake --install failed"
  exit 1
}

# What was installed, and nothing else.
(cd "$prefix" && find . -type f | sed 's|^\./||' | sort) >"$tmp/installed"
printf '%s\n' bin/zolvan bin/zolvandec share/man/man1/zolvan.1 share/man/man1/zolvandec.1 >"$tmp/expected"
if ! diff -u "$tmp/expected" "$tmp/installed"; then
  fail "the installed files differ from the programs and their pages"
fi
for program in zolvan zolvandec; do
  [ -x "$prefix/bin/$program" ] || fail "bin/$program is not executable"
  cmp -s "$src/man/$program.1" "$prefix/share/man/man1/$program.1" ||
    fail "share/man/man1/$program.1 is not the page from man/"
done

# Banner and usage text of the installed programs, run through PATH as a
# user would; exit status 1 without an input.
for pair in "zolvan:encoder" "zolvandec:decoder"; do
  program="${pair%%:*}"
  role="${pair##*:}"
  set +e
  PATH="$prefix/bin:$PATH" "$program" >"$tmp/$program.usage" 2>&1
  status=$?
  set -e
  [ "$status" -eq 1 ] || fail "$program without arguments: exit status $status, expected 1"
  printf 'Zolvan (SV1) %s by Merrow\n\nUsage : %s <file> [outfile]\n        Processes file.\n' \
    "$role" "$program" >"$tmp/$program.expected"
  diff -u "$tmp/$program.expected" "$tmp/$program.usage" || fail "$program: wrong banner or usage text"
done

# Encode and decode a short stereo file (3 blocks and a bit: 4 blocks) with the
# installed programs, using their default output names.
"$demo" "$tmp/short.wav" 0.08 2 44100
frames=$((($(stat -c %s "$tmp/short.wav") - 44) / 4))  # 16-bit stereo after a 44-byte header
[ "$frames" -eq 3528 ] || fail "the demo signal has $frames frames, expected 3528"
"$prefix/bin/zolvan" "$tmp/short.wav" >"$tmp/encode.log" || fail "installed zolvan failed: $(cat "$tmp/encode.log")"
[ -f "$tmp/short.wav.zlv" ] || fail "installed zolvan wrote no short.wav.zlv"
"$prefix/bin/zolvandec" "$tmp/short.wav.zlv" >"$tmp/decode.log" || fail "installed zolvandec failed: $(cat "$tmp/decode.log")"
decoded="$tmp/short.wav.zlv.wav"
if [ -f "$decoded" ]; then
  blocks=$(((frames + 1023) / 1024))
  expected_bytes=$((44 + blocks * 1024 * 2 * 2))
  actual_bytes=$(stat -c %s "$decoded")
  [ "$actual_bytes" -eq "$expected_bytes" ] ||
    fail "decoded file holds $actual_bytes bytes, expected $expected_bytes ($blocks blocks of 16-bit stereo)"
  [ "$(head -c 4 "$decoded")" = "RIFF" ] || fail "decoded file does not start with RIFF"
  [ "$(dd if="$decoded" bs=1 skip=8 count=4 2>/dev/null)" = "WAVE" ] || fail "decoded file is not a WAVE file"
else
  fail "installed zolvandec wrote no short.wav.zlv.wav"
fi
# The stream header records the input: magic, version 0, 2 channels,
# 44100 Hz, 2 * 3528 samples.
header="$(od -An -tx1 -N13 "$tmp/short.wav.zlv" | tr -s ' \n' ' ' | sed 's/^ //; s/ $//')"
[ "$header" = "5a 56 31 00 02 44 ac 00 00 90 1b 00 00" ] || fail "stream header is '$header'"

# man finds the installed pages through the prefix.
if command -v man >/dev/null 2>&1; then
  for program in zolvan zolvandec; do
    page="$(MANWIDTH=80 man -M "$prefix/share/man" 1 "$program" 2>&1)" || fail "man -M cannot show $program(1): $page"
    printf '%s\n' "$page" | grep -q "^ *$program - " || fail "man -M shows no NAME line for $program"
  done
else
  fail "man is missing (bash scripts/install_deps.sh man-db)"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "install into a temporary prefix: all checks passed"
