#!/usr/bin/env bash
# Each program's man page and its --help name the same options, and the page gives the defaults
# that --help shows (as "Default: VALUE." in the option's entry, "(default VALUE)" in --help); every
# generated page renders without a warning.
# Usage: bash man_pages.sh <build-dir>
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=$(cd "${1:?usage: man_pages.sh <build-dir>}" && pwd)
# shellcheck source=script_lib.bash
source "$here/script_lib.bash"

# The entries of a --help text's option list, one a line without its indent: an entry starts with
# "  -" and goes on over the lines indented further. Names on a line of their own are kept apart
# from their description by two spaces, as on a line they share.
help_entries() {
  awk '
    /^  -/ { if (entry != "") print entry; entry = substr($0, 3); next }
    /^   +[^ ]/ && entry != "" {
      line = $0; sub(/^ +/, "", line); entry = entry (index(entry, "  ") ? " " : "  ") line; next
    }
    { if (entry != "") print entry; entry = "" }
    END { if (entry != "") print entry }'
}

# The options of a --help text, one a line: the names before the description ("-t, --duration SECONDS").
help_options() {
  help_entries | sed -E 's/  .*//' | tr ',' '\n' | awk '{ print $1 }' | grep -E '^-' | sort -u
}

# "option<TAB>default" for each option of a --help text that shows a default ("(default VALUE)" at the
# end of its entry), under the option's last name.
help_defaults() {
  help_entries | sed -nE 's/^([^ ]+, )*([^ ]+)( [^ ]+)?  .*\(default (.*)\)$/\2\t\4/p'
}

# The OPTIONS section of an scdoc page, with scdoc's escapes removed.
man_options_section() {
  awk '/^# / { inside = ($0 == "# OPTIONS") } inside' "$1" | sed 's/\\\(.\)/\1/g'
}

# The options that the OPTIONS section defines: the bold names on each term line.
man_options() {
  man_options_section "$1" | grep -E '^\*-' | grep -oE '\*-[^*]+\*' | tr -d '*' | sort -u
}

# The text of the entry for option $2 in the OPTIONS section of page $1.
man_entry() {
  man_options_section "$1" | awk -v option="*$2*" '
    /^\*-/ { inside = index($0, option) > 0; next }
    /^[^\t]/ { inside = 0 }
    inside'
}

compare_help_and_page() {
  local program=$1 page=$2 help
  if ! help=$("$build/$program" --help); then
    failed "$program" "--help exits with an error"
    return
  fi
  local in_help in_page
  in_help=$(help_options <<<"$help")
  in_page=$(man_options "$page")
  [ -n "$in_help" ] || failed "$program" "found no options in --help"
  while read -r option; do
    [ -z "$option" ] || failed "$program" "$option is in --help but not in the man page"
  done < <(comm -23 <(echo "$in_help") <(echo "$in_page"))
  while read -r option; do
    [ -z "$option" ] || failed "$program" "$option is in the man page but not in --help"
  done < <(comm -13 <(echo "$in_help") <(echo "$in_page"))
  while IFS=$'\t' read -r option value; do
    [ -n "$option" ] || continue
    man_entry "$page" "$option" | tr '\n\t' '  ' | tr -s ' ' | grep -qF -- "Default: $value." \
      || failed "$program" "the man page does not give $option's default $value"
  done < <(help_defaults <<<"$help")
}

checked=0
for program in brisklane-cli brisklane-server; do
  [ -x "$build/$program" ] || continue
  compare_help_and_page "$program" "$source_dir/docs/man/$program.1.scd"
  checked=$((checked + 1))
done
[ "$checked" -gt 0 ] || failed "programs" "no command-line program in $build"

if have_tools man; then
  for page in "$build"/man/*.1; do
    [ -e "$page" ] || { failed "pages" "no man page generated in $build/man"; break; }
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null || echo "man failed")
    [ -z "$warnings" ] || failed "$(basename "$page")" "$warnings"
  done
fi

end_checks "man page"
