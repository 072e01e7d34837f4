#!/usr/bin/env bash
# Installs the Debian packages of .ci/packages that are missing, then
# configures, builds and runs the whole test suite in build/, says why each
# skipped test was skipped, and fails when a test left a file beside the
# build's programs (build/bin). Extra arguments go to ctest (for example
# -R session).
set -euo pipefail
cd "$(dirname "$0")"
./.ci/install-packages
jobs=$(nproc)
cmake -S . -B build
cmake --build build -j"$jobs"
stamp=$(mktemp)
trap 'rm -f "$stamp"' EXIT
status=0
ctest --test-dir build --output-on-failure -j"$jobs" "$@" || status=$?
scripts/skipped-tests build
# Tests run our programs from folders of their own.
left=$(find build/bin -mindepth 1 -maxdepth 1 -newer "$stamp" -print)
if [[ -n "$left" ]]; then
    echo "error: tests left files beside the build's programs:" >&2
    echo "$left" >&2
    status=1
fi
exit "$status"
