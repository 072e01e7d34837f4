#!/usr/bin/env bash
# Before/after speed of two release builds (two commits), run on the same machine:
#
#   bench/compare.sh BEFORE_BUILD AFTER_BUILD [ROUNDS]
#
# Each figure runs back to back on both builds, alternating which goes first,
# ROUNDS times (default 3); the table gives each build's median and the median
# of the per-round after/before ratios (higher is faster for rates; for the
# instruction counts of callgrind and the peak memory, marked "lower is
# better", lower is better). The counts per drawn line and the memory come out
# the same on every run and are taken once. A figure whose program is missing
# or fails in one of the builds is skipped with a note.
# COMPARE_FRAMES (default 3000) sets the frames of the native runs,
# COMPARE_LONG_FRAMES (default 30000) those of the long demo game and idle
# picture runs, COMPARE_INTERP_FRAMES (default 300) those of the
# force-interpreted run and COMPARE_CALLGRIND_FRAMES (default 300) those of the
# callgrind runs (bench/scanline_cost.sh; skipped without valgrind).
set -u

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
    echo "usage: $0 BEFORE_BUILD AFTER_BUILD [ROUNDS]" >&2
    exit 2
fi
BEFORE=$1
AFTER=$2
ROUNDS=${3:-3}
FRAMES=${COMPARE_FRAMES:-3000}
LONG_FRAMES=${COMPARE_LONG_FRAMES:-30000}
INTERP_FRAMES=${COMPARE_INTERP_FRAMES:-300}
CALLGRIND_FRAMES=${COMPARE_CALLGRIND_FRAMES:-300}
SCANLINE_COST=$(dirname "$0")/scanline_cost.sh
for n in "$ROUNDS" "$FRAMES" "$LONG_FRAMES" "$INTERP_FRAMES" "$CALLGRIND_FRAMES"; do
    case $n in '' | *[!0-9]* | 0) echo "$0: rounds and frame counts must be positive numbers" >&2; exit 2 ;; esac
done
for b in "$BEFORE" "$AFTER"; do
    [ -d "$b/bin" ] || { echo "$0: $b has no bin/ folder (not a build folder?)" >&2; exit 2; }
done

TMP=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-compare-XXXXXX") || exit 1
trap 'rm -rf "$TMP"' EXIT

# The value of key=... in a program's output.
value_of() { sed -n "s/.* $1=\([0-9.e+]*\).*/\1/p; s/^$1=\([0-9.e+]*\).*/\1/p" | head -n 1; }

# Iterations per second of one Google Benchmark case (BUILD PROGRAM CASE), from its mean time.
bench_fps() {
    "$1/bin/$2" --benchmark_filter="^$3\$" --benchmark_format=csv 2>/dev/null |
        awk -F, '$1 ~ /^"?BM_/ { t = $3; u = $5; gsub(/"/, "", u);
                 s = (u == "ns") ? 1e-9 : (u == "us") ? 1e-6 : (u == "ms") ? 1e-3 : 1;
                 if (t > 0) printf "%.6g\n", 1 / (t * s) }'
}
ppu_fps() { bench_fps "$1" ppu_bench "$2"; }

# items_per_second of one Google Benchmark case (BUILD PROGRAM CASE).
bench_items() {
    "$1/bin/$2" --benchmark_filter="^$3\$" --benchmark_format=csv 2>/dev/null |
        awk -F, 'NR == 1 { for (i = 1; i <= NF; ++i) if ($i == "items_per_second") c = i }
                 $1 ~ /^"?BM_/ && c { printf "%.6g\n", $c }'
}

