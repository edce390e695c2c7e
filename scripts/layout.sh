#!/usr/bin/env bash
# layout.sh DIR - install the built programs and the sample configuration
# below the installation directory DIR.  Existing configuration files are
# kept, so an administrator's changes survive a rebuild.
set -euo pipefail
cd "$(dirname "$0")/.."
root=${1:?usage: layout.sh DIR}
mkdir -p "$root"
root=$(cd "$root" && pwd)
cmake --install "${BUILD_DIR:-build}" --prefix "$root" >/dev/null
(cd sample && find . -type d) | while read -r d; do mkdir -p "$root/$d"; done
(cd sample && find . -type f) | while read -r f; do
  [ -e "$root/$f" ] || cp -p "sample/$f" "$root/$f"
done
chmod 0755 "$root"
echo "layout.sh: installation laid out in $root"
