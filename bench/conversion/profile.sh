#!/usr/bin/env bash
# Instruction counts (callgrind), system calls (strace -c) and page faults
# and peak memory (/usr/bin/time) of one conversion per benchmark case:
# figures that a shared machine does not blur the way it blurs wall times.
# The cases are those bench/conversion/run.py makes (run it once first).
# Usage: bench/conversion/profile.sh BUILD_DIR WORK_DIR LABEL [case...]
# Writes LABEL.<case>.callgrind, .strace and .time and a summary line per
# case (also appended to WORK_DIR/profile.txt) into WORK_DIR.
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(cd "$2" && pwd)
label=$3
shift 3
cases=("$@")
[[ ${#cases[@]} -gt 0 ]] || cases=(a b c)
exe=$build/slicegraft/slicegraft
for c in "${cases[@]}"; do
  folder=$work/$c
  [[ -e $folder/ready ]] || { echo "case $c not made: run bench/conversion/run.py" >&2; exit 2; }
  cd "$folder"
  rm -rf out
  valgrind --tool=callgrind --callgrind-out-file="$work/$label.$c.callgrind" \
    "$exe" -o out ref vol.hdr >/dev/null 2>&1
  instructions=$(grep -m1 '^totals:' "$work/$label.$c.callgrind" | awk '{print $2}')
  rm -rf out
  strace -f -c -o "$work/$label.$c.strace" "$exe" -o out ref vol.hdr >/dev/null 2>&1
  syscalls=$(awk '/^100.00/ || /total$/ {print $4}' "$work/$label.$c.strace" | tail -1)
  rm -rf out
  /usr/bin/time -f '%R %M' -o "$work/$label.$c.time" "$exe" -o out ref vol.hdr >/dev/null 2>&1
  faults=$(tail -1 "$work/$label.$c.time")
  rm -rf out
  echo "$label $c instructions $instructions syscalls $syscalls minor-faults/peak-KB $faults" |
    tee -a "$work/profile.txt"
done
