#!/usr/bin/env bash
# Installs what the page needs to build and test: node and npm, Debian's
# chromium for the browser tests, CJK and emoji fonts so the page's texts render, then the locked
# npm packages (the page's, and the MCP client of the agent service's tests).
# Non-interactive; quick when all is present.
set -euo pipefail
source "$(dirname "$0")/debian-packages.sh"
cd "$(dirname "$0")/.."

packages=(chromium fonts-noto-cjk fonts-noto-color-emoji)
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

ensure_debian_packages "${packages[@]}"

# The tests drive the system's chromium; no tool may fetch a browser of its own.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1

# `npm ci` deletes node_modules and installs everything again (and waits long for a registry it
# cannot reach): it runs only when package.json or the lockfile changed since the last install.
install_locked_packages() {
  local dir=$1
  local stamp=$dir/node_modules/.mivra-installed-from
  local wanted
  wanted=$(cat "$dir/package.json" "$dir/package-lock.json" | sha256sum | cut -d' ' -f1)
  if [[ -f $stamp && $(<"$stamp") == "$wanted" ]]; then
    return
  fi
  npm ci --prefix "$dir" --no-audit --no-fund --loglevel=error
  echo "$wanted" >"$stamp"
}

install_locked_packages ui
# The official MCP client for the agent service's end-to-end tests.
install_locked_packages testing/mcp-client
