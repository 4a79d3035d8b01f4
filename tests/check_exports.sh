#!/usr/bin/env bash
# The shared library exports exactly the functions the public header declares,
# and those are the names of the two export lists: the 137 the library is known
# by (data/interface_exports.txt, each with the area of the interface it belongs
# to) and the ones it
# adds for its hosts (data/own_exports.txt, each with its reason).
#
#   check_exports.sh [--report] <libkavro.so> <kavro.h> [<interface list> <own list>]
#
# --report prints the names missing from the library and the extra ones but
# does not fail on them; the header and the library must agree and the lists
# must be well formed in either mode.
set -euo pipefail
report=0
if [ "${1:-}" = "--report" ]; then report=1; shift; fi
if [ $# -ne 2 ] && [ $# -ne 4 ]; then
  echo "usage: $0 [--report] <libkavro.so> <kavro.h> [<interface list> <own list>]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
lib=$1 header=$2
known_list=${3:-$here/data/interface_exports.txt}
own_list=${4:-$here/data/own_exports.txt}
readonly known_count=137
failed=0

declared=$(grep -oE 'KAVRO_API[^;(]*[ *]Kavro[A-Za-z0-9_]+\(' "$header" | grep -oE 'Kavro[A-Za-z0-9_]+\($' | tr -d '(' | sort)
exported=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtWi]$/ {print $3}' | sed 's/@.*//' | sort)
others=$(nm -D --defined-only "$lib" | awk '$2 !~ /^[TtWi]$/ && $3 !~ /^_/ {print $2, $3}')
if [ "$declared" != "$exported" ]; then
  echo "declared but not exported:"; comm -23 <(echo "$declared") <(echo "$exported")
  echo "exported but not declared:"; comm -13 <(echo "$declared") <(echo "$exported")
  failed=1
fi
if [ -n "$others" ]; then
  echo "other dynamic symbols defined:"; echo "$others"
  failed=1
fi

# A list line is a name and its note (its area, or the reason); '#' starts a
# comment line. A malformed line, a name twice or a name in both lists fails
# in either mode.
read_list() {
  local file=$1 what=$2
  if [ ! -r "$file" ]; then
    echo "$file: cannot be read" >&2
    return 1
  fi
  awk -v what="$what" -v file="$file" '
    /^[[:space:]]*(#|$)/ { next }
    $1 !~ /^Kavro[A-Za-z0-9]+$/ || NF < 2 {
      printf "%s:%d: not a name with its %s: %s\n", file, NR, what, $0 > "/dev/stderr"; bad = 1; next
    }
    seen[$1]++ { printf "%s:%d: %s listed twice\n", file, NR, $1 > "/dev/stderr"; bad = 1; next }
    { print $1 }
    END { exit bad }' "$file" | sort
  return "${PIPESTATUS[0]}"
}
known=$(read_list "$known_list" "area") || failed=1
own=$(read_list "$own_list" "reason") || failed=1
count=$(grep -c . <<<"$known" || true)
if [ "$count" -ne "$known_count" ]; then
  echo "$known_list: $count names, $known_count expected"
  failed=1
fi
both=$(comm -12 <(echo "$known") <(echo "$own"))
if [ -n "$both" ]; then
  echo "listed as ours and as known names:"; echo "$both"
  failed=1
fi

# The union of the lists against the library; the header agrees with the
# library or was reported above.
listed=$(printf '%s\n%s\n' "$known" "$own" | grep . | sort -u)
missing=$(comm -23 <(echo "$listed") <(echo "$exported") | grep . || true)
extra=$(comm -13 <(echo "$listed") <(echo "$exported") | grep . || true)
if [ -n "$missing" ]; then
  echo "missing ($(grep -c . <<<"$missing")), listed but not exported:"
  # Each with the note of its list line, so its area shows.
  grep -hE "^($(paste -sd'|' <<<"$missing"))[[:space:]]" "$known_list" "$own_list" | sed 's/^/  /'
fi
if [ -n "$extra" ]; then
  echo "extra ($(grep -c . <<<"$extra")), exported but in neither list:"
  sed 's/^/  /' <<<"$extra"
fi
if [ -n "$missing$extra" ] && [ "$report" -eq 0 ]; then failed=1; fi

echo "exports: $(grep -c . <<<"$exported" || true) functions, $(grep -c . <<<"$declared" || true) declared;" \
  "listed: $count known + $(grep -c . <<<"$own" || true) own;" \
  "missing $(grep -c . <<<"$missing" || true), extra $(grep -c . <<<"$extra" || true)$([ "$report" -eq 1 ] && echo " (report only)")"
exit "$failed"
