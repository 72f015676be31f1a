#!/usr/bin/env bash
# Measures a rollout of fleet/upgrade.yml over simulated servers on this
# machine (ansible_connection=local) against its floor, and against corvan's
# own run times.
#
#   bench/fleet.sh [BUILD_DIR]     BUILD_DIR holds corvan and vendor_sim/
#
# Every server has two adapters: one behind its image (burnt), one current.
# The floor is a trivial playbook of the same shape: the same inventory,
# serial SERIAL, forks FORKS, one `command: /bin/true` task per server. The
# floor and the rollout (on fresh servers each time) run in turn REPEAT
# times, so that the load of a shared machine weighs on both alike; printed
# are each run's wall time, the medians and their ratio. Then, outside
# Ansible, server after server:
#   corvan      corvan -s -d report.xml
#   script      the role's run script (unpack, corvan, report and log in base64)
# The per-task times of the last rollout (profile_tasks) are kept as well.
# Figures land in bench/out/fleet/summary.md.
#
# Environment: FLEET_SERVERS (30), FLEET_SERIAL (10), FLEET_FORKS (10),
# FLEET_REPEAT (3).
set -euo pipefail

bench_dir=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$bench_dir")
build=$(cd "${1:-$repo/build}" && pwd)
out=$bench_dir/out/fleet
servers=${FLEET_SERVERS:-30}
serial=${FLEET_SERIAL:-10}
forks=${FLEET_FORKS:-10}
repeat=${FLEET_REPEAT:-3}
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
# next board and current. Work folders are private, as the role insists.
make_servers() {
    rm -rf "$out/servers"
    for ((k = 0; k < servers; k++)); do
        local dir
        dir=$out/servers/s$(printf '%02d' "$k")
        mkdir -p "$dir"
        chmod 700 "$dir"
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

floor_playbook=$out/floor.yml
printf '%s\n' '---' \
    '- name: The floor, one trivial task per server' \
    '  hosts: corvan_servers' \
    '  gather_facts: false' \
    "  serial: $serial" \
    '  tasks:' \
    '    - name: Nothing' \
    '      ansible.builtin.command: /bin/true' \
    '      changed_when: false' >"$floor_playbook"

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

# run NAME PLAYBOOK [OPTIONS...]: wall, user and system seconds into
# $out/NAME.time, the output into $out/NAME.out.
run() {
    local name=$1 playbook=$2
    shift 2
    (cd "$out" && /usr/bin/time -f '%e %U %S' -o "$out/$name.time" \
        ansible-playbook -i "$inventory" "$playbook" "$@" >"$out/$name.out" 2>&1) || true
    if grep -q 'failed=[1-9]' "$out/$name.out" || ! grep -q 'PLAY RECAP' "$out/$name.out"; then
        echo "bench-fleet: the $name run failed (see $out/$name.out)" >&2
        exit 1
    fi
}

rollout() {
    local name=$1 burnt
    make_servers
    run "$name" "$repo/fleet/upgrade.yml" -e corvan_package_dir="$package" \
        -e corvan_results_dir="$out/results-$name" -e corvan_serial="$serial"
    burnt=$(cat "$out"/servers/*/vendor_sim.journal | grep -c '\[b\]$' || true)
    if [[ $burnt -ne $servers ]]; then
        echo "bench-fleet: the $name run burnt $burnt adapters, expected $servers" >&2
        exit 1
    fi
}

wall() { cut -d' ' -f1 "$out/$1.time"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

load_before=$(cut -d" " -f1-3 /proc/loadavg)
for ((r = 1; r <= repeat; r++)); do
    echo "== pass $r of $repeat: the floor, then the rollout ($servers servers, serial $serial, forks $forks)"
    run "floor-$r" "$floor_playbook"
    if ((r == repeat)); then
        ANSIBLE_CALLBACKS_ENABLED=ansible.posix.profile_tasks rollout "rollout-$r"
    else
        rollout "rollout-$r"
    fi
    echo "   floor $(wall "floor-$r") s, rollout $(wall "rollout-$r") s"
done
floor_median=$(for ((r = 1; r <= repeat; r++)); do wall "floor-$r"; done | median)
rollout_median=$(for ((r = 1; r <= repeat; r++)); do wall "rollout-$r"; done | median)
ratio=$(awk -v a="$rollout_median" -v b="$floor_median" 'BEGIN { printf "%.2f", a / b }')
pair_ratios=$(for ((r = 1; r <= repeat; r++)); do
    awk -v a="$(wall "rollout-$r")" -v b="$(wall "floor-$r")" 'BEGIN { printf "%.2f ", a / b }'
done)

# corvan alone, and the role's run script alone, server after server.
make_servers
echo "== corvan alone, one server after another"
start=$(now)
for dir in "$out"/servers/*/; do
    (cd "$dir" && PATH=$build/vendor_sim:$PATH "$build/corvan" -s -d report.xml >/dev/null 2>&1) || true
done
corvan_total=$(elapsed "$start" "$(now)")

make_servers
bundle=$out/results-rollout-$repeat/.corvan/run_corvan.sh
echo "== the run script alone, one server after another"
start=$(now)
for dir in "$out"/servers/*/; do
    "$bundle" "${dir%/}" "$build/vendor_sim" corvan 'C:\ravuvido.log' -s -d report.xml >/dev/null
done
script_total=$(elapsed "$start" "$(now)")
load_after=$(cut -d" " -f1-3 /proc/loadavg)

summary=$out/summary.md
{
    echo "# Fleet rollout figures ($(date -u '+%Y-%m-%d %H:%M UTC'))"
    echo
    echo "- machine: $(nproc) CPU(s), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'); $(ansible-playbook --version | head -n 1)"
    echo "- $servers servers of two adapters, serial $serial, forks $forks, $repeat passes; load average before: $load_before, after: $load_after"
    echo
    echo "| run | wall s, pass by pass | median s | per server s |"
    echo "|---|---|---:|---:|"
    for name in floor rollout; do
        walls=$(for ((r = 1; r <= repeat; r++)); do printf '%s ' "$(wall "$name-$r")"; done)
        if [[ $name == floor ]]; then m=$floor_median; else m=$rollout_median; fi
        awk -v n="$name" -v w="$walls" -v m="$m" -v k="$servers" \
            'BEGIN { printf "| %s | %s | %.1f | %.2f |\n", n, w, m, m / k }'
    done
    awk -v c="$corvan_total" -v s="$script_total" -v k="$servers" 'BEGIN {
        printf "| corvan alone, summed | | %.1f | %.2f |\n", c, c / k
        printf "| run script alone, summed | | %.1f | %.2f |\n", s, s / k }'
    echo
    echo "**Rollout / floor: $ratio** (medians; pass by pass: $pair_ratios)"
    echo
    echo "Per task, last rollout (profile_tasks, summed over the batches):"
    echo
    echo '```'
    sed -n '/^===========/,$p' "$out/rollout-$repeat.out" | sed '1d'
    echo '```'
} >"$summary"
cat "$summary"
