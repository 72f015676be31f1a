#!/usr/bin/env bash
# Measures what corvan costs beyond the vendor-tool runs it has to make.
#
# Builds corvan and the simulated tools (RelWithDebInfo, own build
# directory) and the replay driver (linked with corvan's platform layer),
# sets up simulated servers of 1, 10 and 50
# adapters under bench/out/, and for each size times, in one hyperfine run:
#   corvan            the run itself (-c -s: show; -s: upgrade, every adapter burnt)
#   limit             replay_driver: the same tool invocations, started directly
#   shell             replay_driver --shell: the same, each through sh -c
# then measures the peak resident memory of a 50-adapter upgrade.
# Figures land in bench/out/summary.md (and hyperfine's JSON/CSV beside it).
#
# Environment: BENCH_BUILD_DIR (default <repo>/build-bench), BENCH_RUNS
# (timed runs per command, default 10; twice as many at 50 adapters, where
# the goal is judged), JOBS (default 2).
set -euo pipefail

bench_dir=$(cd "$(dirname "$0")" && pwd)
repo_dir=$(dirname "$bench_dir")
build_dir=${BENCH_BUILD_DIR:-$repo_dir/build-bench}
out=$bench_dir/out
runs=${BENCH_RUNS:-10}
jobs=${JOBS:-2}
sizes=(1 10 50)
modes=(show upgrade)

OLD_FW=2.40.7000
NEW_FW=2.42.5000
IMAGE_TOOL_RUNS=42  # 14 catalogue images, three queries each

for tool in hyperfine cmake ninja g++; do
    if ! command -v "$tool" >/dev/null; then
        echo "bench: $tool is missing (Debian: apt-get install $tool)" >&2
        exit 1
    fi
done

# --- build -------------------------------------------------------------------
if [[ ! -f $build_dir/build.ninja ]]; then
    cmake -S "$repo_dir" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVAN_BUILD_TESTS=OFF >/dev/null
fi
ninja -C "$build_dir" -j "$jobs" corvan vendor_sim corvan_catalogue replay_driver >/dev/null
corvan=$build_dir/corvan
export PATH=$build_dir/vendor_sim:$PATH

mkdir -p "$out"
driver=$build_dir/replay_driver

# --- servers -------------------------------------------------------------------
# The catalogue corvan was built with: "FILE PSID", one image a line.
images=()
psids=()
while read -r image psid; do
    images+=("$image")
    psids+=("$psid")
