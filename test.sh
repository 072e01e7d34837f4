#!/usr/bin/env bash
# Installs the Debian packages of .ci/packages that are missing, then
# configures, builds and runs the whole test suite in build/.
# Extra arguments go to ctest (for example -R session).
set -euo pipefail
cd "$(dirname "$0")"
./.ci/install-packages
jobs=$(nproc)
cmake -S . -B build
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs" "$@"