# figure BUILD: prints one number (higher is faster) or nothing.
fig_bench_native() {
    "$1/bin/native_bench" --cart bench_loop --backend native --elision on --frames "$FRAMES" --repeat 1 \
        --insns-per-frame 1 2>/dev/null | grep '^native' | value_of frames_per_second
}
fig_demo_native() {
    "$1/bin/native_bench" --cart demo_game --backend native --elision on --frames "$FRAMES" --repeat 1 \
        --insns-per-frame 1 2>/dev/null | grep '^native' | value_of frames_per_second
}
fig_demo_native_long() {
    "$1/bin/native_bench" --cart demo_game --backend native --elision on --frames "$LONG_FRAMES" --repeat 1 \
        --insns-per-frame 1 2>/dev/null | grep '^native' | value_of frames_per_second
}
fig_demo_native_off() {
    "$1/bin/native_bench" --cart demo_game --backend native --elision off --frames "$FRAMES" --repeat 1 \
        --insns-per-frame 1 2>/dev/null | grep '^native' | value_of frames_per_second
}
fig_idle_native() {
    "$1/bin/native_bench" --cart idle_picture --backend native --elision on --frames "$FRAMES" --repeat 1 \
        --insns-per-frame 1 2>/dev/null | grep '^native' | value_of frames_per_second
}
fig_idle_native_long() {
    "$1/bin/native_bench" --cart idle_picture --backend native --elision on --frames "$LONG_FRAMES" --repeat 1 \
        --insns-per-frame 1 2>/dev/null | grep '^native' | value_of frames_per_second
}
fig_idle_native_off() {
    "$1/bin/native_bench" --cart idle_picture --backend native --elision off --frames "$FRAMES" --repeat 1 \
        --insns-per-frame 1 2>/dev/null | grep '^native' | value_of frames_per_second
}
fig_bench_interp() {
    "$1/bin/native_bench" --cart bench_loop --backend interpreted --elision off --frames "$INTERP_FRAMES" \
        --repeat 1 2>/dev/null | grep '^interpreted' | value_of frames_per_second
}
fig_ppu_mode3() { ppu_fps "$1" BM_Mode3Bitmap; }
# Interrupts per second through the test BIOS's handler, run by the bridge.
fig_bridge_irq() {
    "$1/bin/bridge_bench" --benchmark_filter='^BM_BridgedBiosInterrupt$' --benchmark_format=csv 2>/dev/null |
        awk -F, '$1 ~ /^"?BM_/ { if ($7 > 0) printf "%.6g\n", $7 }'
}
# The demo game's sound alone (square tone and DMA-fed FIFO stream) through
# the bus, timers and FIFO DMA, and the sound unit's mix with every channel.
fig_sound_frames() { bench_fps "$1" apu_bench BM_DemoSoundFrames; }
fig_sound_mix() { bench_items "$1" apu_bench BM_ApuMix/0; }
# Host instructions (callgrind) per drawn line and per guest scanline of a cartridge.
fig_demo_render_line() { "$SCANLINE_COST" "$1" demo_game "$CALLGRIND_FRAMES" 2>/dev/null | value_of render_per_line; }
fig_demo_machine_line() { "$SCANLINE_COST" "$1" demo_game "$CALLGRIND_FRAMES" 2>/dev/null | value_of machine_per_line; }
fig_idle_render_line() { "$SCANLINE_COST" "$1" idle_picture "$CALLGRIND_FRAMES" 2>/dev/null | value_of render_per_line; }
fig_idle_machine_line() { "$SCANLINE_COST" "$1" idle_picture "$CALLGRIND_FRAMES" 2>/dev/null | value_of machine_per_line; }
# Peak resident memory of the long demo game run.
fig_demo_rss() {
    "$1/bin/native_bench" --cart demo_game --backend native --elision on --frames "$LONG_FRAMES" --repeat 1 \
        --insns-per-frame 1 2>/dev/null | grep '^native' | value_of peak_rss_kb
}
fig_ppu_mode0() { ppu_fps "$1" BM_Mode0BusyScreen; }
# Frames drawn line by line from a bus's memories: every line kept with nothing
# written, kept with a write before every line, drawn again after a change.
fig_ppu_kept() { ppu_fps "$1" BM_KeptLinesUnchanged; }
fig_ppu_kept_written() { ppu_fps "$1" BM_KeptLinesWrittenEveryLine; }
fig_ppu_kept_changed() { ppu_fps "$1" BM_KeptLinesChangedEveryLine; }
# The translated bench_loop's guest instructions per second over the hand-written loop's.
fig_reference() {
    local ref ipf translated
    ref=$("$1/bin/reference_bench" 2>/dev/null | value_of guest_insns_per_second)
    ipf=$("$1/bin/native_bench" --cart bench_loop --backend interpreted --elision off --frames 60 --repeat 1 \
        2>/dev/null | value_of insns_per_frame)
    [ -n "$ref" ] && [ -n "$ipf" ] || return 0
    translated=$("$1/bin/native_bench" --cart bench_loop --backend native --elision on --frames "$FRAMES" \
        --repeat 1 --insns-per-frame "$ipf" 2>/dev/null | grep '^native' | value_of guest_insns_per_second)
    [ -n "$translated" ] && awk -v t="$translated" -v r="$ref" 'BEGIN { printf "%.6g\n", t / r }'
}

