#!/usr/bin/env bash
# Packs a .deb (or .ddeb) CPack made again, as Debian's own tools would:
# its md5sums naming the installed paths (CPack's debug packages name its
# staging tree), every file's time SOURCE_DATE_EPOCH, the files in a fixed
# order, owned by root. Two builds of one commit then give the same bytes.
#   normalize-deb.sh PACKAGE   (SOURCE_DATE_EPOCH in the environment)
set -euo pipefail
package="$1"
: "${SOURCE_DATE_EPOCH:?SOURCE_DATE_EPOCH must be set}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
dpkg-deb -R "$package" "$work/root"
(
    cd "$work/root"
    find . -type f ! -path './DEBIAN/*' -printf '%P\0' | LC_ALL=C sort -z | xargs -0 -r md5sum >DEBIAN/md5sums
    [ -s DEBIAN/md5sums ] || rm -f DEBIAN/md5sums
)
find "$work/root" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +
dpkg-deb --root-owner-group -Zxz --build "$work/root" "$work/out.deb" >/dev/null
mv "$work/out.deb" "$package"
