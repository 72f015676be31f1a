#!/usr/bin/env bash
# Measures a rollout of fleet/upgrade.yml over simulated servers on this
# machine (ansible_connection=local), against corvan's own run times.
#
#   bench/fleet.sh [BUILD_DIR]     BUILD_DIR holds corvan and vendor_sim/
#
# Every server has two adapters: one behind its image (burnt), one current.
# Times, each after a fresh set of servers:
#   rollout     ansible-playbook, serial SERIAL, forks FORKS (burns one adapter per server)
#   again       the same once more (burns nothing)
#   check       ansible-playbook --check
#   corvan      corvan -s -d report.xml on every server, one after another, outside Ansible
#   script      the role's run script (unpack, corvan, report and log in base64), the same way
# and keeps the per-task times of the rollout (profile_tasks).
# Figures land in bench/out/fleet/summary.md.
#
# Environment: FLEET_SERVERS (30), FLEET_SERIAL (10), FLEET_FORKS (10).
set -euo pipefail

bench_dir=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$bench_dir")
build=$(cd "${1:-$repo/build}" && pwd)
out=$bench_dir/out/fleet
servers=${FLEET_SERVERS:-30}
serial=${FLEET_SERIAL:-10}
forks=${FLEET_FORKS:-10}
OLD_FW=2.40.7000
NEW_FW=2.42.5000

rm -rf "$out"
mkdir -p "$out"
# shellcheck source=tests/fleet/ansible-env.sh
. "$repo/tests/fleet/ansible-env.sh" "$out/state"
export ANSIBLE_FORKS=$forks

mapfile -t images < <(grep -o '"fw-[^"]*\.bin"' "$repo/source_code/firmware/catalogue.cpp" | tr -d '"')
mapfile -t psids < <(grep -o '"ZK_[0-9]\{10\}"' "$repo/source_code/firmware/catalogue.cpp" | tr -d '"')

package=$out/package
mkdir -p "$package"
cp "$build/corvan" "$package/"
for i in "${!images[@]}"; do
    printf 'psid=%s\nfw=%s\ndevid=4099\n' "${psids[$i]}" "$NEW_FW" >"$package/${images[$i]}"
done

# Server k: adapter 0 on board k mod 14 behind its image, adapter 1 on the
# next board and current.
make_servers() {
    rm -rf "$out/servers"
    for ((k = 0; k < servers; k++)); do
        local dir=$out/servers/s$(printf '%02d' "$k")
        mkdir -p "$dir"
        {
            echo "adapter mt4099_pci_cr0 psid=${psids[$((k % 14))]} fw=$OLD_FW devid=4099"
            echo "adapter mt4099_pci_cr1 psid=${psids[$(((k + 1) % 14))]} fw=$NEW_FW devid=4099"
        } >"$dir/server.sim"
    done
}

inventory=$out/inventory.ini
{
    echo "[corvan_servers]"
    for ((k = 0; k < servers; k++)); do
        name=s$(printf '%02d' "$k")
        echo "$name corvan_work_dir=$out/servers/$name"
    done
    echo
    echo "[corvan_servers:vars]"
    echo "ansible_connection=local"
    echo "ansible_python_interpreter=/usr/bin/python3"
    echo "corvan_tool_dirs=[\"$build/vendor_sim\"]"
} >"$inventory"

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

# ansible-playbook NAME [OPTIONS...]: wall, user and system seconds into
# $out/NAME.time, the output into $out/NAME.out.
playbook() {
    local name=$1
    shift
    (cd "$out" && /usr/bin/time -f '%e %U %S' -o "$out/$name.time" \
        env ANSIBLE_CALLBACKS_ENABLED=ansible.posix.profile_tasks \
        ansible-playbook -i "$inventory" "$repo/fleet/upgrade.yml" \
        -e corvan_package_dir="$package" -e corvan_results_dir="$out/results-$name" \
        -e corvan_serial="$serial" "$@" >"$out/$name.out" 2>&1) || true
    if grep -q 'failed=[1-9]' "$out/$name.out"; then
        echo "bench-fleet: the $name run failed some servers (see $out/$name.out)" >&2
        exit 1
    fi
}

load_before=$(cut -d" " -f1-3 /proc/loadavg)
make_servers
echo "== rollout over $servers servers (serial $serial, forks $forks)"
playbook rollout
burnt=$(cat "$out"/servers/*/vendor_sim.journal | grep -c '\[b\]$' || true)
if [[ $burnt -ne $servers ]]; then
    echo "bench-fleet: the rollout burnt $burnt adapters, expected $servers" >&2
    exit 1
fi
echo "== the same rollout again"
playbook again
make_servers
echo "== check mode"
playbook check --check

# corvan alone, and the role's run script alone, server after server.
make_servers
echo "== corvan alone, one server after another"
start=$(now)
for dir in "$out"/servers/*/; do
    (cd "$dir" && PATH=$build/vendor_sim:$PATH "$build/corvan" -s -d report.xml >/dev/null 2>&1) || true
done
corvan_total=$(elapsed "$start" "$(now)")

make_servers
bundle=$out/results-rollout/.corvan/run_corvan.sh
echo "== the run script alone, one server after another"
start=$(now)
for dir in "$out"/servers/*/; do
    "$bundle" "$dir" "$build/vendor_sim" corvan 'C:\ravuvido.log' -s -d report.xml >/dev/null
done
script_total=$(elapsed "$start" "$(now)")
load_after=$(cut -d" " -f1-3 /proc/loadavg)

summary=$out/summary.md
{
    echo "# Fleet rollout figures ($(date -u '+%Y-%m-%d %H:%M UTC'))"
    echo
    echo "- machine: $(nproc) CPU(s), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'); $(ansible-playbook --version | head -n 1)"
    echo "- $servers servers of two adapters, serial $serial, forks $forks; load average before: $load_before, after: $load_after"
    echo
    echo "| run | wall s | per server s | ansible-playbook CPU s (user + sys) |"
    echo "|---|---:|---:|---:|"
    for name in rollout again check; do
        read -r wall user sys <"$out/$name.time"
        awk -v n="$name" -v w="$wall" -v u="$user" -v s="$sys" -v k="$servers" \
            'BEGIN { printf "| %s | %.1f | %.2f | %.1f |\n", n, w, w / k, u + s }'
    done
    awk -v c="$corvan_total" -v s="$script_total" -v k="$servers" 'BEGIN {
        printf "| corvan alone, summed | %.1f | %.2f | |\n", c, c / k
        printf "| run script alone, summed | %.1f | %.2f | |\n", s, s / k }'
    echo
    echo "Per task, rollout (profile_tasks, summed over the batches):"
    echo
    echo '```'
    sed -n '/^===========/,$p' "$out/rollout.out" | sed '1d'
    echo '```'
} >"$summary"
cat "$summary"
