#!/usr/bin/env bash
# Runs a node script against the real window: a virtual X server with a window manager (for
# Alt+F4) and a tray host (for the tray icon), a fresh home and gsettings on its keyfile backend.
# The script gets its arguments followed by a scratch folder, the tray host's process id in
# MIVRA_TRAY_HOST_PID and, when its network holds it, the test node's address in
# MIVRA_TEST_NODE_ADDRESS.
#   under_virtual_display.sh <script.mjs> <argument>...
set -euo pipefail

# A network of its own: the page's fixed development port is never another run's, and the test
# node's public-looking address (what the test program's lookup answers for node names) sits on
# its loopback, so a real core's node traffic ends inside it. Without the privilege for one, the
# script runs in the current network and the cases that need the address say so.
readonly TEST_NODE_ADDRESS=11.222.0.1
if [[ -z ${MIVRA_OWN_NETWORK:-} ]]; then
  export MIVRA_OWN_NETWORK=1
  own_network=(unshare --net)
  if [[ $(id -u) -ne 0 ]]; then own_network+=(--map-root-user); fi
  if "${own_network[@]}" true 2>/dev/null; then exec "${own_network[@]}" "$0" "$@"; fi
elif ip link set lo up 2>/dev/null && ip addr add "$TEST_NODE_ADDRESS/32" dev lo 2>/dev/null; then
  export MIVRA_TEST_NODE_ADDRESS=$TEST_NODE_ADDRESS
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share \
       XDG_CACHE_HOME=$work/home/.cache XDG_RUNTIME_DIR=$work/runtime GSETTINGS_BACKEND=keyfile \
       QT_LOGGING_RULES="qt.webenginecontext=false"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# The web engine refuses to start as root with its sandbox on; only the tests turn it off.
if [[ $(id -u) -eq 0 ]]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi

script=$1
shift
exec xvfb-run -a -s "-screen 0 1280x1024x24" bash -c '
  openbox >/dev/null 2>&1 &
  trayer --edge top --align right --widthtype pixel --width 48 --height 24 >/dev/null 2>&1 &
  export MIVRA_TRAY_HOST_PID=$!
  sleep 0.5
  node --experimental-websocket --no-warnings "$@"
' bash "$script" "$@" "$work"
