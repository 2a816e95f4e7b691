#!/usr/bin/env bash
# Formats the C++ tree (lib/ mcp/ shell/ tun-helper/ testing/ bench/) with clang-format and the
# page (ui/) with prettier, by .clang-format and ui/.prettierrc.json.
#   scripts/format.sh           rewrites the files that differ
#   scripts/format.sh --check   changes nothing, names the files that differ, exits 1 if any does
# clang-format is taken from $CLANG_FORMAT, else clang-format-14 or clang-format on the PATH
# (Debian: clang-format-14); prettier from ui/node_modules (npm --prefix ui ci).
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
check=false
case "${1:-}" in
  --check) check=true ;;
  "") ;;
  *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac

clang_format="${CLANG_FORMAT:-$(command -v clang-format-14 || command -v clang-format || true)}"
if [[ -z "$clang_format" ]]; then
  echo "format.sh: clang-format not found (install clang-format-14 or set CLANG_FORMAT)" >&2
  exit 2
fi
prettier="$root/ui/node_modules/.bin/prettier"
if [[ ! -x "$prettier" ]]; then
  echo "format.sh: prettier not found (run: npm --prefix ui ci)" >&2
  exit 2
fi

cd "$root"
mapfile -t cxx < <(git ls-files -- lib mcp shell tun-helper testing bench | grep -E '\.(cpp|h)$')
differs=false
if $check; then
  for file in "${cxx[@]}"; do
    if ! "$clang_format" --style=file "$file" | cmp -s - "$file"; then
      echo "$file"
      differs=true
    fi
  done
  # prettier names each file that differs itself.
  (cd ui && "$prettier" --list-different .) || differs=true
else
  "$clang_format" --style=file -i "${cxx[@]}"
  (cd ui && "$prettier" --write --log-level warn .)
fi
! $differs
