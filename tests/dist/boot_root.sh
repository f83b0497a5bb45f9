#!/usr/bin/env bash
# Boots systemd as the init of a Debian root, inside the namespaces that
# package_test.sh made for it (PID, mount, network, cgroup): the root becomes
# /, with its own /proc, /sys, /run and /tmp and a systemd cgroup hierarchy
# whose top is this run's own cgroup.
# Usage: boot_root.sh ROOT legacy|unified
set -euo pipefail
root=$1
mode=$2
mount --make-rprivate /
# The root must be a mount point: services build their own mount namespaces
# from it (ProtectSystem=, PrivateTmp=, ...).
mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
if [[ $mode == legacy ]]; then
  mount -t tmpfs -o mode=755 tmpfs "$root/sys/fs/cgroup"
  mkdir "$root/sys/fs/cgroup/systemd"
  mount -t cgroup -o none,name=systemd cgroup "$root/sys/fs/cgroup/systemd"
else
  mount -t cgroup2 cgroup2 "$root/sys/fs/cgroup"
fi
mount -t tmpfs -o mode=755 tmpfs "$root/run"
mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
cd "$root"
mount --move . /
exec chroot . /lib/systemd/systemd --system --log-target=console
