#!/usr/bin/env bash
# Every JSON block of docs/flows.md that follows a line "<!-- example: FILE -->" must be
# the content of docs/FILE, so the page shows exactly the definitions the tests run.
#
#   examples_in_sync.sh DOCS_DIR
set -euo pipefail
docs=$(cd "$1" && pwd)
status=0
count=0
while IFS= read -r file; do
  count=$((count + 1))
  block=$(awk -v marker="<!-- example: $file -->" '
    $0 == marker {found = 1; next}
    found && /^```json$/ {inside = 1; next}
    inside && /^```$/ {exit}
    inside {print}' "$docs/flows.md")
  if [ "$block" != "$(cat "$docs/$file")" ]; then
    echo "docs/flows.md: the block marked $file differs from docs/$file" >&2
    status=1
  fi
done < <(sed -n 's/^<!-- example: \(.*\) -->$/\1/p' "$docs/flows.md")
[ "$count" -gt 0 ] || { echo "docs/flows.md marks no example" >&2; exit 1; }
exit $status
