#!/usr/bin/env bash
# Every release artifact from one command, with SHA256SUMS and an SPDX document for each beside
# them, in build/packages/:
#
#   bash packaging/release.sh [--jobs N] [ARTIFACT...]
#
# ARTIFACT is deb, linux, linux-arm64, windows or web (the package presets); all five when none
# is named. Each comes from its preset's own build tree, which builds only what the package
# holds. Every time stamp inside an artifact is SOURCE_DATE_EPOCH: the last commit's time unless
# the environment sets it. Two runs on one commit give the same bytes, wherever the tree lies
# and whoever runs it (.ci/run reproducible checks that).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs="$(nproc)"
artifacts=()
while [ $# -gt 0 ]; do
  case "$1" in
    --jobs) jobs="$2"; shift 2 ;;
    --jobs=*) jobs="${1#--jobs=}"; shift ;;
    deb | linux | linux-arm64 | windows | web) artifacts+=("$1"); shift ;;
    *) echo "release.sh: unknown argument '$1' (artifacts: deb linux linux-arm64 windows web)" >&2; exit 2 ;;
  esac
done
[ "${#artifacts[@]}" -gt 0 ] || artifacts=(deb linux linux-arm64 windows web)

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH="$(git log -1 --format=%ct 2>/dev/null)" || {
    echo "release.sh: no git history to date the artifacts by: set SOURCE_DATE_EPOCH" >&2
    exit 2
  }
fi
export SOURCE_DATE_EPOCH
# Debian's emscripten finds its JavaScript parser (node-acorn) there.
export NODE_PATH="${NODE_PATH:-/usr/share/nodejs}"

# The modes of the files and folders that the packages hold do not depend on who builds them:
# as dpkg-buildpackage does, the umask is 022.
umask 022

out=build/packages
mkdir -p "$out"

# CPack lists an archive's members in the order the file system returns them, which differs
# between file systems (ext4 hashes names, tmpfs keeps the order of creation). The tarballs are
# packed again: sorted by name, owned by root, modes 644 or 755, every member dated
# SOURCE_DATE_EPOCH, and no name or time in the gzip header. strip-nondeterminism does the same
# to the zips, and dates their members in UTC.
repack_tarball() {
  local tarball="$1" unpacked
  unpacked="$(mktemp -d)"
  tar -xzf "$tarball" -C "$unpacked"
  (cd "$unpacked" && tar --sort=name --format=gnu --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 \
    --numeric-owner --mode=u+rwX,go=rX -cf - -- *) | gzip -9n >"$tarball"
  rm -rf "$unpacked"
}

# CPack sorts the deb's members and dates them by SOURCE_DATE_EPOCH, but its Installed-Size adds
# up the sizes that the file system gives its folders (4 KiB each on ext4, less on tmpfs). The
# deb is built again by dpkg-deb (which dates and sorts as CPack does) with Installed-Size
# counted as dpkg-gencontrol counts it: each file in KiB rounded up, 1 for anything else.
# The same rebuild adds Built-Using: the source packages of the libraries linked in statically.
repack_deb() {
  local deb="$1" facts="$2" tree size
  tree="$(mktemp -d)"
  dpkg-deb --raw-extract "$deb" "$tree/package"
  size="$(cd "$tree/package" && find . -mindepth 1 -path ./DEBIAN -prune -o -printf '%y %s\n' |
    awk '{ n += $1 == "f" ? int(($2 + 1023) / 1024) : 1 } END { print n }')"
  sed -i "s/^Installed-Size: .*/Installed-Size: $size/" "$tree/package/DEBIAN/control"
  if [ -f "$facts" ]; then
    sed -i "/^Installed-Size:/i Built-Using: $(python3 packaging/notices.py built-using --facts "$facts")" \
      "$tree/package/DEBIAN/control"
  fi
  dpkg-deb --root-owner-group -Zgzip -z9 --build "$tree/package" "$deb" >/dev/null
  rm -rf "$tree"
}

made=()
for artifact in "${artifacts[@]}"; do
  # The configure preset, and the targets that the package installs.
  case "$artifact" in
    deb) preset=release targets="vorn vorn-batch vorn_packaged_docs vorn_notices" pattern='vorn_*.deb' ;;
    linux) preset=linux targets="vorn vorn-batch vorn_notices" pattern='vorn-*-linux-x64.tar.gz' ;;
    linux-arm64) preset=linux-arm64 targets="vorn vorn-batch vorn_notices" pattern='vorn-*-linux-arm64.tar.gz' ;;
    windows) preset=windows targets="vorn vorn_notices" pattern='vorn-*-windows-x64.zip' ;;
    web) preset=web targets="vorn_site vorn_notices" pattern='vorn-*-web.zip' ;;
  esac
  printf '\n=== release: %s ===\n' "$artifact"
  # The package needs only its own targets, not the tests that `all` (which cpack builds before
  # it installs) would add; the tree is left configured as its preset makes it.
  cmake --preset "$preset" -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
  # shellcheck disable=SC2086
  cmake --build --preset "$preset" -j "$jobs" --target $targets
  find "$out" -maxdepth 1 -name "$pattern" -delete
  cpack --preset "$artifact"
  cmake --preset "$preset" -UCMAKE_SKIP_INSTALL_ALL_DEPENDENCY >/dev/null
  for file in "$out"/$pattern; do
    case "$file" in
      *.deb) repack_deb "$file" "build/$preset/packaged/components.json" ;;
      *.tar.gz) repack_tarball "$file" ;;
      *.zip) strip-nondeterminism --type zip --timestamp "$SOURCE_DATE_EPOCH" "$file" ;;
    esac
    made+=("${file##*/}")
    # Its bill of materials beside it: the artifact's checksum and the libraries inside.
    if [ -f "build/$preset/packaged/components.json" ]; then
      python3 packaging/notices.py spdx --facts "build/$preset/packaged/components.json" \
        --artifact "$file" --out "$file.spdx.json" \
        --version "$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "build/$preset/CMakeCache.txt")"
    fi
  done
done

# The checksums of what this run made, in the format that sha256sum --check reads.
(cd "$out" && printf '%s\n' "${made[@]}" | LC_ALL=C sort | xargs -d '\n' sha256sum -- >SHA256SUMS)
cat "$out/SHA256SUMS"
