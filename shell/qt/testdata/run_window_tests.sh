#!/usr/bin/env bash
# The real window under a virtual X server, with a window manager (for Alt+F4) and a tray host
# (for the tray icon), driven through the web engine's debugging protocol.
#   run_window_tests.sh <mivra_test_shell> <mivra> <fake-sing-box> <testdata dir> <screenshot dir>
set -euo pipefail
test_shell=$1 release=$2 fake_core=$3 here=$4
export MIVRA_SCREENSHOT_DIR=$5

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_DATA_HOME=$work/home/.local/share \
       XDG_CACHE_HOME=$work/home/.cache XDG_RUNTIME_DIR=$work/runtime GSETTINGS_BACKEND=keyfile \
       QT_LOGGING_RULES="qt.webenginecontext=false"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# The web engine refuses to start as root with its sandbox on; only this test turns it off.
if [[ $(id -u) -eq 0 ]]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi

exec xvfb-run -a -s "-screen 0 1280x1024x24" bash -c '
  openbox >/dev/null 2>&1 &
  trayer --edge top --align right --widthtype pixel --width 48 --height 24 >/dev/null 2>&1 &
  sleep 0.5
  node --experimental-websocket --no-warnings "$0" "$@"
' "$here/window_test.mjs" "$test_shell" "$release" "$fake_core" "$work"
