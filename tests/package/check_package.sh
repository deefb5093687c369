#!/usr/bin/env bash
# Packs this build tree as the Debian package and checks it as a user meets it: its files, its
# dependencies, its desktop files, lintian, and the client started from the unpacked package with
# a fresh home.
#
# check_package.sh BUILD_DIR VERSION SHIMS_DIR DBUS_CONFIG
set -euo pipefail
build_dir=$1
version=$2
shims=$3
dbus_config=$4

work=$(mktemp -d)
client_pid=
bus_pid=
cleanup() {
    [ -n "$client_pid" ] && kill -KILL "$client_pid" 2>/dev/null
    [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
step() { echo "== $* (at ${SECONDS}s)"; }

step "pack"
cpack --config "$build_dir/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 || {
    cat "$work/cpack.log"
    fail "cpack"
}
deb="$work/out/vantrel-desktop_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "no $deb; cpack made: $(ls "$work/out")"

step "file list"
# Mode, owner and path of every file (directories left out), against the installed layout.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort -k3 >"$work/files"
sort -k3 >"$work/expected" <<'EOF'
-rwxr-xr-x root/root ./usr/bin/vantrel-desktop
-rw-r--r-- root/root ./usr/lib/vantrel-desktop/bin/apple/geo.mmdb
-rw-r--r-- root/root ./usr/lib/vantrel-desktop/bin/apple/site.dat
-rwxr-xr-x root/root ./usr/lib/vantrel-desktop/bin/apple/vantrel
-rw-r--r-- root/root ./usr/lib/vantrel-desktop/vantrel-net.so
-rw-r--r-- root/root ./usr/share/applications/vantrel-desktop.desktop
-rw-r--r-- root/root ./usr/share/doc/vantrel-desktop/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/vantrel-desktop/copyright
-rw-r--r-- root/root ./usr/share/icons/hicolor/128x128/apps/vantrel-desktop.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/16x16/apps/vantrel-desktop.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/256x256/apps/vantrel-desktop.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/32x32/apps/vantrel-desktop.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/48x48/apps/vantrel-desktop.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/64x64/apps/vantrel-desktop.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/scalable/apps/vantrel-desktop.svg
-rw-r--r-- root/root ./usr/share/man/man1/vantrel-desktop.1.gz
-rw-r--r-- root/root ./usr/share/metainfo/io.github.vantrel.Desktop.metainfo.xml
-rw-r--r-- root/root ./usr/share/vantrel-desktop/data/geo.mmdb
-rw-r--r-- root/root ./usr/share/vantrel-desktop/data/site.dat
-rw-r--r-- root/root ./usr/share/vantrel-desktop/data/tun_auto.json
-rw-r--r-- root/root ./usr/share/vantrel-desktop/data/vantrel.db
-rw-r--r-- root/root ./usr/share/vantrel-desktop/images/app_icon.png
-rw-r--r-- root/root ./usr/share/vantrel-desktop/images/tray_icon.png
-rw-r--r-- root/root ./usr/share/vantrel-desktop/images/tray_icon_original.png
EOF
diff -u "$work/expected" "$work/files" || fail "the package's files differ from the layout (- expected, + packed)"

step "the core sudo runs"
# The installed client runs the core the package put beside it (../lib/vantrel-desktop from usr/bin)
# with sudo, and refuses it unless it and every directory above it are root's and writable by nobody
# else: so must the package make them, as dpkg installs them.
core=./usr/lib/vantrel-desktop/bin/apple/vantrel
dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }' >"$work/entries"
path=$core
while [ "$path" != . ]; do
    entry=$(awk -v p="$path" '$3 == p || $3 == p "/" { print $1, $2 }' "$work/entries")
    [ -n "$entry" ] || fail "$path is not in the package"
    read -r mode owner <<<"$entry"
    [ "$owner" = root/root ] || fail "$path belongs to $owner, not root"
    if [ "${mode:5:1}" != - ] || [ "${mode:8:1}" != - ]; then
        fail "$path is writable by its group or others ($mode)"
    fi
    path=$(dirname "$path")
