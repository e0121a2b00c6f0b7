#!/usr/bin/env bash
# tests/sanitizers/canary_test.sh CANARY MODE LINE FRAME: runs one planted fault with its reports
# written into a scratch folder (so that they do not fail the pass) and passes only when a report
# holds the sanitizer's error LINE and names the planted function FRAME.
set -uo pipefail
canary=$1 mode=$2 line=$3 frame=$4
folder=$(mktemp -d)
trap 'rm -rf "$folder"' EXIT
redirect=":log_path=$folder/report:log_exe_name=1"
ASAN_OPTIONS="${ASAN_OPTIONS:-}$redirect" LSAN_OPTIONS="${LSAN_OPTIONS:-}" \
  TSAN_OPTIONS="${TSAN_OPTIONS:-}$redirect" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}$redirect" \
  "$canary" "$mode" >/dev/null 2>&1
if grep -l -- "$line" "$folder"/report* 2>/dev/null | xargs -r grep -l -- "$frame" | grep -q .; then
  echo "canary $mode: reported ($line, in $frame)"
  exit 0
fi
echo "canary $mode: NOT reported: no report holds \"$line\" naming $frame" >&2
for report in "$folder"/report*; do
  [ -f "$report" ] && { echo "== $report" >&2; head -n 40 "$report" >&2; }
done
exit 1
