#!/usr/bin/env bash
# A picture of the client started from a Debian package, as a desktop shows it: a window manager
# (openbox) and a task list (tint2) on a virtual display of its own, the client with a fresh home.
#
# tests/package/screenshot.sh PACKAGE.deb OUT.png
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${VANTREL_SHOT_SESSION:-}" ]; then
    export VANTREL_SHOT_SESSION=1
    exec dbus-run-session --config-file="$here/../dbus-session.conf" -- \
        xvfb-run -a -s "-screen 0 1024x720x24" bash "$0" "$@"
fi
deb=$(realpath "$1")
out=$(realpath -m "$2")

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill -KILL "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT

dpkg -x "$deb" "$work/root"
mkdir -p "$work/home"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_RUNTIME_DIR="$work"
# The client's exit stops the core with "sudo killall vantrel": only the stand-ins may run it.
export PATH="$here/../fixtures/shims:$PATH" SHIM_LOG="$work/shim.log" SHIM_STATE="$work" SHIM_SUDO_NOPASSWD=1
unset VANTREL_ASSETS
export QT_QPA_PLATFORM=xcb

openbox >/dev/null 2>&1 &
pids+=($!)
tint2 >/dev/null 2>&1 &
pids+=($!)
"$work/root/usr/bin/vantrel-desktop" >"$work/client.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
    grep -qx "waitUntilReadyToShow" "$work/client.out" && break
    sleep 0.2
done
grep -qx "waitUntilReadyToShow" "$work/client.out" || {
    cat "$work/client.out"
    echo "the client showed no window" >&2
    exit 1
}
# The window manager's frame and the task list's entry follow the window.
sleep 2
import -window root "$out"
echo "$out"