done

step "control fields"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# The commands the client runs, the CJK font, and what dpkg-shlibdeps found (Qt among it).
for needed in sudo procps psmisc iproute2 fonts-wqy-microhei libnftables1 libqt6widgets6 libqt6network6 libc6; do
    grep -Eq "(^|, )$needed( |,|$)" <<<"$depends" || fail "Depends lacks $needed"
done
[ "$(dpkg-deb -f "$deb" Section)" = net ] || fail "Section is not net"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version is not $version"

step "apt resolves it"
# No lock: a simulation changes nothing, and an apt run alongside must not fail it.
apt-get install --simulate -o Debug::NoLocking=1 "$deb" >"$work/apt.log" 2>&1 || {
    cat "$work/apt.log"
    fail "apt-get install --simulate"
}
grep -q "^Inst vantrel-desktop " "$work/apt.log" || {
    cat "$work/apt.log"
    fail "apt would not install the package"
}

root="$work/root"
dpkg -x "$deb" "$root"
desktop="$root/usr/share/applications/vantrel-desktop.desktop"
metainfo="$root/usr/share/metainfo/io.github.vantrel.Desktop.metainfo.xml"

step "desktop entry and metainfo"
# No error and no warning: desktop-file-validate prints nothing then.
out=$(desktop-file-validate "$desktop" 2>&1) || true
[ -z "$out" ] || fail "desktop-file-validate: $out"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate"
entry() { sed -n "s/^$1=//p" "$desktop"; }
[ -x "$root/usr/bin/$(entry Exec)" ] || fail "Exec=$(entry Exec) is not in usr/bin"
[ -f "$root/usr/share/icons/hicolor/scalable/apps/$(entry Icon).svg" ] || fail "Icon=$(entry Icon) is not installed"
grep -q "<launchable type=\"desktop-id\">vantrel-desktop.desktop</launchable>" "$metainfo" ||
    fail "the metainfo does not launch the desktop entry"
grep -q "<release version=\"$version\"" "$metainfo" || fail "the metainfo has no release $version"

step "lintian"
lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1 && lintian_status=0 || lintian_status=$?
grep -v "running with root privileges" "$work/lintian.log" || true
[ "$lintian_status" -eq 0 ] || fail "lintian reports errors"

step "the unpacked client"
client="$root/usr/bin/vantrel-desktop"
[ "$("$client" --version)" = "vantrel-desktop $version" ] || fail "--version: $("$client" --version)"
grep -q -- "--version" <<<"$("$client" --help)" || fail "--help does not list --version"

home="$work/home"
mkdir -p "$home"
# Start at login turned on in an earlier run: the start writes the autostart entry afresh.
mkdir -p "$home/.config/vantrel"
printf '[General]\nstart_at_login=true\n' >"$home/.config/vantrel/vantrel-desktop.conf"
# A session bus of the client's own: a tray watcher or a notification service that another test
# runs on the shared bus must not see this client.
{
    read -r bus_address
    read -r bus_pid
} < <(dbus-daemon --config-file="$dbus_config" --fork --print-address=1 --print-pid=1)
log="$work/client.out"
(
    unset VANTREL_ASSETS
    export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$work"
    export DBUS_SESSION_BUS_ADDRESS="$bus_address"
    # The client's exit stops the core with "sudo killall vantrel": only the stand-ins may run it.
    export PATH="$shims:$PATH" SHIM_LOG="$work/shim.log" SHIM_STATE="$work" SHIM_SUDO_NOPASSWD=1
    # On the test display when there is one, so that the window's X properties can be read.
    [ -n "${DISPLAY:-}" ] && export QT_QPA_PLATFORM=xcb
    exec "$client" >"$log" 2>"$work/client.err"
) &
client_pid=$!
# The window's first frame, then the installer's last line: the exit code of making the core executable.
for _ in $(seq 150); do
    grep -qx "0" "$log" 2>/dev/null && break
    grep -q "cannot load resource" "$log" 2>/dev/null && break
    kill -0 "$client_pid" 2>/dev/null || break
    sleep 0.2
