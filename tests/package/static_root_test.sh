#!/usr/bin/env bash
# The release's installer in an empty root: a directory holding only the
# executable, /etc/hosts, /etc/resolv.conf, /etc/nsswitch.conf as a RHEL host has
# it, the test authority at RHEL's bundle path, and the stand-in docker with
# busybox's shell. Run there with chroot, no library of the host's can be
# reached. The release is built with settings that name the vendor host
# vendor.zorvak.test; the database is answered as db.zorvak.test. Everything
# runs in a network and mount namespace of the test's own:
#   - the real MariaDB server on the namespace's loopback, named db.zorvak.test
#     by nobody but the root's /etc/hosts;
#   - the stand-in vendor service and download site (zorvak-standin) with a
#     certificate for vendor.zorvak.test, a name that only a DNS server started
#     on the namespace's loopback (dnsmasq) knows;
#   - a complete run, status 0, the same console bytes as the test build's run
#     (with the same two names, its /etc/hosts and resolv.conf the root's);
#   - a run in the root without any certificate file: the vendor step's failure,
#     the log line naming every path tried.
set -euo pipefail
build=$(cd "${1:?usage: static_root_test.sh BUILD_DIR}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)

fail() {
  echo "FAIL: $*"
  exit 1
}
# chroot, namespaces and mounts need root.
[[ $(id -u) == 0 ]] || {
  echo "SKIP: needs root"
  exit 77
}
setting() { sed -n "s/^$1:[A-Z]*=//p" "${2:-$build}/CMakeCache.txt"; }
port=$(setting VERSION_API_URL | sed -E 's#^https://[^:/]+:([0-9]+)/.*#\1#')
vendor_host=vendor.zorvak.test
db_host=db.zorvak.test

if [[ ${ZORVAK_STATIC_ROOT_STAGE:-build} == build ]]; then
  out=$build/static-root/release
  export ZORVAK_RELEASE_BUILD=$build/static-root/release-build CMAKE_BUILD_PARALLEL_LEVEL=2
  mkdir -p "$build/static-root"
  echo "== release naming $vendor_host"
  "$root/scripts/release.sh" "$out" \
    -DVERSION_API_URL="https://$vendor_host:$port/api" \
    -DCOMPANY_API_URL="https://$vendor_host:$port/stat/api.php" \
    -DDOWNLOAD_SITE_URL="https://$vendor_host:$port" \
    -DCA_BUNDLE= \
    -DCOMPANY_FIELDS_AUTH="$(setting COMPANY_FIELDS_AUTH)" \
    -DUSER_FIELDS_AUTH="$(setting USER_FIELDS_AUTH)" \
    -DSUPPORT_ADDRESS="$(setting SUPPORT_ADDRESS)" >"$build/static-root/release.log" 2>&1 || {
    tail -60 "$build/static-root/release.log"
    fail "scripts/release.sh failed"
  }
  # The runs, in a network and mount namespace of their own.
  exec unshare --net --mount env ZORVAK_STATIC_ROOT_STAGE=run "$0" "$@"
fi

chroot=$(command -v chroot)
work=$(mktemp -d /tmp/zorvak-static-root.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  "$root/scripts/test-mariadb.sh" stop "$work/db" 2>/dev/null || true
  [[ -n ${ZORVAK_KEEP_WORK:-} ]] || rm -rf "$work"
}
trap cleanup EXIT
ip link set lo up

echo "== the servers on the namespace's loopback"
fid=F24680
version=4.2
"$root/scripts/test-mariadb.sh" start "$work/db" 3306 >/dev/null
socket=$work/db/mariadbd.sock
{
  echo "CREATE DATABASE asteriskcdrdb; USE asteriskcdrdb;"
  cat "$root/tests/fixtures/asterisk_cdr.sql"
} >"$work/asterisk.sql"
reset_database() {
  mariadb --no-defaults --protocol=socket --socket="$socket" -uroot \
    -e "DROP DATABASE IF EXISTS asteriskcdrdb; DROP DATABASE IF EXISTS quorvel;" 2>/dev/null || true
  for database in $(mariadb --no-defaults --protocol=socket --socket="$socket" -uroot -N \
    -e "SHOW DATABASES" | grep -vxE 'information_schema|mysql|performance_schema|sys'); do
    mariadb --no-defaults --protocol=socket --socket="$socket" -uroot -e "DROP DATABASE \`$database\`"
  done
  mariadb --no-defaults --protocol=socket --socket="$socket" -uroot <"$work/asterisk.sql"
}

# The stand-in's certificate: vendor.zorvak.test, and 127.0.0.1 for the test
# build's own run, signed by the test authority.
ca=$build/test-ca
openssl req -newkey rsa:2048 -nodes -subj "/CN=$vendor_host" -keyout "$work/vendor.key" \
  -out "$work/vendor.csr" 2>/dev/null
printf 'subjectAltName=DNS:%s,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' "$vendor_host" >"$work/vendor.ext"
openssl x509 -req -in "$work/vendor.csr" -CA "$ca/ca.pem" -CAkey "$ca/ca.key" -CAcreateserial \
  -CAserial "$work/ca.srl" -days 2 -extfile "$work/vendor.ext" -out "$work/vendor.pem" 2>/dev/null
mkdir -p "$work/site"
head -c 65536 /dev/urandom >"$work/site/quorvel_local_$version.tgz"
"$build/tests/standin/zorvak-standin" --customer "$fid" --version "$version" \
  --archive "$work/site/quorvel_local_$version.tgz" --port "$port" \
  --cert "$work/vendor.pem" --key "$work/vendor.key" </dev/null >"$work/standin.log" 2>&1 &
pids+=($!)
dnsmasq --keep-in-foreground --no-resolv --no-hosts --no-poll --bind-interfaces \
  --listen-address=127.0.0.1 --port=53 --user=root --pid-file="$work/dnsmasq.pid" \
  --address="/$vendor_host/127.0.0.1" --log-facility="$work/dnsmasq.log" --log-queries &
pids+=($!)
for _ in $(seq 100); do
  timeout 1 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null && break
  sleep 0.1
done

echo "== the empty root"
make_root() {  # DIR, with or without the authority
  local dir=$1
  mkdir -p "$dir/bin" "$dir/etc/pki/tls/certs" "$dir/dev" "$dir/tmp" "$dir/work"
  cp "$build/static-root/release/zorvak-installer" "$dir/bin/"
  cp /bin/busybox "$dir/bin/sh"
  cp "$root/tests/support/fake-docker" "$dir/bin/docker"
  printf '127.0.0.1\tlocalhost\n127.0.0.1\t%s\n' "$db_host" >"$dir/etc/hosts"
  printf 'nameserver 127.0.0.1\noptions timeout:2 attempts:2\n' >"$dir/etc/resolv.conf"
  # A RHEL host's: its modules would be the host's glibc's, never the installer's.
  cat >"$dir/etc/nsswitch.conf" <<'EOF'
passwd:     sss files systemd
shadow:     files
group:      sss files systemd
hosts:      files dns myhostname
services:   files sss
netgroup:   sss
automount:  files sss
aliases:    files
ethers:     files
gshadow:    files
networks:   files dns
protocols:  files
publickey:  files
rpc:        files
EOF
  [[ $2 == with-authority ]] && cp "$ca/ca.pem" "$dir/etc/pki/tls/certs/ca-bundle.crt"
  mknod -m 666 "$dir/dev/null" c 1 3
  return 0
}
make_root "$work/root" with-authority
make_root "$work/bare" without-authority
# Nothing in the root but those files.
(cd "$work/root" && find . -type f -o -type c | sort)

# Enter, this computer's address (the namespace has no route to ask it of), the
# ZorvakID, the database's host, port, name, user and password, the default
# recordings directory.
answers="
127.0.0.1
$fid
$db_host
3306
asteriskcdrdb
zorvak_test
Zt-pass-1

"
# The bytes of a run without its time stamps and spinner frames: the line
# erasures, the frames ("| ", "/ ", "- ", "\\ " after a carriage return or an
# erasure) and the carriage returns go.
untimed() {
  sed -E 's#[0-9]{4}[-/][0-9]{2}[-/][0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}#TIME#g' "$1" |
    perl -pe 's/\r[|\/\\-] //g; s/\e\[K[|\/\\-] /\e[K/g; s/\r\e\[K//g; s/\r//g'
}

echo "== the release in the root"
reset_database
set +e
printf '%s' "$answers" | env -i PATH=/bin FAKE_DOCKER_ARGS=/work/docker-args \
  "$chroot" "$work/root" /bin/sh -c 'cd /work && exec /bin/zorvak-installer' \
  >"$work/static.out" 2>"$work/static.err"
status=$?
set -e
[[ $status == 0 ]] || {
  cat "$work/static.out" "$work/static.err"
  fail "the run in the root ended with status $status"
}
grep -q "$vendor_host" "$work/dnsmasq.log" || fail "the vendor host was not asked of the DNS server"

echo "== the test build's installer, the same names"
reset_database
mount --bind "$work/root/etc/hosts" /etc/hosts
mount --bind "$work/root/etc/resolv.conf" /etc/resolv.conf
mkdir -p "$work/reference/bin" "$work/reference/work"
cp "$root/tests/support/fake-docker" "$work/reference/bin/docker"
set +e
(cd "$work/reference/work" && printf '%s' "$answers" |
  env -i PATH="$work/reference/bin:/bin" FAKE_DOCKER_ARGS="$work/reference/work/docker-args" \
    "$build/zorvak-installer" >"$work/dynamic.out" 2>"$work/dynamic.err")
status=$?
set -e
umount /etc/resolv.conf /etc/hosts
[[ $status == 0 ]] || {
  cat "$work/dynamic.out" "$work/dynamic.err"
  fail "the test build's run ended with status $status"
}
for stream in out err; do
  diff <(untimed "$work/dynamic.$stream") <(untimed "$work/static.$stream") ||
    fail "standard $stream of the run in the root differs from the test build's"
done
# The same docker calls, the working directory aside.
diff "$work/root/work/docker-args" <(sed "s#$work/reference/work#/work#g" "$work/reference/work/docker-args") ||
  fail "docker was called otherwise in the root"

echo "== the release in a root without certificates"
reset_database
set +e
printf '%s' "$answers" | env -i PATH=/bin \
  "$chroot" "$work/bare" /bin/sh -c 'cd /work && exec /bin/zorvak-installer' \
  >"$work/bare.out" 2>"$work/bare.err"
status=$?
set -e
cat "$work/bare.out" "$work/bare.err"
[[ $status != 0 ]] || fail "the run without certificates ended with status 0"
for path in /etc/ssl/certs/ca-certificates.crt /etc/pki/tls/certs/ca-bundle.crt \
  /etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem /etc/ssl/ca-bundle.pem /etc/ssl/cert.pem; do
  grep -qF "$path" "$work/bare.err" || fail "the log does not name $path"
done
echo "ok: the release runs in an empty root, by names only its resolver knows"
