#!/usr/bin/env bash
# The manual pages render without a single warning (groff -ww, and man -l
# as a reader runs it), have the sections a reader looks for and a NAME line
# that man's index understands, and show every line of console text that
# the programs can print.
# Usage: man_pages_test.sh <source-dir>
set -euo pipefail
src="$1"
for tool in groff man lexgrog; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "FAIL: $tool is missing (bash scripts/install_deps.sh groff-base man-db)"
    exit 1
  fi
done
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The literal text of every printf, snprintf and fputs in the given sources,
# and of every status text (a case of a *Status switch that returns a
# string, as wave_status_text does), one message a line: line breaks as
# blanks, runs of blanks as one.
messages() {
  grep -ohE '(printf|fputs)\([^"]*"([^"\\]|\\.)*"|case [A-Za-z]*Status::[A-Za-z]+: return "([^"\\]|\\.)*"' "$@" |
    sed -E 's/^[^"]*"//; s/"$//; s/\\n/ /g; s/[[:space:]]+/ /g; s/^ //; s/ $//' |
    grep -vE '^[-.]*$' | sort -u || true
}

# An extended regular expression for one message: each printf conversion
# stands for one word of the page (a number, or a name in italics).
message_pattern() {
  printf '%s' "$1" |
    sed -E 's/%[-+ #0-9.]*(hh|h|ll|l|z)?[diuxXfgcsp]/@ARG@/g; s/[][\\.*^$+?(){}|]/\\&/g; s/@ARG@/[^ ]+/g'
}

# The page as plain text, without line breaks inside paragraphs (so without
# hyphenation), with runs of blanks as one.
render_plain() {
  groff -man -Tascii -rLL=4000n -P-cbu "$1" 2>/dev/null | sed -E 's/[[:space:]]+/ /g'
}

for page in zolvan zolvandec; do
  file="$src/man/$page.1"
  [ -f "$file" ] || { fail "$file is missing"; continue; }

  groff -ww -man -Tutf8 -z "$file" >"$tmp/groff.err" 2>&1 || fail "$page.1: groff failed"
  if [ -s "$tmp/groff.err" ]; then
    fail "$page.1: groff warnings:"
    cat "$tmp/groff.err"
  fi

  MANWIDTH=80 man --warnings -l "$file" >"$tmp/$page.txt" 2>"$tmp/man.err" || fail "$page.1: man -l failed"
  if [ -s "$tmp/man.err" ]; then
    fail "$page.1: man -l warnings:"
    cat "$tmp/man.err"
  fi
  for section in NAME SYNOPSIS DESCRIPTION "STREAM FORMAT" "DELAY AND LENGTH" "EXIT STATUS" DIAGNOSTICS EXAMPLES; do
    grep -qx "$section" "$tmp/$page.txt" || fail "$page.1 has no $section section"
  done
  grep -qE "^ +$page \[options\] file \[outfile\]$" "$tmp/$page.txt" ||
    fail "$page.1: no synopsis line '$page [options] file [outfile]'"

  whatis="$(lexgrog "$file" || true)"
  case "$whatis" in
    *"\"$page - "*) ;;
    *) fail "$page.1: lexgrog cannot read its NAME line: $whatis" ;;
  esac

  render_plain "$file" >"$tmp/$page.plain"
done

# Each program's console text must be in its own page; the shared helpers'
# in both; the WAVE library's (reading for the encoder, writing for the
# decoder) in at least one.
check_messages() {  # label pages... -- sources...
  local label="$1"
  shift
  local pages=()
  while [ "$1" != "--" ]; do
    pages+=("$1")
    shift
  done
  shift
  local count=0
  while IFS= read -r message; do
    [ -n "$message" ] || continue
    count=$((count + 1))
    local pattern found=0
    pattern="$(message_pattern "$message")"
    for page in "${pages[@]}"; do
      grep -qE -- "$pattern" "$tmp/$page.plain" && found=1
    done
    [ "$found" -eq 1 ] || fail "$label: '$message' is not in ${pages[*]/%/.1}"
  done < <(messages "$@")
  # Guards the extraction itself: a broken pattern must not pass silently.
  [ "$count" -gt 0 ] || fail "$label: no messages found in $*"
  echo "$label: $count messages checked"
}

check_messages "zolvan" zolvan -- "$src/programs/encoder_program.cpp"
check_messages "zolvandec" zolvandec -- "$src/programs/decoder_program.cpp"
check_messages "zolvandec -t" zolvandec -- "$src/programs/stream_check_program.cpp"
check_messages "batch (zolvan)" zolvan -- "$src/programs/batch.cpp"
check_messages "batch (zolvandec)" zolvandec -- "$src/programs/batch.cpp"
check_messages "program_support (zolvan)" zolvan -- "$src/programs/program_support.cpp"
check_messages "program_support (zolvandec)" zolvandec -- "$src/programs/program_support.cpp"
# Only zolvan has an option that takes a value, so its page lists all of
# the parser's messages.
check_messages "options" zolvan -- "$src/programs/options.cpp"
mapfile -t common_sources < <(find "$src/common" -maxdepth 1 -name '*.cpp' ! -name '*_test.cpp' | sort)
check_messages "common" zolvan zolvandec -- "${common_sources[@]}"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "manual pages: all checks passed"
