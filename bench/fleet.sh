#!/usr/bin/env bash
# Measures a rollout of fleet/upgrade.yml over simulated servers reached
# over real ssh against its floor, with and without pipelining, and against
# corvan's own run times.
#
#   bench/fleet.sh [BUILD_DIR]     BUILD_DIR holds corvan and vendor_sim/
#
# Every server has two adapters: one behind its image (burnt), one current,
# and is reached as root over ssh at its own loopback address (127.0.0.2 and
# up), through an sshd that the script starts (keys made per run, everything
# in the output folder; needs root) and stops by its process id.
# The floor is a trivial playbook of the same shape: the same inventory,
# serial SERIAL, forks FORKS, one `command: /bin/true` task per server. For
# each setting of pipelining (off, on), the floor and the rollout (on fresh
# servers each time) run in turn REPEAT times, so that the load of a shared
# machine weighs on both alike; printed are each run's wall time and the
# controller's CPU time (ansible-playbook and its children, ssh included),
# the medians and their ratio. Then, outside Ansible, server after server:
#   corvan      corvan -s -d report.xml
#   script      the role's run script (unpack from standard input, corvan
#               detached, report and log in base64)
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

if [[ $(id -u) -ne 0 ]]; then
    echo "bench-fleet: needs root (an sshd of its own)" >&2
    exit 1
fi
rm -rf "$out"
mkdir -p "$out"
# shellcheck source=tests/fleet/ansible-env.sh
. "$repo/tests/fleet/ansible-env.sh" "$out/state"
export ANSIBLE_FORKS=$forks

# The sshd: one listener, one address per server, a port free on the first.
sshd_dir=$out/sshd
mkdir -p "$sshd_dir" /run/sshd
ssh-keygen -q -t ed25519 -N '' -f "$sshd_dir/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$sshd_dir/client_key"
cp "$sshd_dir/client_key.pub" "$sshd_dir/authorized_keys"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.2", 0)); print(s.getsockname()[1])')
# sshd listens on at most 16 sockets: one sshd per 16 servers.
sshd_pids=()
for ((first = 0; first < servers; first += 16)); do
    config=$sshd_dir/sshd_config.$first
    {
        for ((k = first; k < servers && k < first + 16; k++)); do echo "ListenAddress 127.0.0.$((k + 2)):$port"; done
        printf '%s\n' "HostKey $sshd_dir/host_key" "PidFile $sshd_dir/sshd.$first.pid" \
            "AuthorizedKeysFile $sshd_dir/authorized_keys" "PermitRootLogin prohibit-password" \
            "PasswordAuthentication no" "KbdInteractiveAuthentication no" "UsePAM no" "StrictModes no" \
            "MaxStartups 200" "MaxSessions 200" "Subsystem sftp internal-sftp"
    } >"$config"
    /usr/sbin/sshd -D -f "$config" -E "$sshd_dir/sshd.$first.log" </dev/null &
    sshd_pids+=($!)
done
trap 'kill "${sshd_pids[@]}" 2>/dev/null; wait "${sshd_pids[@]}" 2>/dev/null' EXIT
host_key=$(cut -d' ' -f1-2 "$sshd_dir/host_key.pub")
for ((k = 0; k < servers; k++)); do echo "[127.0.0.$((k + 2))]:$port $host_key"; done >"$sshd_dir/known_hosts"
for ((k = 0; k < servers; k++)); do
    for ((try = 0; try < 100; try++)); do
        if python3 -c "import socket, sys; socket.create_connection((sys.argv[1], int(sys.argv[2])), 1)" \
            "127.0.0.$((k + 2))" "$port" 2>/dev/null; then
            break
        fi
        sleep 0.1
    done
