#!/bin/bash
# Writes README.md's settings reference anew from kestrel's settings table
# (kestrel --settings-reference), between its two marker lines. The unit
# test SettingsTableTest fails while the two differ.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
kestrel="${1:-$root/build/kestrel}"
begin='<!-- settings reference: kestrel --settings-reference prints it; scripts/settings-reference.sh writes it here -->'
end='<!-- end of the settings reference -->'
grep -qxF "$begin" "$root/README.md" && grep -qxF "$end" "$root/README.md" ||
    { echo "README.md lacks the settings reference's marker lines" >&2; exit 1; }
table="$(mktemp)"
trap 'rm -f "$table" "$table.new"' EXIT
"$kestrel" --settings-reference >"$table"
awk -v begin="$begin" -v end="$end" -v table="$table" '
    $0 == begin { print; while ((getline line < table) > 0) print line; skipping = 1; next }
    $0 == end { skipping = 0 }
    !skipping { print }' "$root/README.md" >"$table.new"
cat "$table.new" >"$root/README.md"
