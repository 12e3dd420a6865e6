#!/bin/sh
# Writes the start instant (nanoseconds of the real-time clock) to PELM_BENCH_START_FILE, then
# becomes the program named by PELM_BENCH_PROGRAM with the arguments given.
date +%s%N > "$PELM_BENCH_START_FILE"
exec "$PELM_BENCH_PROGRAM" "$@"