done
export ANSIBLE_HOST_KEY_CHECKING=true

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
        echo "$name ansible_host=127.0.0.$((k + 2)) corvan_work_dir=$out/servers/$name"
    done
    echo
    echo "[corvan_servers:vars]"
    echo "ansible_connection=ssh"
    echo "ansible_user=root"
    echo "ansible_port=$port"
    echo "ansible_ssh_private_key_file=$sshd_dir/client_key"
    echo "ansible_ssh_common_args='-F none -o UserKnownHostsFile=$sshd_dir/known_hosts -o GlobalKnownHostsFile=/dev/null -o IdentitiesOnly=yes'"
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
        -e corvan_results_dir="$out/results-$name" -e corvan_records_dir="$out/records-$name" -e corvan_serial="$serial"
    burnt=$(cat "$out"/servers/*/vendor_sim.journal | grep -c '\[b\]$' || true)
    if [[ $burnt -ne $servers ]]; then
        echo "bench-fleet: the $name run burnt $burnt adapters, expected $servers" >&2
        exit 1
    fi
}

wall() { cut -d' ' -f1 "$out/$1.time"; }
cpu() { awk '{ printf "%.2f", $2 + $3 }' "$out/$1.time"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

load_before=$(cut -d" " -f1-3 /proc/loadavg)
for pipelining in False True; do
    export ANSIBLE_PIPELINING=$pipelining
    p=pipelining-$pipelining
    for ((r = 1; r <= repeat; r++)); do
        echo "== pipelining $pipelining, pass $r of $repeat: the floor, then the rollout ($servers servers, serial $serial, forks $forks)"
        run "floor-$p-$r" "$floor_playbook"
        if ((r == repeat)); then
            ANSIBLE_CALLBACKS_ENABLED=ansible.posix.profile_tasks rollout "rollout-$p-$r"
        else
            rollout "rollout-$p-$r"
        fi
        echo "   floor $(wall "floor-$p-$r") s ($(cpu "floor-$p-$r") s CPU), rollout $(wall "rollout-$p-$r") s ($(cpu "rollout-$p-$r") s CPU)"
    done
done
unset ANSIBLE_PIPELINING

# corvan alone, and the role's run script alone, server after server.
make_servers
echo "== corvan alone, one server after another"
start=$(now)
for dir in "$out"/servers/*/; do
    (cd "$dir" && PATH=$build/vendor_sim:$PATH "$build/corvan" -s -d report.xml >/dev/null 2>&1) || true
done
corvan_total=$(elapsed "$start" "$(now)")

make_servers
bundle=$out/results-rollout-pipelining-True-$repeat/.corvan/package.tar
echo "== the run script alone, one server after another"
start=$(now)
for dir in "$out"/servers/*/; do
    sh "$repo/fleet/roles/corvan/files/run_corvan.sh" run "${dir%/}" "$build/vendor_sim" corvan 'C:\ravuvido.log' \
        'C:\corvan.lock' "bench-$RANDOM" 7200 4194304 -s -d report.xml <"$bundle" >/dev/null
done
script_total=$(elapsed "$start" "$(now)")
load_after=$(cut -d" " -f1-3 /proc/loadavg)

summary=$out/summary.md
{
    echo "# Fleet rollout figures over ssh ($(date -u '+%Y-%m-%d %H:%M UTC'))"
    echo
    echo "- machine: $(nproc) CPU(s), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'); $(ansible-playbook --version | sed -n 1p); $(ssh -V 2>&1)"
    echo "- $servers servers of two adapters over ssh (one sshd, one loopback address each), serial $serial, forks $forks, $repeat passes; load average before: $load_before, after: $load_after"
    echo
    echo "| pipelining | run | wall s, pass by pass | median s | controller CPU s, median | CPU s per server |"
    echo "|---|---|---|---:|---:|---:|"
    for pipelining in False True; do
        p=pipelining-$pipelining
        for name in floor rollout; do
            walls=$(for ((r = 1; r <= repeat; r++)); do printf '%s ' "$(wall "$name-$p-$r")"; done)
            m=$(for ((r = 1; r <= repeat; r++)); do wall "$name-$p-$r"; done | median)
            c=$(for ((r = 1; r <= repeat; r++)); do cpu "$name-$p-$r"; done | median)
            awk -v pl="$pipelining" -v n="$name" -v w="$walls" -v m="$m" -v c="$c" -v k="$servers" \
                'BEGIN { printf "| %s | %s | %s | %.1f | %.1f | %.2f |\n", pl, n, w, m, c, c / k }'
        done
    done
    awk -v c="$corvan_total" -v s="$script_total" -v k="$servers" 'BEGIN {
        printf "| | corvan alone, summed | | %.1f | | %.2f s wall each |\n", c, c / k
        printf "| | run script alone, summed | | %.1f | | %.2f s wall each |\n", s, s / k }'
    echo
    for pipelining in False True; do
        p=pipelining-$pipelining
        fm=$(for ((r = 1; r <= repeat; r++)); do wall "floor-$p-$r"; done | median)
        rm_=$(for ((r = 1; r <= repeat; r++)); do wall "rollout-$p-$r"; done | median)
        pairs=$(for ((r = 1; r <= repeat; r++)); do
            awk -v a="$(wall "rollout-$p-$r")" -v b="$(wall "floor-$p-$r")" 'BEGIN { printf "%.2f ", a / b }'
        done)
        awk -v a="$rm_" -v b="$fm" -v pl="$pipelining" -v pr="$pairs" \
            'BEGIN { printf "**Pipelining %s: rollout / floor %.2f** (medians; pass by pass: %s)\n\n", pl, a / b, pr }'
    done
    echo "Per task, last rollout with pipelining (profile_tasks, summed over the batches):"
    echo
    echo '```'
    sed -n '/^===========/,$p' "$out/rollout-pipelining-True-$repeat.out" | sed '1d'
    echo '```'
} >"$summary"
cat "$summary"
