#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Fails, naming the files, when a tracked C++ file does not open with its
# SPDX licence line, or differs from what clang-format makes of it with the
# tree's .clang-format (`--fix` rewrites those instead).
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t files < <(git ls-files -- '*.cpp' '*.h')
# Every C++ file opens with its licence.
unlicensed=()
for f in "${files[@]}"; do
    [ "$(head -n 1 "$f")" = "// SPDX-License-Identifier: GPL-3.0-or-later" ] || unlicensed+=("$f")
done
if [ ${#unlicensed[@]} -gt 0 ]; then
    printf 'Première ligne « // SPDX-License-Identifier: GPL-3.0-or-later » absente :\n' >&2
    printf '  %s\n' "${unlicensed[@]}" >&2
    exit 1
fi

format=$(command -v clang-format-14 || command -v clang-format || true)
[ -n "$format" ] || { echo "$0 : clang-format est introuvable (tools/install-deps.sh ci)" >&2; exit 2; }

if [ "${1:-}" = "--fix" ]; then
    "$format" -i --style=file "${files[@]}"
    exit 0
fi

bad=()
for f in "${files[@]}"; do
    "$format" --style=file --dry-run --Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if [ ${#bad[@]} -gt 0 ]; then
    printf 'Mise en forme à refaire (tools/check-format.sh --fix) :\n' >&2
    printf '  %s\n' "${bad[@]}" >&2
    exit 1
fi
