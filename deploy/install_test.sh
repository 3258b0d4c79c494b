#!/usr/bin/env bash
# Installs the build into a scratch folder (DESTDIR) and checks what lands there: the binary
# runs, the sample configuration, the user entry, and the unit, which systemd-analyze verifies
# against the scratch folder as root file system.
#
#   install_test.sh BUILD_DIR SYSTEMD_ANALYZE BINARY CONFIG UNIT SYSUSERS
# BINARY, CONFIG, UNIT and SYSUSERS are the full installed paths the build was configured for.
set -euo pipefail
build=$1 analyze=$2 binary=$3 config=$4 unit=$5 sysusers=$6

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
fail() { echo "install_test: $*" >&2; exit 1; }

DESTDIR=$root cmake --install "$build" >"$root.log" 2>&1 || { cat "$root.log"; fail "cmake --install failed"; }
rm -f "$root.log"

[ -x "$root$binary" ] || fail "no executable $binary"
"$root$binary" -version | grep -q '^V' || fail "$binary -version printed no version"
sample=$(dirname "$config")/orvo.sample.yaml
[ -f "$root$sample" ] || fail "no sample configuration $sample"
[ -f "$root$sysusers" ] || fail "no user entry $sysusers"
grep -q '^u orvo ' "$root$sysusers" || fail "$sysusers creates no user orvo"
[ -f "$root$unit" ] || fail "no unit $unit"

# The unit starts the installed binary on the installed configuration as the user orvo.
grep -qx "ExecStart=$binary -conf $config" "$root$unit" || fail "ExecStart of $unit: $(grep ExecStart= "$root$unit")"
for line in User=orvo Group=orvo Restart=on-failure KillSignal=SIGTERM NoNewPrivileges=yes \
            ProtectSystem=strict LogsDirectory=orvo; do
  grep -qx "$line" "$root$unit" || fail "$unit lacks $line"
done
# Bounded memory and threads, and the kernel's first pick when memory runs out on a host it
# shares with a database.
for pattern in 'MemoryMax=[1-9][0-9]*[KMGT]?' 'TasksMax=[1-9][0-9]*' 'OOMScoreAdjust=[1-9][0-9]*'; do
  grep -qxE "$pattern" "$root$unit" || fail "$unit lacks a line $pattern"
done

# verify loads the unit as systemd would, with the scratch folder as root: ExecStart must exist
# there, and the targets the unit hangs on come from this machine's units, copied in. Man pages
# are not looked up (a container has none) and generators are not run (they need the host's
# /run). verify ends with 0 after a misspelt key or a bad value, so any word from it fails.
host_units=/lib/systemd/system
[ -f "$host_units/multi-user.target" ] || fail "no systemd units in $host_units to verify against"
mkdir -p "$root/usr/lib/systemd"
cp -a "$host_units" "$root/usr/lib/systemd/"
out=$("$analyze" verify --man=no --generators=no --root="$root" "$root$unit" 2>&1) || fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify says: $out"
echo "install_test: installed and verified under $root"
