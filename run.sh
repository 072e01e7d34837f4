#!/usr/bin/env bash
# Configures ostrel with the demo game cartridge translated at build time
# into build/bin/ostrel-run-native, builds that program, the interpreter
# runner build/bin/ostrel-run and our own test BIOS (nothing else: ./test.sh
# builds the tests), then runs the demo natively, headless, for a few hundred
# frames and writes the final frame as a PNG.
# First installs the Debian packages of .ci/packages that are missing. Extra
# arguments go to ostrel-run-native (for example --frames 600 or --quiet).
set -euo pipefail
cd "$(dirname "$0")"
./.ci/install-packages
root=$(pwd -P)
rom=$root/build/carts/demo_game.gba
bios=$root/build/bios/ostrel_test_bios.bin
out=$root/build/demo_run

# The cartridge is built by the same build, before its translation.
cmake -S . -B build -DOSTREL_CART="$rom"
cmake --build build -j"$(nproc)" --target ostrel-run-native ostrel-run ostrel_test_bios

mkdir -p "$out"
# The session refuses images whose SHA-1 it was not given: pass the digests
# of the images this build produced.
rom_sha1=$(sha1sum "$rom" | cut -d' ' -f1)
bios_sha1=$(sha1sum "$bios" | cut -d' ' -f1)

# The translated cartridge runs natively; BIOS code runs in the interpreter.
# Started through a link in the run's folder, which keeps the paths it
# remembers (bios.cfg, rom.cfg) with the run's other files.
cd "$out"
ln -sfn "$root/build/bin/ostrel-run-native" "$out/ostrel-run-native"
"$out/ostrel-run-native" \
  --rom "$rom" --rom-sha1 "$rom_sha1" \
  --bios "$bios" --bios-sha1 "$bios_sha1" \
  --save-path "$out/demo_game.sav" \
  --frames 300 --dump-png "$out/final.png" "$@"
echo "final frame: $out/final.png"
