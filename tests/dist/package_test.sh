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
version=$2
cache=${TESSERA_ROOT_CACHE:-/var/cache/tessera-test}
suite=bookworm

if [[ $(id -u) -ne 0 ]]; then
  echo "package test: needs root for chroot and a network namespace"
  exit 77
fi

work=$(mktemp -d /var/tmp/tessera-package.XXXXXX)
server_pid=""
cleanup() {
  if [[ -n $server_pid ]]; then kill "$server_pid" 2>/dev/null || true; fi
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
step "the installed server starts and answers"
# In a network namespace of its own: fixed ports cannot clash with anything
# else on this machine, and nothing outside can reach it.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$work/localhost.key" -out "$work/localhost.crt" 2>/dev/null
mkdir -p "$state/dev_certificates"
cp "$work/localhost.crt" "$work/localhost.key" "$state/dev_certificates/"

cat >"$work/serve.sh" <<'SERVE'
#!/usr/bin/env bash
# Runs inside the namespace: the server in the chroot, the client outside it.
set -uo pipefail
root=$1 work=$2
ip link set lo up
# waits until url answers, for at most 30 s; prints what curl got.
await() {
  local i
  for ((i = 0; i < 300; i++)); do
    if got=$(curl -sS -o "$work/body" -w '%{http_code} %{http_version} %{redirect_url}' "$@" 2>/dev/null); then
      echo "$got"
      return 0
    fi
    sleep 0.1
  done
  return 1
}
status=0

chroot "$root" /bin/sh -c 'cd /var/lib/tessera && exec /usr/bin/tessera -debug -https_port 8443' \
  >"$work/debug.out" 2>&1 &
pid=$!
got=$(await --cacert "$work/localhost.crt" --http2 https://localhost:8443/ --resolve localhost:8443:127.0.0.1)
echo "debug mode: $got"
[[ $got == "200 2 " ]] || status=1
cmp -s "$work/body" "$root/var/lib/tessera/web/index.html" || { echo "body is not the app's index.html"; status=1; }
kill "$pid"; wait "$pid" 2>/dev/null

# Production mode: the plain-HTTP listener sends browsers to HTTPS.
chroot "$root" /bin/sh -c 'cd /var/lib/tessera && exec /usr/bin/tessera -https_port 8443 -http_port 8080' \
  >"$work/production.out" 2>&1 &
pid=$!
got=$(await http://127.0.0.1:8080/a?b=1)
echo "production mode: $got"
[[ $got == "302 1.1 https://127.0.0.1:443/a?b=1" ]] || status=1
kill "$pid"; wait "$pid" 2>/dev/null
exit $status
SERVE
chmod +x "$work/serve.sh"
if ! unshare --net "$work/serve.sh" "$root" "$work"; then
  tail -n 5 "$work/debug.out" "$work/production.out"
  fail "the installed server did not answer"
fi
[[ -f $state/configs/tokenskey.json ]] || fail "the server made no token key in its state directory"

# ---------------------------------------------------------------------------
step "upgrade keeps the state and the edited settings"
echo "<!doctype html><title>mine</title>" >"$state/web/index.html"
mkdir -p "$state/letsencrypt_cache"
echo "certificate" >"$state/letsencrypt_cache/example.com+tls.pem"
touch "$state/data/users.db"
sed -i 's/^#HOSTNAME=.*/HOSTNAME=app.example.com/' "$root/etc/tessera/tessera.env"
snapshot() { (cd "$state" && find . -type f -print0 | sort -z | xargs -0 sha256sum); }
before=$(snapshot)
settings=$(sha256sum <"$root/etc/tessera/tessera.env")

newer="${version}+1"
dpkg --compare-versions "$newer" gt "$version" || fail "$newer is not newer than $version"
dpkg-deb -R "$deb" "$work/newer"
sed -i "s/^Version: .*/Version: $newer/" "$work/newer/DEBIAN/control"
dpkg-deb -b --root-owner-group "$work/newer" "$root/tmp/tessera-newer.deb" >/dev/null
chroot "$root" dpkg -i /tmp/tessera-newer.deb </dev/null || fail "dpkg -i of the newer package"
expect_eq "upgraded version" "$(chroot "$root" dpkg-query -W -f='${Version}' tessera)" "$newer"
expect_eq "state after upgrade" "$(snapshot)" "$before"
expect_eq "settings after upgrade" "$(sha256sum <"$root/etc/tessera/tessera.env")" "$settings"

step "removal and purge keep the state"
chroot "$root" dpkg -r tessera || fail "dpkg -r"
[[ ! -e $root/usr/bin/tessera ]] || fail "dpkg -r left the binary"
[[ -f $root/etc/tessera/tessera.env ]] || fail "dpkg -r removed the settings (a conffile)"
expect_eq "state after removal" "$(snapshot)" "$before"
chroot "$root" dpkg -P tessera || fail "dpkg -P"
[[ ! -e $root/etc/tessera/tessera.env ]] || fail "dpkg -P left the settings"
expect_eq "state after purge" "$(snapshot)" "$before"

step "a new install finds the old state and leaves it"
chroot "$root" dpkg -i /tmp/tessera.deb || fail "dpkg -i after purge"
expect_eq "state after reinstall" "$(snapshot)" "$before"

if ((failures > 0)); then
  echo "package test: $failures failure(s)"
  exit 1
fi
echo "package test passed (exposure $exposure)"
