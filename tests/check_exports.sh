#!/usr/bin/env bash
# The shared library exports exactly the functions the public header declares.
set -euo pipefail
lib=$1 header=$2
declared=$(grep -oE 'KAVRO_API[^;(]*[ *]Kavro[A-Za-z0-9_]+\(' "$header" | grep -oE 'Kavro[A-Za-z0-9_]+\($' | tr -d '(' | sort)
exported=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtWi]$/ {print $3}' | sed 's/@.*//' | sort)
others=$(nm -D --defined-only "$lib" | awk '$2 !~ /^[TtWi]$/ && $3 !~ /^_/ {print $2, $3}')
if [ "$declared" != "$exported" ]; then
  echo "declared but not exported:"; comm -23 <(echo "$declared") <(echo "$exported")
  echo "exported but not declared:"; comm -13 <(echo "$declared") <(echo "$exported")
  exit 1
fi
if [ -n "$others" ]; then
  echo "other dynamic symbols defined:"; echo "$others"; exit 1
fi
echo "exports: $(echo "$declared" | wc -l) functions, all declared"