FIGURES="bench_native demo_native_long demo_native demo_native_off idle_native_long idle_native idle_native_off
bench_interp bridge_irq ppu_mode3 ppu_mode0 ppu_kept ppu_kept_written ppu_kept_changed sound_frames sound_mix
demo_render_line demo_machine_line idle_render_line idle_machine_line demo_rss
reference"
declare -A LABEL=(
    [bench_native]="bench_loop native, $FRAMES frames (frames/s)"
    [demo_native_long]="demo game native, $LONG_FRAMES frames (frames/s)"
    [demo_native]="demo game native, $FRAMES frames (frames/s)"
    [demo_native_off]="demo game native, elision off (frames/s)"
    [idle_native_long]="idle picture native, $LONG_FRAMES frames (frames/s)"
    [idle_native]="idle picture native, $FRAMES frames (frames/s)"
    [idle_native_off]="idle picture native, elision off (frames/s)"
    [bench_interp]="bench_loop force-interpreted, $INTERP_FRAMES frames (frames/s)"
    [bridge_irq]="bridged BIOS interrupt handler (interrupts/s)"
    [ppu_mode3]="ppu_bench mode 3 bitmap (frames/s)"
    [ppu_mode0]="ppu_bench busy mode 0 (frames/s)"
    [ppu_kept]="ppu_bench kept lines, nothing written (frames/s)"
    [ppu_kept_written]="ppu_bench kept lines, written every line (frames/s)"
    [ppu_kept_changed]="ppu_bench lines changed every line (frames/s)"
    [sound_frames]="apu_bench demo game sound (frames/s)"
    [sound_mix]="apu_bench mix, every channel, 32 kHz (samples/s)"
    [demo_render_line]="demo game, insns per drawn line (lower is better)"
    [demo_machine_line]="demo game, insns per scanline (lower is better)"
    [idle_render_line]="idle picture, insns per drawn line (lower is better)"
    [idle_machine_line]="idle picture, insns per scanline (lower is better)"
    [demo_rss]="demo game, peak resident KiB (lower is better)"
    [reference]="translated / hand-written loop (insns/s fraction)"
)

# The programs each figure runs.
declare -A NEEDS=(
    [bench_native]=native_bench [demo_native_long]=native_bench [demo_native]=native_bench
    [demo_native_off]=native_bench [idle_native_long]=native_bench [idle_native]=native_bench
    [idle_native_off]=native_bench [bench_interp]=native_bench [bridge_irq]=bridge_bench [ppu_mode3]=ppu_bench
    [ppu_mode0]=ppu_bench [ppu_kept]=ppu_bench [ppu_kept_written]=ppu_bench [ppu_kept_changed]=ppu_bench
    [sound_frames]=apu_bench [sound_mix]=apu_bench
    [demo_render_line]=ostrel-run-native-bench-demo [demo_machine_line]=ostrel-run-native-bench-demo
    [idle_render_line]=ostrel-run-native-bench-idle [idle_machine_line]=ostrel-run-native-bench-idle
    [demo_rss]=native_bench [reference]="reference_bench native_bench"
)
# Figures that come out the same on every run: measured once.
declare -A ONCE=([demo_render_line]=1 [idle_render_line]=1 [demo_rss]=1)

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) exit; m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.4g\n", m }'; }

echo "before: $BEFORE"
echo "after:  $AFTER"
echo "rounds: $ROUNDS  cores: $(nproc)  host: $(uname -m)"
echo
printf "%-52s %12s %12s %8s\n" "figure" "before" "after" "ratio"
for f in $FIGURES; do
    : >"$TMP/$f.before"
    : >"$TMP/$f.after"
    : >"$TMP/$f.ratio"
    note=""
    for p in ${NEEDS[$f]}; do
        [ -x "$BEFORE/bin/$p" ] || note="${note:+$note; }the before build has no bin/$p"
        [ -x "$AFTER/bin/$p" ] || note="${note:+$note; }the after build has no bin/$p"
    done
    case $f in *_line) command -v valgrind >/dev/null || note="valgrind is not installed" ;; esac
    rounds=$ROUNDS
    [ -n "${ONCE[$f]:-}" ] && rounds=1
    for ((r = 1; r <= rounds && ${#note} == 0; ++r)); do
        if ((r % 2)); then
            b=$("fig_$f" "$BEFORE")
            a=$("fig_$f" "$AFTER")
        else
            a=$("fig_$f" "$AFTER")
            b=$("fig_$f" "$BEFORE")
        fi
        if [ -z "$b" ] || [ -z "$a" ]; then
            [ -z "$b" ] && note="no figure from the before build (the run failed)"
            [ -z "$a" ] && note="${note:+$note; }no figure from the after build (the run failed)"
            break
        fi
        echo "$b" >>"$TMP/$f.before"
        echo "$a" >>"$TMP/$f.after"
        awk -v a="$a" -v b="$b" 'BEGIN { if (b > 0) printf "%.6g\n", a / b }' >>"$TMP/$f.ratio"
    done
    if [ -n "$note" ]; then
        printf "%-52s skipped: %s\n" "${LABEL[$f]}" "$note"
        continue
    fi
    printf "%-52s %12s %12s %7sx\n" "${LABEL[$f]}" "$(median <"$TMP/$f.before")" "$(median <"$TMP/$f.after")" \
        "$(median <"$TMP/$f.ratio")"
done
