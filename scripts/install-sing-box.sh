#!/usr/bin/env bash
# Builds the sing-box core that MIVRA ships from its source on the Go module proxy (every module
# checked against the Go checksum database) into a cache outside the work tree, one build per
# version and build tags, so later runs reuse it. Prints the path of the executable.
#
#   scripts/install-sing-box.sh               build when the cache lacks it, print its path
#   scripts/install-sing-box.sh --print-path  print where it is (or will be) without building
#   scripts/install-sing-box.sh --print-version  print the version it builds
set -euo pipefail
source "$(dirname "$0")/debian-packages.sh"

# The proxy serves sing-box 1.14 up to 1.14.1; the configurations follow the 1.14 format.
readonly SING_BOX_VERSION=1.14.1
# gVisor: the TUN inbound's "gvisor" stack. QUIC: hysteria, hysteria2, tuic and the QUIC
# transport. uTLS: TLS fingerprints and Reality. Nothing else the configurations use needs a tag.
readonly SING_BOX_TAGS=with_gvisor,with_quic,with_utls
# sing-box 1.14 needs Go 1.26; a go from 1.21 on fetches this toolchain from the module proxy.
readonly GO_TOOLCHAIN=go1.26.8
readonly DEBIAN_GO=golang-1.23-go  # bookworm-backports: Debian 12's own Go (1.19) is too old

cache_dir="${XDG_CACHE_HOME:-$HOME/.cache}/mivra/sing-box/${SING_BOX_VERSION}-${SING_BOX_TAGS//,/-}"
core="$cache_dir/sing-box"

if [[ ${1:-} == --print-version ]]; then
  echo "$SING_BOX_VERSION"
  exit 0
fi
if [[ ${1:-} == --print-path ]]; then
  echo "$core"
  exit 0
fi
if [[ -x $core ]]; then
  echo "$core"
  exit 0
fi

# "go1.26.8" -> 26; 0 for a go too old to name its version this way.
go_minor() {
  local minor
  minor=$("$1" env GOVERSION 2>/dev/null | sed -nE 's/^go1\.([0-9]+).*/\1/p')
  echo "${minor:-0}"
}

find_go() {
  local candidate
  for candidate in "$(command -v go || true)" /usr/local/go/bin/go /usr/lib/go-1.2[1-9]/bin/go; do
    [[ -n $candidate && -x $candidate ]] || continue
    (($(go_minor "$candidate") >= 21)) && { echo "$candidate"; return 0; }
  done
  return 1
}

install_debian_go() {
  local sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  local list=/etc/apt/sources.list.d/bookworm-backports.list
  if ! grep -rqs "bookworm-backports" /etc/apt/sources.list /etc/apt/sources.list.d/; then
    echo "deb http://deb.debian.org/debian bookworm-backports main" |
      "${sudo_cmd[@]}" tee "$list" >/dev/null
    "${sudo_cmd[@]}" apt-get update -qq
  fi
  ensure_debian_packages "$DEBIAN_GO"
}

go_bin=$(find_go) || { install_debian_go >&2; go_bin=$(find_go); }
toolchain=local
(($(go_minor "$go_bin") >= 26)) || toolchain=$GO_TOOLCHAIN

echo "Building sing-box $SING_BOX_VERSION ($SING_BOX_TAGS) into $cache_dir" >&2
mkdir -p "$cache_dir"
# A static executable: the tunnel helper runs it from a root-owned directory with a bare
# environment, and the tests run it inside a chroot.
GOBIN="$cache_dir" GOTOOLCHAIN="$toolchain" GOFLAGS= CGO_ENABLED=0 \
  GOSUMDB=sum.golang.org GONOSUMDB= GONOSUMCHECK= GOPRIVATE= GOINSECURE= \
  "$go_bin" install -p 4 -trimpath -tags "$SING_BOX_TAGS" \
  -ldflags "-X github.com/sagernet/sing-box/constant.Version=$SING_BOX_VERSION -s -w -buildid=" \
  "github.com/sagernet/sing-box/cmd/sing-box@v$SING_BOX_VERSION" >&2
"$core" version >&2
echo "$core"
