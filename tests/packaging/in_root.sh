#!/usr/bin/env bash
# Runs a command inside the Debian unstable root that holds CPython 3.14 and
# 3.15, in this checkout, which appears there as /checkout:
#
#     tests/packaging/in_root.sh ROOT COMMAND [ARGUMENT...]
#
# /proc is mounted for valgrind and psutil. Both mounts are made in a mount
# namespace of the command's own, so that no other process sees them (another
# checkout can use the root at the same time) and none outlives the command,
# whatever ends it; a trap unmounts them when it ends normally or fails. The
# command sees a clean environment: pip reaches the package index through this
# machine's resolver and CA bundle, copied in, and none of the machine's own pip
# settings (local indexes, whose paths do not exist inside).
set -euo pipefail

root=$1
shift
if [[ -z ${TARNWICK_ROOT_NAMESPACE:-} ]]; then
    [[ -x $root/bin/sh ]] || { echo "in_root.sh: no root at $root" >&2; exit 2; }
    install -m 644 /etc/resolv.conf "$root/etc/resolv.conf"
    install -m 644 "${PIP_CERT:-/etc/ssl/certs/ca-certificates.crt}" "$root/etc/ssl/certs/host-ca-bundle.crt"
    mkdir -p "$root/checkout"
    TARNWICK_ROOT_NAMESPACE=1 exec unshare --mount --propagation private "$0" "$root" "$@"
fi

mount -t proc proc "$root/proc"
trap 'umount "$root/proc"' EXIT
mount --bind "$(cd "$(dirname "$0")/../.." && pwd)" "$root/checkout"
trap 'umount "$root/checkout" "$root/proc"' EXIT
chroot "$root" env -i PATH=/usr/bin:/bin HOME=/root LANG=C.UTF-8 \
    PIP_CERT=/etc/ssl/certs/host-ca-bundle.crt PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_DEFAULT_TIMEOUT=180 \
    bash -ec 'cd /checkout && exec "$@"' in_root "$@"
