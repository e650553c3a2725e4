#!/usr/bin/env bash
# One emulated PBX host of the fleet test. Started by fleet_test.sh as the first
# process of new network, mount, UTS and PID namespaces (unshare --kill-child),
# it makes the host and then waits until it is killed; the kernel then ends
# every process of the host and its mounts and network go with its namespaces.
#
#   pbx-host.sh NAME HOST_DIR TEMPLATE_DATA BUILD_DIR
#
# The host's root filesystem is an overlay of this machine's root, its changes
# on a tmpfs of its own (HOST_DIR/root), so a host costs no copy. In it:
#   - MariaDB on the host's own 127.0.0.1:3306, from a copy of TEMPLATE_DATA
#     (the PBX's Asterisk database), socket /var/lib/pbx-mysql/mariadbd.sock;
#   - the stand-in vendor service and download site on the host's own loopback,
#     at the port that the test build of the installer names;
#   - docker: the emulated client and engine tests/fleet/pbx-docker (its
#     containers and images, and a running container's web interface on
#     127.0.0.1:8768);
#   - sshd on port 22, root's key and the host key given in HOST_DIR/ssh.
# HOST_DIR/ready appears once all of it answers.
set -euo pipefail
name=$1 host_dir=$2 template=$3 build=$4
root_dir=$(cd "$(dirname "$0")/../.." && pwd)
root=$host_dir/root

hostname "$name"
mount --make-rprivate /
mkdir -p "$host_dir/layer" "$root"
mount -t tmpfs -o mode=0755 "fleet-$name" "$host_dir/layer"
mkdir -p "$host_dir/layer/upper" "$host_dir/layer/work"
mount -t overlay overlay \
  -o "lowerdir=/,upperdir=$host_dir/layer/upper,workdir=$host_dir/layer/work" "$root"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount -t tmpfs -o mode=0755 run "$root/run"
mount -t tmpfs -o mode=1777 tmp "$root/tmp"
# The source tree and the build where they lie under /tmp (a clone there, say),
# which the host's own tmpfs hides: read-only, since the host writes nothing
# into them and its overlay would not let it write through to this machine.
for dir in "$root_dir" "$build"; do
  if [[ $dir == /tmp/* ]]; then
    mkdir -p "$root$dir"
    mount --bind "$dir" "$root$dir"
    mount -o remount,bind,ro "$root$dir"
  fi
done
ip link set lo up

# The host's docker: first on every PATH (sshd's default PATH starts with
# /usr/local/bin), its state in /var/lib/fake-docker.
install -m 0755 "$root_dir/tests/fleet/pbx-docker" "$root/usr/local/bin/docker"
mkdir -p "$root/var/lib/fake-docker" "$root/srv/zorvak"
: >"$root/var/lib/fake-docker/containers"
: >"$root/var/lib/fake-docker/lock"
printf '{"containers": {}, "images": []}\n' >"$root/var/lib/fake-docker/engine.json"

# Its MariaDB, from the template's data directory.
mkdir -p "$root/var/lib/pbx-mysql"
cp -a "$template" "$root/var/lib/pbx-mysql/data"
chroot "$root" "$root_dir/scripts/test-mariadb.sh" restart /var/lib/pbx-mysql 3306 \
  >"$host_dir/mariadb.out" 2>&1 || {
  cat "$host_dir/mariadb.out" >&2
  exit 1
}

# The vendor's services and download site for this host's customer: the version
# in /srv/zorvak/version (3.1), its archive beside it. The test names another
# version there and ends the stand-in (its pid in /run/standin.pid), which then
# starts again with it.
head -c 65536 /dev/urandom >"$root/srv/zorvak/quorvel_local_3.1.tgz"
echo 3.1 >"$root/srv/zorvak/version"
(
  while true; do
    version=$(cat "$root/srv/zorvak/version")
    chroot "$root" "$build/tests/standin/zorvak-standin" --customer "$(cat "$host_dir/zorvak_id")" \
      --version "$version" --archive "/srv/zorvak/quorvel_local_$version.tgz" </dev/null >>"$host_dir/standin.log" 2>&1 &
    echo $! >"$root/run/standin.pid"
    wait $! || true
  done
) &

# sshd, with the test's keys.
mkdir -p "$root/run/sshd" "$root/etc/ssh/fleet"
install -m 0600 "$host_dir/ssh/host_key" "$root/etc/ssh/fleet/host_key"
install -m 0600 "$host_dir/ssh/authorized_keys" "$root/etc/ssh/fleet/authorized_keys"
cat >"$root/etc/ssh/fleet/sshd_config" <<'EOF'
Port 22
ListenAddress 0.0.0.0
HostKey /etc/ssh/fleet/host_key
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
AuthorizedKeysFile /etc/ssh/fleet/authorized_keys
UsePAM no
StrictModes no
PidFile /run/sshd.pid
Subsystem sftp internal-sftp
MaxStartups 50
MaxSessions 50
LogLevel ERROR
EOF
chroot "$root" /usr/sbin/sshd -D -e -f /etc/ssh/fleet/sshd_config 2>"$host_dir/sshd.log" &

port=$(sed -n 's#^VERSION_API_URL:[A-Z]*=https://[^:/]*:\([0-9]*\)/.*#\1#p' "$build/CMakeCache.txt")
for _ in $(seq 200); do
  if timeout 1 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port && exec 4<>/dev/tcp/127.0.0.1/22" 2>/dev/null; then
    touch "$host_dir/ready"
    break
  fi
  sleep 0.05
done
[[ -e $host_dir/ready ]] || {
  echo "$name: the stand-in or sshd did not answer" >&2
  cat "$host_dir/standin.log" "$host_dir/sshd.log" >&2
  exit 1
}
# Until killed; as the namespace's first process, its end ends the host.
sleep infinity &
wait
