#!/usr/bin/env bash
# A program's --help, its manual page and its page in docs/ name the same
# options and exit statuses, and each page has the sections a reader looks
# for; the manual page is checked with groff where groff exists.
#
#   check_pages.sh PROGRAM MANPAGE MDPAGE
set -euo pipefail
program=$1 man_page=$2 md_page=$3
name="$(basename "$program")"

fail() {
  echo "check_pages: $name: $*" >&2
  exit 1
}

# Lines of a section: from the heading that matches $2 to the next heading.
section() {
  awk -v start="$2" -v heading="$3" '
    $0 ~ heading { inside = ($0 ~ start); next }
    inside { print }' "$1"
}

help_text="$("$program" --help)"
help_options="$(grep -oE '^  -(-[a-z][a-z-]*|[a-z])( |$)' <<<"$help_text" | sed 's/^ *//; s/ $//' | sort -u)"
[ -n "$help_options" ] || fail "--help lists no options"
# In roff an option is written \-\-name or \-c in the tag line after .TP.
man_options="$(section "$man_page" '^\.SH OPTIONS' '^\.SH ' | grep -A1 '^\.TP' |
  grep -oE '^\.BI? \\-(\\-[a-z](\\-|[a-z])*|[a-z])( |$)' | sed -E 's/^\.BI? //; s/ $//; s/\\-/-/g' |
  sort -u)"
md_options="$(section "$md_page" '^## Options' '^## ' | grep -oE '^\| `-(-[a-z][a-z-]*|[a-z])[ `]' |
  sed -E 's/^\| `//; s/[ `]$//' | sort -u)"
[ "$help_options" = "$man_options" ] || fail "--help and $man_page differ in options:
$(diff <(echo "$help_options") <(echo "$man_options") || true)"
[ "$help_options" = "$md_options" ] || fail "--help and $md_page differ in options:
$(diff <(echo "$help_options") <(echo "$md_options") || true)"

man_status="$(section "$man_page" '^\.SH EXIT STATUS' '^\.SH ' | grep -A1 '^\.TP' |
  grep -oE '^\.B [0-9]+$' | sed 's/^\.B //' | sort -n)"
md_status="$(section "$md_page" '^## Exit status' '^## ' | grep -oE '^\| [0-9]+ ' |
  grep -oE '[0-9]+' | sort -n)"
[ -n "$man_status" ] && [ "$man_status" = "$md_status" ] ||
  fail "exit statuses differ: man page \"$(echo $man_status)\", $md_page \"$(echo $md_status)\""
# Where --help lists the exit statuses too, the same ones.
help_status="$(sed -n '/^Exit status:/,/^$/p' <<<"$help_text" | { grep -oE '^  [0-9]+ ' || true; } |
  grep -oE '[0-9]+' | sort -n || true)"
[ -z "$help_status" ] || [ "$help_status" = "$man_status" ] ||
  fail "exit statuses differ: --help \"$(echo $help_status)\", man page \"$(echo $man_status)\""

for heading in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" EXAMPLES "SEE ALSO"; do
  grep -qxF ".SH $heading" "$man_page" || fail "$man_page has no section $heading"
done
for heading in Synopsis Options "Exit status" Example; do
  grep -qE "^## $heading" "$md_page" || fail "$md_page has no section $heading"
done

if command -v groff >/dev/null; then
  warnings="$(groff -man -Tutf8 -ww -z "$man_page" 2>&1)"
  [ -z "$warnings" ] || fail "groff: $warnings"
fi
echo "check_pages: $name: --help, $(basename "$man_page") and $(basename "$md_page") agree"
