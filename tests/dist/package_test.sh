#!/usr/bin/env bash
# The Debian package as an administrator meets it: lintian finds no error; dpkg
# installs it into a clean Debian 12 root; systemd's tools accept the unit; the
# installed server starts and answers; an upgrade, a removal and a purge keep
# the state directory.
#
# Usage: package_test.sh BUILD_DIR VERSION
# The clean root is made once with debootstrap from the Debian mirror that apt
# uses here and kept in TESSERA_ROOT_CACHE (default /var/cache/tessera-test);
# every run works on a fresh copy of it. Needs root (chroot, network namespace).
set -euo pipefail

build_dir=$(realpath "$1")
src=$(cd "$(dirname "$0")/../.." && pwd)
version=$2
cache=${TESSERA_ROOT_CACHE:-/var/cache/tessera-test}
suite=bookworm

if [[ $(id -u) -ne 0 ]]; then
  echo "package test: needs root for chroot and a network namespace"
  exit 77
fi

work=$(mktemp -d /var/tmp/tessera-package.XXXXXX)
init=""
boot_pid=""
cgroup=""
cleanup() {
  # The booted root's init takes every process of its namespace with it.
  if [[ -n $init ]]; then kill -9 "$init" 2>/dev/null || true; fi
  if [[ -n $boot_pid ]]; then wait "$boot_pid" 2>/dev/null || true; fi
  if [[ -n $cgroup && -d $cgroup ]]; then
    find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
step() { echo "== $*"; }
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
expect_eq() {  # NAME GOT WANT
  if [[ $2 != "$3" ]]; then fail "$1: got \"$2\", want \"$3\""; fi
}

# ---------------------------------------------------------------------------
step "package $version"
(cd "$build_dir" && cpack --config CPackConfig.cmake -G DEB -B "$work/cpack" >"$work/cpack.log") || {
  cat "$work/cpack.log"
  exit 1
}
deb=$work/cpack/tessera_${version}_amd64.deb
[[ -f $deb ]] || {
  ls "$work/cpack"
  echo "FAIL: no $deb"
  exit 1
}
dpkg --validate-version "$version" || fail "version $version is no Debian version"
expect_eq "package version" "$(dpkg-deb -f "$deb" Version)" "$version"
expect_eq "package name" "$(dpkg-deb -f "$deb" Package)" "tessera"
expect_eq "architecture" "$(dpkg-deb -f "$deb" Architecture)" "amd64"

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in ./usr/bin/tessera ./lib/systemd/system/tessera.service ./etc/tessera/tessera.env \
  ./usr/share/tessera/web/index.html ./usr/share/doc/tessera/copyright ./usr/share/doc/tessera/changelog.gz; do
  grep -qxF "$path" <<<"$contents" || fail "package lacks $path"
done
expect_eq "conffiles" "$(dpkg-deb -I "$deb" conffiles)" "/etc/tessera/tessera.env"
# The settings may hold the OAuth2 client secret.
expect_eq "settings mode" "$(dpkg-deb -c "$deb" | awk '$6 == "./etc/tessera/tessera.env" {print $1}')" "-rw-------"

# The library dependencies come from dpkg-shlibdeps: every library the binary
# links must be named, with a version.
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libc6 libssl3 libnghttp2-14 libsqlite3-0 libcurl4 libmaxminddb0 libsystemd0 libboost-json1.81.0; do
  grep -qE "(^|, )$lib( |,|$)" <<<"$depends" || fail "Depends lacks $lib"
done

# The binary carries the version the package does.
mkdir "$work/extract"
dpkg-deb -x "$deb" "$work/extract"
grep -aqF "$version" "$work/extract/usr/bin/tessera" || fail "the binary does not carry $version"

step "lintian"
lintian --fail-on error --suppress-tags no-manual-page "$deb" 2>/dev/null | tee "$work/lintian.log" || true
if grep -q '^E: ' "$work/lintian.log"; then fail "lintian reports errors"; fi

# ---------------------------------------------------------------------------
step "clean Debian 12 root"
# The mirror apt already uses (deb822 sources first, then sources.list).
mirror() {
  local f uri
  for f in /etc/apt/sources.list.d/*.sources; do
    [[ -f $f ]] || continue
    uri=$(awk '/^URIs:/ {u=$2} /^Suites:/ && / '"$suite"'( |$)/ {print u; exit}' "$f")
    if [[ -n $uri ]]; then
      echo "$uri"
      return
    fi
  done
  awk '$1 == "deb" && $3 == "'"$suite"'" {print $2; exit}' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null
}
# systemd is part of the root: the unit is checked against the units it names.
base=$cache/$suite-minbase-systemd
mkdir -p "$cache"
# One maker at a time; the root appears whole or not at all.
exec 9>"$base.lock"
flock 9
if [[ ! -f $base/.complete ]]; then
  url=$(mirror)
  [[ -n $url ]] || {
    echo "FAIL: no Debian mirror for $suite in apt's sources"
    exit 1
  }
  echo "debootstrap from $url into $base"
  rm -rf "$base.new"
  debootstrap --variant=minbase --include=systemd --keyring=/usr/share/keyrings/debian-archive-keyring.gpg \
    "$suite" "$base.new" "$url" >"$work/debootstrap.log" 2>&1 || {
    tail -20 "$work/debootstrap.log"
    exit 1
  }
  rm -rf "$base"
  touch "$base.new/.complete"
  mv "$base.new" "$base"
fi
# The libraries the package depends on, downloaded once into the root's apt
# cache so that every run installs them offline.
dep_names=$(tr ',' '\n' <<<"$depends" | sed 's/(.*//; s/|.*//; s/ //g' | grep -v '^$' | sort -u)
cp /etc/resolv.conf "$base/etc/resolv.conf"
# shellcheck disable=SC2086
if ! chroot "$base" apt-get install -y -qq --download-only $dep_names >"$work/apt.log" 2>&1; then
  chroot "$base" apt-get update -qq >>"$work/apt.log" 2>&1
  # shellcheck disable=SC2086
  chroot "$base" apt-get install -y -qq --download-only $dep_names >>"$work/apt.log" 2>&1 || {
    tail -20 "$work/apt.log"
    exit 1
  }
fi
root=$work/root
cp -a "$base" "$root"
flock -u 9

step "dpkg -i"
# shellcheck disable=SC2086
DEBIAN_FRONTEND=noninteractive chroot "$root" apt-get install -y -qq --no-download $dep_names >"$work/apt.log" 2>&1 || {
  tail -20 "$work/apt.log"
  exit 1
}
cp "$deb" "$root/tmp/tessera.deb"
chroot "$root" dpkg -i /tmp/tessera.deb || fail "dpkg -i"
expect_eq "installed status" "$(chroot "$root" dpkg-query -W -f='${Status} ${Version}' tessera)" \
  "install ok installed $version"
if chroot "$root" ldd /usr/bin/tessera | grep -q "not found"; then
  chroot "$root" ldd /usr/bin/tessera
  fail "the installed binary misses libraries"
fi

state=$root/var/lib/tessera
expect_eq "state directory mode" "$(stat -c %a "$state")" "700"
for d in configs data web; do [[ -d $state/$d ]] || fail "state directory lacks $d/"; done
cmp -s "$state/web/index.html" "$root/usr/share/tessera/web/index.html" || fail "web/ is no copy of the demo app"
expect_eq "users file" "$(cat "$state/configs/users.json" 2>/dev/null)" "[]"

step "systemd unit"
unit=/lib/systemd/system/tessera.service
if ! systemd-analyze verify --root="$root" "$unit" >"$work/verify.log" 2>&1; then
  cat "$work/verify.log"
  fail "systemd-analyze verify"
fi
systemd-analyze security --offline=true --root="$root" "$unit" >"$work/security.log" 2>&1 || true
exposure=$(sed -n 's/.*Overall exposure level for tessera.service: \([0-9.]*\).*/\1/p' "$work/security.log")
echo "exposure: ${exposure:-none}"
if [[ -z $exposure ]] || ! awk -v e="$exposure" 'BEGIN { exit !(e <= 2.5) }'; then
  grep '✗' "$work/security.log" || cat "$work/security.log"
  fail "exposure ${exposure:-unknown} is above 2.5"
fi

# ---------------------------------------------------------------------------
step "the unit under systemd"
# The root boots its own systemd, in namespaces of its own (PID, mount,
# network, cgroup): the server binds 80 and 443 there without clashing with
# anything on this machine, and nothing outside can reach it.
# No terminals: the root's /dev holds this machine's.
for unit_name in getty@.service serial-getty@.service console-getty.service e2scrub_reap.service; do
  ln -sf /dev/null "$root/etc/systemd/system/$unit_name"
done
if [[ -d /sys/fs/cgroup/systemd ]]; then
  cgroup_mode=legacy
  cgroup=/sys/fs/cgroup/systemd/tessera-package-$$
else
  cgroup_mode=unified
  cgroup=/sys/fs/cgroup/tessera-package-$$
fi
mkdir "$cgroup"
# shellcheck disable=SC2016
bash -c 'echo $$ >"$1/cgroup.procs" && exec unshare --pid --fork --mount --net --uts --ipc --cgroup --kill-child "$2" "$3" "$4"' \
  _ "$cgroup" "$src/tests/dist/boot_root.sh" "$root" "$cgroup_mode" >"$work/boot.log" 2>&1 &
boot_pid=$!
init=""
for ((i = 0; i < 300; i++)); do
  init=$(pgrep -P "$boot_pid" || true)
  [[ -z $init ]] || break
  sleep 0.1
done
[[ -n $init ]] || {
  cat "$work/boot.log"
  echo "FAIL: systemd did not start"
  exit 1
}
inside() { nsenter -t "$init" -m -p -r -w "$@"; }
onnet() { nsenter -t "$init" -n "$@"; }
booted=""
for ((i = 0; i < 600; i++)); do
  booted=$(inside systemctl is-system-running 2>/dev/null || true)
  [[ $booted == running || $booted == degraded ]] && break
  sleep 0.1
done
echo "system: $booted"
[[ $booted == running || $booted == degraded ]] || {
  tail -n 30 "$work/boot.log"
  echo "FAIL: the root did not boot"
  exit 1
}

service=tessera.service
prop() { inside systemctl show -p "$1" --value "$service"; }
start() {
  # Type=notify: start returns once the server sent READY=1.
  if ! inside timeout 60 systemctl start "$service"; then
    inside systemctl status --no-pager "$service" || true
    inside journalctl --no-pager -u "$service" | tail -n 20 || true
    fail "systemctl start"
    return 1
  fi
}
stop() {
  inside timeout 60 systemctl stop "$service" || fail "systemctl stop"
  expect_eq "result of the stop" "$(prop Result)" "success"
}
settings=$root/etc/tessera/tessera.env
private=$root/var/lib/private/tessera

# Production mode with the packaged settings: ports 443 and 80.
if start; then
  expect_eq "status line" "$(prop StatusText)" "serving, version $version"
  expect_eq "plain HTTP" "$(onnet curl -sS -o /dev/null -w '%{http_code} %{redirect_url}' 'http://127.0.0.1/a?b=1')" \
    "302 https://127.0.0.1/a?b=1"
  main_pid=$(prop MainPID)
  uid=$(inside awk '/^Uid:/ {print $2}' "/proc/$main_pid/status")
  expect_eq "capabilities" "$(inside awk '/^CapEff:/ {print $2}' "/proc/$main_pid/status")" "0000000000000400"
  [[ $uid != 0 ]] || fail "the server runs as root"
  expect_eq "state directory link" "$(readlink "$root/var/lib/tessera")" "private/tessera"
  expect_eq "state owner" "$(stat -c %u "$private")" "$uid"
  expect_eq "token key owner" "$(stat -c %u "$private/configs/tokenskey.json" 2>/dev/null)" "$uid"
  stop
fi

# A certificate of its own (TLS_CERT_FILE, TLS_KEY_FILE below the state
# directory), serving the state directory's copy of the demo application;
# `systemctl reload` reads the files again.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$work/localhost.key" -out "$work/localhost.crt" 2>/dev/null
owner=$(stat -c %u "$private")
install -d -o "$owner" -m 0700 "$private/tls"
install -o "$owner" -m 0600 "$work/localhost.crt" "$work/localhost.key" "$private/tls/"
cat >>"$settings" <<'SETTINGS'
TLS_CERT_FILE=/var/lib/tessera/tls/localhost.crt
TLS_KEY_FILE=/var/lib/tessera/tls/localhost.key
SETTINGS
https_get() {
  onnet curl -sS --cacert "$work/localhost.crt" --resolve localhost:443:127.0.0.1 --http2 -o "$work/body" \
    -w '%{http_code} %{http_version}' https://localhost/
}
if start; then
  expect_eq "HTTPS" "$(https_get)" "200 2"
  cmp -s "$work/body" "$private/web/index.html" || fail "the answer is not the app's index.html"
  inside timeout 60 systemctl reload "$service" || fail "systemctl reload"
  reloaded=""
  for ((i = 0; i < 100; i++)); do
    reloaded=$(inside journalctl --no-pager -u "$service" 2>/dev/null | grep "Certificate reloaded" || true)
    [[ -z $reloaded ]] || break
    sleep 0.1
  done
  [[ -n $reloaded ]] || fail "systemctl reload did not reload the certificate"
  expect_eq "HTTPS after reload" "$(https_get)" "200 2"
  stop
fi

# ---------------------------------------------------------------------------
step "upgrade keeps the state and the edited settings, and restarts the server"
echo "<!doctype html><title>mine</title>" >"$private/web/index.html"
install -d -o "$(stat -c %u "$private")" -m 0700 "$private/letsencrypt_cache"
echo "certificate" >"$private/letsencrypt_cache/example.com+tls.pem"
sed -i 's/^#ADMIN_ROLE=.*/ADMIN_ROLE=ADMIN/' "$settings"
snapshot() { (cd "$private" && find . -type f -print0 | sort -z | xargs -0 sha256sum); }
before=$(snapshot)
settings_sum=$(sha256sum <"$settings")

newer="${version}+1"
dpkg --compare-versions "$newer" gt "$version" || fail "$newer is not newer than $version"
dpkg-deb -R "$deb" "$work/newer"
sed -i "s/^Version: .*/Version: $newer/" "$work/newer/DEBIAN/control"
dpkg-deb -b --root-owner-group "$work/newer" "$root/root/tessera-newer.deb" >/dev/null
cp "$deb" "$root/root/tessera.deb"
start
old_pid=$(prop MainPID)
inside dpkg -i /root/tessera-newer.deb </dev/null || fail "dpkg -i of the newer package"
expect_eq "upgraded version" "$(inside dpkg-query -W -f='${Version}' tessera)" "$newer"
expect_eq "running after the upgrade" "$(prop ActiveState)" "active"
[[ $(prop MainPID) != "$old_pid" ]] || fail "the upgrade did not restart the server"
expect_eq "the web app after the upgrade" "$(https_get)" "200 2"
grep -q "<title>mine</title>" "$work/body" || fail "the upgrade replaced the served application"
stop
expect_eq "state after upgrade" "$(snapshot)" "$before"
expect_eq "settings after upgrade" "$(sha256sum <"$settings")" "$settings_sum"

step "removal and purge keep the state"
start
inside dpkg -r tessera || fail "dpkg -r"
expect_eq "server after removal" "$(prop ActiveState)" "inactive"
[[ ! -e $root/usr/bin/tessera ]] || fail "dpkg -r left the binary"
[[ -f $settings ]] || fail "dpkg -r removed the settings (a conffile)"
expect_eq "state after removal" "$(snapshot)" "$before"
inside dpkg -P tessera || fail "dpkg -P"
[[ ! -e $settings ]] || fail "dpkg -P left the settings"
expect_eq "state after purge" "$(snapshot)" "$before"

step "a new install finds the old state and serves from it"
inside dpkg -i /root/tessera.deb || fail "dpkg -i after purge"
expect_eq "state after reinstall" "$(snapshot)" "$before"
cat >>"$settings" <<'SETTINGS'
TLS_CERT_FILE=/var/lib/tessera/tls/localhost.crt
TLS_KEY_FILE=/var/lib/tessera/tls/localhost.key
SETTINGS
if start; then
  expect_eq "HTTPS after reinstall" "$(https_get)" "200 2"
  grep -q "<title>mine</title>" "$work/body" || fail "the reinstall replaced the served application"
  stop
fi
expect_eq "state after serving again" "$(snapshot)" "$before"

if ((failures > 0)); then
  echo "package test: $failures failure(s)"
  exit 1
fi
echo "package test passed (exposure $exposure)"