done
show_output() {
    echo "--- stdout"
    cat "$log"
    echo "--- stderr"
    cat "$work/client.err"
}
grep -qx "waitUntilReadyToShow" "$log" || {
    show_output
    fail "no window"
}
grep -qx "0" "$log" || {
    show_output
    fail "the installer did not finish"
}
! grep -q "cannot load resource" "$log" || {
    show_output
    fail "a resource was not found"
}
cmp "$root/usr/lib/vantrel-desktop/bin/apple/vantrel" "$home/.vantrelConfig/vantrel" || fail "the core was not installed"
[ -x "$home/.vantrelConfig/vantrel" ] || fail "the installed core is not executable"
for file in geo.mmdb site.dat vantrel.db; do
    cmp "$root/usr/share/vantrel-desktop/data/$file" "$home/.vantrelConfig/$file" || fail "$file was not installed"
done

step "the network module"
# Where the unpacked client looks for it (../lib/vantrel-desktop from its bin/): it loads with the
# libraries the package depends on, and offers its entry point.
module="$root/usr/bin/../lib/vantrel-desktop/vantrel-net.so"
python3 -c 'import ctypes, sys; ctypes.CDLL(sys.argv[1], mode=ctypes.RTLD_LOCAL).vantrel_net_backend' "$module" ||
    fail "the network module does not load from $module"

step "the autostart entry"
# It names the package's executable, wherever this copy was unpacked, and starts it hidden.
autostart="$home/.config/autostart/vantrel-desktop.desktop"
[ -f "$autostart" ] || fail "no autostart entry at $autostart"
cat "$autostart"
grep -qx "Exec=/usr/bin/vantrel-desktop --hidden" "$autostart" || fail "the autostart entry does not start /usr/bin/vantrel-desktop --hidden"
out=$(desktop-file-validate "$autostart" 2>&1) || true
[ -z "$out" ] || fail "desktop-file-validate on the autostart entry: $out"

if [ -n "${DISPLAY:-}" ]; then
    step "the window on the display"
    # The client's own window among any others on the shared display: by its process id.
    window=
    for _ in $(seq 50); do
        for id in $(xwininfo -root -tree | awk '/"Vantrel Desktop"/ { print $1 }'); do
            if [ "$(xprop -id "$id" _NET_WM_PID)" = "_NET_WM_PID(CARDINAL) = $client_pid" ]; then
                window=$id
            fi
        done
        [ -n "$window" ] && grep -q "IsViewable" <<<"$(xwininfo -id "$window")" && break
        sleep 0.2
    done
    [ -n "$window" ] || fail "no window of the client on the display"
    grep -q "IsViewable" <<<"$(xwininfo -id "$window")" || fail "the window is not shown"
    wm_class=$(xprop -id "$window" WM_CLASS)
    echo "$wm_class"
    grep -q ", \"$(entry StartupWMClass)\"$" <<<"$wm_class" || fail "WM_CLASS does not match StartupWMClass"
    # The icon Qt gives the window manager, drawn from the installed image.
    icon=$(xprop -id "$window" _NET_WM_ICON | sed -n 1p)
    echo "$icon"
    grep -q "Icon (128 x 128)" <<<"$icon" || fail "the window has no icon"
else
    echo "(no display: the window's properties are not checked)"
fi

kill -TERM "$client_pid"
for _ in $(seq 50); do
    kill -0 "$client_pid" 2>/dev/null || break
    sleep 0.2
done
! kill -0 "$client_pid" 2>/dev/null || fail "the client did not end on SIGTERM"
wait "$client_pid" && status=0 || status=$?
client_pid=
[ "$status" -eq 0 ] || fail "the client ended with $status on SIGTERM"
echo "package checks passed in ${SECONDS}s"
