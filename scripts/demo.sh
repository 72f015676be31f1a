#!/usr/bin/env bash
# Runs corvan on a simulated server of three adapters: one with older
# firmware than its image, one current, one that no image fits.
#   scripts/demo.sh BUILD_DIR
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
repo=$(cd "$(dirname "$0")/.." && pwd)
demo="$repo/demo-run"
corvan="$build/corvan"

rm -rf "$demo"
mkdir -p "$demo"
cd "$demo"
export PATH="$build/vendor_sim:$PATH"

# The delivered image files, each carrying its board's PSID, all at 2.42.5000.
images=()
psids=()
while read -r image psid; do
  images+=("$image")
  psids+=("$psid")
done < <("$build/corvan_catalogue")
for i in "${!images[@]}"; do
  printf 'psid=%s\nfw=2.42.5000\ndevid=4099\n' "${psids[$i]}" > "${images[$i]}"
done

cat > server.sim <<SIM
# A simulated server for the demo.
adapter mt4099_pci_cr0 psid=${psids[0]} fw=2.40.7000 devid=4099
adapter mt4103_pci_cr1 psid=${psids[1]} fw=2.42.5000 devid=4103
adapter mt4099_pci_cr2 psid=ZK_0000000000 fw=2.36.5000 devid=4099
SIM

step() { printf '\n\033[1m=== %s\033[0m\n' "$*"; }
run() {
  printf '\033[1m$ %s\033[0m\n' "$*"
  set +e
  "$@"
  printf '\033[1m(exit status %d)\033[0m\n' $?
  set -e
}

step "1. Show installed against available firmware (corvan -c)"
echo "   The third adapter has no image, so the listing stops there (exit 0)."
run "$corvan" -c

step "2. Upgrade interactively (corvan); the operator answers n for the current adapter"
printf 'n\n' | run "$corvan"

step "3. Show again: the first adapter now runs 2.42.5000"
run "$corvan" -c

step "4. Write a discovery report silently (corvan -s -d report.xml)"
run "$corvan" -s -d report.xml
cat report.xml

step "5. Mark only the second adapter for flashing, then update from the report (corvan -u report.xml)"
sed -i 's/<action value="[a-z]*"/<action value="nothing"/' report.xml
awk 'BEGIN{n=0} /<device>/{n++} n==2 && /<action /{sub(/value="nothing"/, "value=\"rewrite\"")} {print}' \
  report.xml > report.marked && mv report.marked report.xml
grep -n 'device_id\|<action' report.xml
printf 'y\n' | run "$corvan" -u report.xml

step "What the simulated tools were asked to do"
grep ' \[b\]$' vendor_sim.journal || true

step "Where things are"
echo "Log of the last run: $demo/C:\\ravuvido.log (on Windows: C:\\ravuvido.log)"
echo "Report:              $demo/report.xml"
echo "Simulated server:    $demo/server.sim"
