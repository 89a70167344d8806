#!/usr/bin/env bash
# Installs, when they are missing, the packages whose files make /usr/share a comparable real library
# on every machine: wallpapers of several megapixels, icons and SVGs, sounds. They are data for the
# memory benchmarks (library_memory.mjs, bench_real_tree), not dependencies of the program.
set -euo pipefail
PACKAGES=(plasma-workspace-wallpapers gnome-backgrounds lomiri-wallpapers desktop-base sound-theme-freedesktop)
missing=()
for package in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing ${missing[*]}" >&2
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq "${missing[@]}" >&2
