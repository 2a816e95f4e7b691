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
npm ci --prefix ui --no-audit --no-fund --loglevel=error
# The official MCP client for the agent service's end-to-end tests.
npm ci --prefix testing/mcp-client --no-audit --no-fund --loglevel=error