done < <("$build_dir/corvan_catalogue")
if [[ ${#images[@]} -ne 14 || ${#psids[@]} -ne 14 ]]; then
    echo "bench: corvan_catalogue did not give the 14 images and PSIDs" >&2
    exit 1
fi

# Adapter k sits on board k mod 14, so boards are shared from 15 adapters on.
# Every adapter runs an older firmware than its image: an upgrade burns all.
make_server() {
    local n=$1 dir=$out/servers/n$1
    rm -rf "$dir"
    mkdir -p "$dir"
    for i in "${!images[@]}"; do
        printf 'psid=%s\nfw=%s\ndevid=4099\n' "${psids[$i]}" "$NEW_FW" >"$dir/${images[$i]}"
    done
    for ((k = 0; k < n; k++)); do
        echo "adapter mt4099_pci_cr$k psid=${psids[$((k % 14))]} fw=$OLD_FW devid=4099"
    done >"$dir/server.sim.orig"
    cp "$dir/server.sim.orig" "$dir/server.sim"
}

mode_args() { [[ $1 == show ]] && echo "-c -s" || echo "-s"; }
expected_runs() { [[ $2 == show ]] && echo $((1 + 3 * $1 + IMAGE_TOOL_RUNS)) || echo $((1 + 4 * $1 + IMAGE_TOOL_RUNS)); }
reset_server() { cp server.sim.orig server.sim && rm -f vendor_sim.journal; }

# One corvan run per size and mode gives the journal the driver replays; the
# driver's replays, direct and through the shell, must give the same journal.
mkdir -p "$out/journals" "$out/results"
for n in "${sizes[@]}"; do
    make_server "$n"
    for mode in "${modes[@]}"; do
        journal=$out/journals/n$n-$mode.journal
        (
            cd "$out/servers/n$n"
            reset_server
            # shellcheck disable=SC2046
            "$corvan" $(mode_args "$mode") >/dev/null || true
            mv vendor_sim.journal "$journal"
            if [[ $mode == upgrade ]] && grep -q "fw=$OLD_FW" server.sim; then
                echo "bench: the upgrade left adapters unburnt at $n adapters" >&2
                exit 1
            fi
            for driver_mode in "" --shell; do
                reset_server
                "$driver" $driver_mode "$journal"
                if ! cmp -s vendor_sim.journal "$journal"; then
                    echo "bench: replay_driver $driver_mode did not repeat $journal" >&2
                    exit 1
                fi
            done
            reset_server
        )
        lines=$(wc -l <"$journal")
        if [[ $lines -ne $(expected_runs "$n" "$mode") ]]; then
            echo "bench: $journal has $lines tool runs, expected $(expected_runs "$n" "$mode")" >&2
            exit 1
        fi
    done
done

# --- timing ------------------------------------------------------------------
# Other work on the machine shows in the figures; the load says how much.
load_before=$(cut -d" " -f1-3 /proc/loadavg)
quote() { printf "'%s'" "$1"; }
runs_for() { [[ $1 -eq 50 ]] && echo $((2 * runs)) || echo "$runs"; }
for n in "${sizes[@]}"; do
    for mode in "${modes[@]}"; do
        journal=$out/journals/n$n-$mode.journal
        echo "== $n adapter(s), $mode: $(wc -l <"$journal") tool runs"
        (
            cd "$out/servers/n$n"
            # corvan's exit status reports what it did (2: flashed); not a failure.
            hyperfine -N --ignore-failure --warmup 1 --runs "$(runs_for "$n")" --style basic \
                --prepare "sh -c 'cp server.sim.orig server.sim; rm -f vendor_sim.journal'" \
                --export-json "$out/results/n$n-$mode.json" --export-csv "$out/results/n$n-$mode.csv" \
                -n corvan "$(quote "$corvan") $(mode_args "$mode")" \
                -n limit "$(quote "$driver") $(quote "$journal")" \
                -n shell "$(quote "$driver") --shell $(quote "$journal")"
            reset_server
        )
    done
done

load_after=$(cut -d" " -f1-3 /proc/loadavg)

# --- peak memory -------------------------------------------------------------
# /usr/bin/time reports the largest resident size of the process and of the
# children it waited for, so the replay of the same tools is measured too:
# when corvan's figure is above it, the figure is corvan's own.
peak_kb() {
    /usr/bin/time -f '%M' -o "$out/time.txt" "$@" >/dev/null 2>&1 || true
    tail -n 1 "$out/time.txt"
}
corvan_kb=none
tools_kb=none
if [[ -x /usr/bin/time ]]; then
    cd "$out/servers/n50"
    reset_server
    corvan_kb=$(peak_kb "$corvan" -s)
    reset_server
    tools_kb=$(peak_kb "$driver" "$out/journals/n50-upgrade.journal")
    reset_server
    cd "$bench_dir"
else
    echo "bench: /usr/bin/time is missing (Debian: apt-get install time); no memory figure" >&2
fi

# --- summary -----------------------------------------------------------------
summary=$out/summary.md
{
    echo "# Benchmark figures ($(date -u '+%Y-%m-%d %H:%M UTC'))"
    echo
    echo "- machine: $(nproc) CPU(s), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), kernel $(uname -r)"
    echo "- compilers: $(g++ --version | head -n 1); $(hyperfine --version)"
    echo "- runs per command: $runs, $((2 * runs)) at 50 adapters (after 1 warm-up run); load average before the timing: $load_before, after: $load_after"
    echo
    # Wall time is mean ± standard deviation; CPU is user + system time of
    # the command and its tools, which other work on the machine moves less.
    echo "| adapters | mode | tool runs | corvan ms | limit ms | shell ms | corvan/limit | shell/limit | corvan ms per tool run | CPU corvan/limit |"
    echo "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|"
    for mode in "${modes[@]}"; do
        for n in "${sizes[@]}"; do
            tool_runs=$(wc -l <"$out/journals/n$n-$mode.journal")
            awk -F, -v n="$n" -v mode="$mode" -v runs="$tool_runs" '
                NR > 1 { mean[$1] = $2 * 1000; sd[$1] = $3 * 1000; cpu[$1] = $5 + $6 }
                END {
                    printf "| %d | %s | %d | %.1f ± %.1f | %.1f ± %.1f | %.1f ± %.1f | %.3f | %.3f | %.2f | %.3f |\n",
                        n, mode, runs, mean["corvan"], sd["corvan"], mean["limit"], sd["limit"],
                        mean["shell"], sd["shell"], mean["corvan"] / mean["limit"], mean["shell"] / mean["limit"],
                        mean["corvan"] / runs, cpu["corvan"] / cpu["limit"]
                }' "$out/results/n$n-$mode.csv"
        done
    done
    echo
    # Growth: a straight line through the six points, time against tool runs.
    for mode in "${modes[@]}"; do
        for n in "${sizes[@]}"; do
            echo "$(wc -l <"$out/journals/n$n-$mode.journal") $(awk -F, '$1 == "corvan" { print $2 * 1000 }' "$out/results/n$n-$mode.csv")"
        done
    done | awk '
        { x[NR] = $1; y[NR] = $2; sx += $1; sy += $2 }
        END {
            mx = sx / NR; my = sy / NR
            for (i = 1; i <= NR; i++) { sxy += (x[i] - mx) * (y[i] - my); sxx += (x[i] - mx) ^ 2; syy += (y[i] - my) ^ 2 }
            slope = sxy / sxx
            printf "- corvan time against tool runs (all six points): %.2f ms per tool run + %.1f ms, r² = %.4f\n",
                slope, my - slope * mx, sxy * sxy / (sxx * syy)
        }'
    # Growth per mode: what each tool run added between 1 and 50 adapters.
    for mode in "${modes[@]}"; do
        first=$out/results/n${sizes[0]}-$mode.csv
        last=$out/results/n${sizes[-1]}-$mode.csv
        runs_first=$(wc -l <"$out/journals/n${sizes[0]}-$mode.journal")
        runs_last=$(wc -l <"$out/journals/n${sizes[-1]}-$mode.journal")
        awk -F, -v mode="$mode" -v added=$((runs_last - runs_first)) '
            FNR == 1 { file++; next }
            { mean[file, $1] = $2 * 1000 }
            END {
                printf "- %s, from %s to %s adapters: each added tool run cost corvan %.2f ms, the limit %.2f ms, the shell %.2f ms\n",
                    mode, "'"${sizes[0]}"'", "'"${sizes[-1]}"'",
                    (mean[2, "corvan"] - mean[1, "corvan"]) / added, (mean[2, "limit"] - mean[1, "limit"]) / added,
                    (mean[2, "shell"] - mean[1, "shell"]) / added
            }' "$first" "$last"
    done
    echo "- peak resident memory, 50-adapter upgrade: corvan run $corvan_kb kB; the same tools replayed $tools_kb kB (largest of driver and tools)"
} >"$summary"
echo
cat "$summary"
