#!/bin/sh
# Runs a test with Qt's accessibility live: on X, with the accessibility bus (at-spi-bus-launcher)
# started on the test's private session bus and ended afterwards. Skips (status 77) without a
# display, a session bus or the launcher.
launcher=/usr/libexec/at-spi-bus-launcher
if [ -z "$DISPLAY" ] || [ -z "$DBUS_SESSION_BUS_ADDRESS" ] || [ ! -x "$launcher" ]; then
    echo "needs a display, a session bus and $launcher (scripts/test provides them)"
    exit 77
fi
setsid "$launcher" >/dev/null 2>&1 &
launcher_pid=$!
trap 'kill -- -"$launcher_pid" 2>/dev/null' EXIT
for _ in $(seq 50); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.a11y.Bus 2>/dev/null | grep -q "boolean true" && break
    sleep 0.1
done
"$@"
