#!/usr/bin/env bash
# Configures and builds ostrel, then runs the demo cartridge in the
# interpreter. Installs nothing; see README.md for the tools it needs.
set -euo pipefail
cd "$(dirname "$0")"
cmake -S . -B build
cmake --build build -j"$(nproc)"
exec ./build/bin/ostrel-interp build/carts/demo.gba "$@"
