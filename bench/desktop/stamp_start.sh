#!/bin/sh
# Writes the start instant (nanoseconds of the real-time clock) to PELM_BENCH_START_FILE and the
# process id to PELM_BENCH_PID_FILE, then becomes the program named by PELM_BENCH_PROGRAM with
# the arguments given. With PELM_BENCH_TRACE_FILE set, the program's standard error (its
# start-up trace) goes there.
echo $$ > "$PELM_BENCH_PID_FILE"
date +%s%N > "$PELM_BENCH_START_FILE"
if [ -n "${PELM_BENCH_TRACE_FILE:-}" ]; then exec 2>>"$PELM_BENCH_TRACE_FILE"; fi
exec "$PELM_BENCH_PROGRAM" "$@"
