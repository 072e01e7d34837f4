#!/usr/bin/env bash
# Configures and builds ostrel, then runs the demo game cartridge headless
# with our own test BIOS for a few hundred frames and writes the final frame
# as a PNG. Installs nothing; see README.md for the tools it needs.
# Extra arguments go to ostrel-run (for example --frames 600 or --quiet).
set -euo pipefail
cd "$(dirname "$0")"
cmake -S . -B build
cmake --build build -j"$(nproc)"

root=$(pwd)
rom=$root/build/carts/demo_game.gba
bios=$root/build/bios/ostrel_test_bios.bin
out=$root/build/demo_run
mkdir -p "$out"
# The session refuses images whose SHA-1 it was not given: pass the digests
# of the images this build produced.
rom_sha1=$(sha1sum "$rom" | cut -d' ' -f1)
bios_sha1=$(sha1sum "$bios" | cut -d' ' -f1)

# No translated code is linked for the demo: the interpreter runs it all.
cd "$out"
OSTREL_FORCE_INTERP=1 "$root/build/bin/ostrel-run" \
  --rom "$rom" --rom-sha1 "$rom_sha1" \
  --bios "$bios" --bios-sha1 "$bios_sha1" \
  --save-path "$out/demo_game.sav" \
  --frames 300 --dump-png "$out/final.png" "$@"
echo "final frame: $out/final.png"
