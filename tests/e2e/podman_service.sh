#!/usr/bin/env bash
# A private podman that serves the Docker Engine API for the tests.
#
#   podman_service.sh start DIR   # configuration, storage, networks and socket all under DIR
#   podman_service.sh stop DIR    # removes every container, network and volume, stops, deletes DIR
#   podman_service.sh restart DIR # stop (what a crashed run left), then start
#
# Everything podman keeps lives under DIR, so the tests never touch the machine's own
# containers, images or networks. After `start` the Engine API answers on DIR/podman.sock and
# the engine holds the image "localhost/morvane-dpod-test:1": a static busybox with a
# stand-in `python3` that stays up (the containers run "python3 -c <program> <role>"). It
# pulls from registries on 127.0.0.1 over plain HTTP.
# The service is started under `timeout`, so a test that dies without `stop` cannot leave
# it running for long.
set -euo pipefail

TEST_IMAGE=localhost/morvane-dpod-test:1
SERVICE_LIMIT_SECS=${MORVANE_PODMAN_LIMIT_SECS:-1800}

usage() { echo "usage: $0 start|stop|restart DIR" >&2; exit 2; }
[ $# -eq 2 ] || usage
cmd=$1
dir=$2

env_for() {
    export CONTAINERS_CONF="$dir/containers.conf"
    export CONTAINERS_STORAGE_CONF="$dir/storage.conf"
    export CONTAINERS_REGISTRIES_CONF="$dir/registries.conf"
    # Keeps podman's own state (locks, events, pause process) out of the machine's /run.
    export XDG_RUNTIME_DIR="$dir/xdg"
    export TMPDIR="$dir/tmp"
}

busybox_binary() {
    local candidate
    for candidate in /bin/busybox /usr/bin/busybox; do
        if [ -x "$candidate" ] && ! ldd "$candidate" >/dev/null 2>&1; then
            echo "$candidate"
            return 0
        fi
    done
    echo "podman_service: no static busybox found (install busybox-static)" >&2
    return 1
}

# The start of the names of this engine's bridges: at most 15 characters with the number.
bridge_prefix() {
    echo "mvp$(printf '%s' "$dir" | md5sum | cut -c1-7)-"
}

start() {
    command -v podman >/dev/null || { echo "podman_service: podman is not installed" >&2; exit 1; }
    mkdir -p "$dir"/{root,runroot,networks,xdg,tmp,cni,rootfs/bin,rootfs/tmp}
    chmod 700 "$dir/xdg"
    # Engines of other directories run beside this one (tests run side by side). Each takes
    # its container locks from files of its own, not the machine's one shared-memory table
    # (which an engine starting afresh would clear), and the subnets of the networks it
    # makes from a /16 of its own, chosen by the directory's name. Podman names a network's
    # bridge cni-podman<n>, the first n that neither its own networks nor the machine's
    # interfaces use; the bridge comes with the network's first container, so two engines
    # can pick one name, and the second one's containers then fail to start. The bridge
    # plugin is therefore called through a wrapper that names the bridges after the
    # directory (the default network's cni-podman0 stays shared, as before).
    local block plugin
    block=$((128 + $(printf '%s' "$dir" | cksum | cut -d' ' -f1) % 96))
    for plugin in /usr/lib/cni/*; do ln -sf "$plugin" "$dir/cni/"; done
    rm -f "$dir/cni/bridge"
    cat >"$dir/cni/bridge" <<EOF
#!/bin/sh
sed -E 's/"bridge" *: *"cni-podman([1-9][0-9]*)"/"bridge":"$(bridge_prefix)\1"/g' | /usr/lib/cni/bridge "\$@"
EOF
    chmod 755 "$dir/cni/bridge"
    # crun and the default rlimits are refused in sandboxes like this one; runc with fixed
    # ulimits works.
    cat >"$dir/containers.conf" <<EOF
[containers]
default_ulimits = ["nofile=1000:1000", "nproc=1000:1000"]

[engine]
runtime = "runc"
tmp_dir = "$dir/tmp"
volume_path = "$dir/root/volumes"
lock_type = "file"

[network]
network_config_dir = "$dir/networks"
cni_plugin_dirs = ["$dir/cni"]
default_subnet_pools = [{"base" = "10.$block.0.0/16", "size" = 24}]
EOF
    # The tests' own registries listen on loopback without TLS, each on a port of its own;
    # a location without a port also covers every port of that host.
    cat >"$dir/registries.conf" <<EOF
[[registry]]
location = "127.0.0.1"
insecure = true
EOF
    cat >"$dir/storage.conf" <<EOF
[storage]
driver = "vfs"
graphroot = "$dir/root"
runroot = "$dir/runroot"
EOF
    env_for

    local busybox
    busybox=$(busybox_binary)
    cp "$busybox" "$dir/rootfs/bin/busybox"
    for applet in sh sleep cat ls echo env; do ln -sf busybox "$dir/rootfs/bin/$applet"; done
    cat >"$dir/rootfs/bin/python3" <<'EOF'
#!/bin/sh
# Stand-in for the relay program: keeps the role it was started with and stays up.
echo "$3" >/tmp/role
exec sleep 3600
EOF
    chmod 755 "$dir/rootfs/bin/python3"
    tar -C "$dir/rootfs" -c . | podman import --quiet --change 'CMD ["/bin/sleep","3600"]' - "$TEST_IMAGE" >/dev/null

    # Every /info and /version answer names the packages of runc and conmon, which podman
    # looks up each time with `dpkg -S PATH` and `dpkg-query -f FORMAT -W PACKAGE`: some
    # 1.7 s of CPU for a daemon's probe (/info, then /version), more than the rest of the
    # engine's work in a test. The service therefore runs in a mount namespace of its own
    # (nothing mounted in it is seen outside) where both tools answer those two questions
    # as a copy of dpkg-query answered them the first time they were asked. The cache's
    # names are made of the arguments by the shell alone: a lookup starts one process.
    mkdir -p "$dir/packages"
    cp /usr/bin/dpkg-query "$dir/packages/dpkg-query"
    {
        printf '#!/bin/sh\npackages=%q\n' "$dir/packages"
        cat <<'EOF'
case "${0##*/} $#:$1:$3" in
    "dpkg 2:-S:") key=S; path=$2; set -- --search -- "$path" ;;
    "dpkg-query 4:-f:-W") key=W; path=$2/$4 ;;
    *) echo "${0##*/}: this engine only answers -S PATH and -f FORMAT -W PACKAGE" >&2; exit 2 ;;
