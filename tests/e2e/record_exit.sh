#!/bin/sh
# Runs the program named by PELM_E2E_PROGRAM with the arguments given (as WebKitWebDriver
# starts its browser) and writes its exit code to the file PELM_E2E_EXIT_FILE once it ends.
"$PELM_E2E_PROGRAM" "$@"
status=$?
echo "$status" > "$PELM_E2E_EXIT_FILE"
exit "$status"
