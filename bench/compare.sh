#!/usr/bin/env bash
# Two corvan builds side by side, interleaved on a shared machine: 50
# adapters, show mode (corvan -c -s), each build's corvan and replay driver
# run in a shuffled order in every round, so that load moves all alike.
# usage: bench/compare.sh OLD_BUILD NEW_BUILD [ROUNDS]  (build folders with
# corvan, vendor_sim/, corvan_catalogue and replay_driver built)
set -euo pipefail
old=$1 new=$2 rounds=${3:-20}
out=$(cd "$(dirname "$0")" && pwd)/out/compare
mkdir -p "$out"
export PATH=$old/vendor_sim:$PATH
dir=$out/n50
rm -rf "$dir"; mkdir -p "$dir"
images=(); psids=()
while read -r image psid; do images+=("$image"); psids+=("$psid"); done < <("$old/corvan_catalogue")
for i in "${!images[@]}"; do
  printf 'psid=%s\nfw=%s\ndevid=4099\n' "${psids[$i]}" 2.42.5000 >"$dir/${images[$i]}"
done
for ((k = 0; k < 50; k++)); do
  echo "adapter mt4099_pci_cr$k psid=${psids[$((k % 14))]} fw=2.40.7000 devid=4099"
done >"$dir/server.sim.orig"
cd "$dir"
cp server.sim.orig server.sim; rm -f vendor_sim.journal
"$old/corvan" -c -s >/dev/null || true
mv vendor_sim.journal journal
echo "tool runs: $(wc -l < journal)"
declare -A cmd=([old]="$old/corvan -c -s" [new]="$new/corvan -c -s" [limit]="$old/replay_driver $dir/journal" [limitnew]="$new/replay_driver $dir/journal")
names=(old new limit limitnew)
: >"$out/times"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for ((r = 0; r < rounds; r++)); do
  for name in $(printf '%s\n' "${names[@]}" | shuf); do
    cp server.sim.orig server.sim; rm -f vendor_sim.journal
    s=$EPOCHREALTIME
    ${cmd[$name]} >/dev/null 2>&1 || true
    e=$EPOCHREALTIME
    echo "$r $name $(echo "$e - $s" | bc)" >>"$out/times"
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
python3 - "$out/times" <<'PY'
import sys, statistics as st, collections
t = collections.defaultdict(list); per = collections.defaultdict(dict)
for line in open(sys.argv[1]):
    r, n, v = line.split(); t[n].append(float(v)); per[int(r)][n] = float(v)
for n in t: print(f"{n:9s} median {st.median(t[n])*1000:7.1f} ms  min {min(t[n])*1000:7.1f}  n={len(t[n])}")
for a in ("old", "new"):
    for b in ("limit", "limitnew"):
        ratios = [p[a]/p[b] for p in per.values()]
        print(f"{a}/{b}: median of medians {st.median(t[a])/st.median(t[b]):.3f}; per-round ratio median {st.median(ratios):.3f}")
PY
