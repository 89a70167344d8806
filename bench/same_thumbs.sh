#!/usr/bin/env bash
# same_thumbs.sh REFERENCE_BUILD NEW_BUILD [DIR]: every thumbnail of the tree DIR (default /usr/share),
# made by a first scan with each build's bench_make_index (the built-in decoders, the RAW previews and
# the SVG copies; the media tools are out of its reach, so video frames and covers, which ffmpeg makes
# alike for both, are not among them), compared byte for byte. Lists every thumbnail that differs or
# that only one build made, and fails when there is any.
set -euo pipefail
reference=$1 new=$2 tree=${3:-/usr/share}
here=$(cd "$(dirname "$0")" && pwd)
[ "$tree" = /usr/share ] && bash "$here/real_tree_packages.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-same-thumbs-XXXXXX")
trap 'rm -rf "$work"' EXIT
id=$("$reference/bench/bench_make_index" "$work/reference" "$tree" 2>/dev/null)
"$new/bench/bench_make_index" "$work/new" "$tree" > /dev/null 2>&1
(cd "$work/reference/thumbs/$id" && find . -type f | sort) > "$work/reference.list"
(cd "$work/new/thumbs/$id" && find . -type f | sort) > "$work/new.list"
differ=0
while read -r name; do
  echo "only the reference made $name"
  differ=$((differ + 1))
done < <(comm -23 "$work/reference.list" "$work/new.list")
while read -r name; do
  echo "only the new build made $name"
  differ=$((differ + 1))
done < <(comm -13 "$work/reference.list" "$work/new.list")
while read -r name; do
  if ! cmp -s "$work/reference/thumbs/$id/$name" "$work/new/thumbs/$id/$name"; then
    echo "differs: $name"
    differ=$((differ + 1))
  fi
done < <(comm -12 "$work/reference.list" "$work/new.list")
echo "$(wc -l < "$work/reference.list") thumbnails from the reference, $(wc -l < "$work/new.list") from the new build, $differ differ"
[ "$differ" -eq 0 ]
