#!/usr/bin/env bash
# Host instructions per scanline of a cartridge's native run, counted by
# callgrind (valgrind) in a release build:
#
#   bench/scanline_cost.sh BUILD [demo_game|idle_picture|bench_loop] [FRAMES]
#
# Prints one line of key=value figures:
#   render_per_line  instructions of GbaPpu::render_scanline (everything it
#                    calls included) per call, i.e. per drawn screen line;
#   machine_per_line instructions of the whole process per guest scanline
#                    (228 a frame) in the steady state: the difference of a
#                    run of 2 FRAMES and one of FRAMES frames, so start-up
#                    drops out;
#   drawn_lines      the calls render_per_line was taken over.
# FRAMES defaults to 300. Runs the cartridge's runner the way native_bench does
# (test BIOS, headless, --quiet) in a scratch folder.
set -u

if [ $# -lt 1 ] || [ $# -gt 3 ]; then
    echo "usage: $0 BUILD [demo_game|idle_picture|bench_loop] [FRAMES]" >&2
    exit 2
fi
BUILD=$1
CART=${2:-demo_game}
FRAMES=${3:-300}
case $FRAMES in '' | *[!0-9]* | 0) echo "$0: FRAMES must be a positive number" >&2; exit 2 ;; esac
case $CART in
    demo_game) RUNNER=ostrel-run-native-bench-demo ;;
    idle_picture) RUNNER=ostrel-run-native-bench-idle ;;
    bench_loop) RUNNER=ostrel-run-native-bench ;;
    *) echo "$0: unknown cartridge $CART" >&2; exit 2 ;;
esac
command -v valgrind >/dev/null || { echo "$0: valgrind is not installed" >&2; exit 2; }
EXE=$BUILD/bin/$RUNNER
ROM=$BUILD/carts/$CART.gba
BIOS=$BUILD/bios/ostrel_test_bios.bin
for f in "$EXE" "$ROM" "$BIOS"; do
    [ -e "$f" ] || { echo "$0: $f is missing (not a release build with its benchmarks?)" >&2; exit 2; }
done
EXE=$(cd "$(dirname "$EXE")" && pwd)/$(basename "$EXE")
ROM=$(cd "$(dirname "$ROM")" && pwd)/$(basename "$ROM")
BIOS=$(cd "$(dirname "$BIOS")" && pwd)/$(basename "$BIOS")
ROM_SHA1=$(sha1sum "$ROM" | cut -d' ' -f1)
BIOS_SHA1=$(sha1sum "$BIOS" | cut -d' ' -f1)

TMP=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-scanline-XXXXXX") || exit 1
trap 'rm -rf "$TMP"' EXIT

# run NAME FRAMES [callgrind options]: the callgrind output file of one run.
run() {
    local name=$1 frames=$2
    shift 2
    mkdir -p "$TMP/$name"
    (cd "$TMP/$name" && env $(env | sed -n 's/^\(OSTREL_[A-Za-z0-9_]*\)=.*/-u \1/p') \
        valgrind --tool=callgrind --callgrind-out-file="$TMP/$name.cg" "$@" "$EXE" --rom "$ROM" \
        --rom-sha1 "$ROM_SHA1" --bios "$BIOS" --bios-sha1 "$BIOS_SHA1" --frames "$frames" --quiet \
        >/dev/null 2>&1) || { echo "$0: the $name run failed" >&2; exit 1; }
}

# The total instruction count of a callgrind output file.
total_of() { sed -n 's/^summary: *\([0-9]*\).*/\1/p; s/^totals: *\([0-9]*\).*/\1/p' "$1" | head -n 1; }

# The calls made to functions whose name contains $2, from a callgrind output
# file (names are given once as "(id) name", then as "(id)"). Functions local
# to such a function ("...)::Local::f(...)") are parts of its calls, not more.
calls_of() {
    awk -v want="$2" '
        /^c?fn=\([0-9]+\) / { id = $0; sub(/^c?fn=/, "", id); sub(/ .*/, "", id);
                              name = $0; sub(/^c?fn=\([0-9]+\) /, "", name); names[id] = name }
        /^cfn=/ { id = $0; sub(/^cfn=/, "", id); sub(/ .*/, "", id); callee = id }
        /^calls=/ { n = $0; sub(/^calls=/, "", n); sub(/ .*/, "", n);
                    if (index(names[callee], want) > 0 && names[callee] !~ /\)::/) sum += n }
        END { printf "%d\n", sum }' "$1"
}

run short "$FRAMES"
run long $((2 * FRAMES))

# render_scanline with everything it calls: its inclusive count in the short
# run. (A count toggled on at its entry would also toggle at the functions
# local to it, whose names begin with its own.)
RENDER_FN='gba::GbaPpu::render_scanline(unsigned int, unsigned short, unsigned char const*, unsigned char const*, unsigned char const*, unsigned char const*)'
render=$(callgrind_annotate --inclusive=yes --threshold=100 "$TMP/short.cg" 2>/dev/null | awk -v fn="$RENDER_FN" '
    { name = $0; sub(/^ *[0-9,]+ +\([^)]*\) +/, "", name); sub(/^[^:]*:/, "", name); sub(/ \[.*$/, "", name)
      if (name == fn) { v = $1; gsub(",", "", v); print v; exit } }')

short=$(total_of "$TMP/short.cg")
long=$(total_of "$TMP/long.cg")
lines=$(calls_of "$TMP/short.cg" 'gba::GbaPpu::render_scanline(')
[ -n "$short" ] && [ -n "$long" ] && [ -n "$render" ] || { echo "$0: no totals in the callgrind output" >&2; exit 1; }
awk -v c="$CART" -v f="$FRAMES" -v s="$short" -v l="$long" -v r="$render" -v n="$lines" 'BEGIN {
    printf "cartridge=%s frames=%d render_per_line=%.0f machine_per_line=%.0f drawn_lines=%d\n",
           c, f, (n > 0 ? r / n : 0), (l - s) / (f * 228), n }'