esac
IFS=/
for part in $path; do key="${key}_$part"; done
entry="$packages/$key"
if [ ! -f "$entry" ]; then
    "$packages/dpkg-query" "$@" >"$entry.$$" || { status=$?; rm -f "$entry.$$"; exit $status; }
    mv "$entry.$$" "$entry"
fi
exec cat "$entry"
EOF
    } >"$dir/packages/lookup"
    chmod 755 "$dir/packages/lookup"
    # `unshare` and `sh` exec, so the pid is that of `timeout`, which leads the session.
    setsid unshare --mount --propagation private -- sh -c \
        'mount --bind "$1" /usr/bin/dpkg && mount --bind "$1" /usr/bin/dpkg-query && shift && exec "$@"' \
        sh "$dir/packages/lookup" timeout -s TERM "$SERVICE_LIMIT_SECS" \
        podman system service --time=0 "unix://$dir/podman.sock" >"$dir/service.log" 2>&1 </dev/null &
    echo $! >"$dir/service.pid"

    local i
    for i in $(seq 1 100); do
        if [ -S "$dir/podman.sock" ] && podman --url "unix://$dir/podman.sock" version >/dev/null 2>&1; then
            return 0
        fi
        sleep 0.1
    done
    echo "podman_service: the service did not come up; its log:" >&2
    cat "$dir/service.log" >&2 || true
    exit 1
}

# Runs a command in the service's mount namespace, where the network namespaces of its
# containers are mounted: entered through the service, or through a container monitor of
# this engine's when the service has died. With neither left the namespace is gone, and
# the containers' networks were taken down as their monitors ended.
in_service() {
    local pid
    for pid in $(cat "$dir/service.pid" 2>/dev/null) $(pgrep -f -- "conmon .*$dir/" 2>/dev/null); do
        # A pid the service had may belong to another process of this namespace now.
        [ /proc/$pid/ns/mnt -ef /proc/$$/ns/mnt ] && continue
        if nsenter --target "$pid" --mount -- true 2>/dev/null; then
            nsenter --target "$pid" --mount -- "$@"
            return
        fi
    done
    "$@"
}

stop() {
    [ -d "$dir" ] || return 0
    if [ -f "$dir/containers.conf" ]; then
        env_for
        in_service podman rm --all --force --time 0 >/dev/null 2>&1 || true
        in_service podman network prune --force >/dev/null 2>&1 || true
        # Networks podman will not prune (none should be left, but never leak a bridge).
        local net
        for net in $(in_service podman network ls --format '{{.Name}}' 2>/dev/null); do
            [ "$net" = podman ] || in_service podman network rm --force "$net" >/dev/null 2>&1 || true
        done
        in_service podman volume prune --force >/dev/null 2>&1 || true
    fi
    if [ -f "$dir/service.pid" ]; then
        local pid
        pid=$(cat "$dir/service.pid")
        # The service runs in its own session led by `timeout`: end that group only. Ended,
        # `timeout` may stay a zombie that nobody reaps: gone as far as this is concerned.
        kill -TERM -- "-$pid" 2>/dev/null || true
        for _ in $(seq 1 250); do
            kill -0 "$pid" 2>/dev/null || break
            [ "$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -c1)" != Z ] || break
            sleep 0.02
        done
        kill -KILL -- "-$pid" 2>/dev/null || true
    fi
    # The bridges named after this directory (podman knows them by other names).
    local link
    for link in $(ip -o link show type bridge 2>/dev/null | awk -F': ' '{ print $2 }' | grep "^$(bridge_prefix)"); do
        ip link delete "$link" 2>/dev/null || true
    done
    # A container monitor can outlive the service when a container was still starting or
    # exiting as it stopped; its arguments name paths under DIR.
    pkill -KILL -f -- "conmon .*$dir/" 2>/dev/null || true
    # Anything still mounted under DIR (shm of a container that escaped removal).
    local mnt
    for mnt in $(awk -v d="$dir" 'index($2, d) == 1 { print $2 }' /proc/self/mounts | sort -r); do
        umount -l "$mnt" 2>/dev/null || true
    done
    rm -rf "$dir"
}

case "$cmd" in
    start) start ;;
    stop) stop ;;
    restart) stop; start ;;
    *) usage ;;
esac
