#!/usr/bin/env bash
# clang-tidy over the C++ sources (with the default build's compile commands)
# and clang-format's report of where the code differs from .clang-format.
# clang-tidy findings fail; format differences are listed, not fatal, since
# the tree is not mass-reformatted.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

[[ -f build/compile_commands.json ]] || { echo "build/compile_commands.json is missing: run make build first" >&2; exit 1; }

mapfile -t sources < <(git ls-files 'base/*.cpp' 'native/*.cpp' 'localcloud/*.cpp' 'bench/*.cpp' 'base/*.hpp' 'native/*.hpp' 'localcloud/*.hpp' 'bench/*.hpp')

echo "=== clang-tidy ($(grep -c '"file"' build/compile_commands.json) translation units in the build) ==="
status=0
run-clang-tidy -quiet -p build -j "$(nproc)" "^$root/(base|native|localcloud|bench)/" || status=$?

echo "=== clang-format --dry-run ==="
differing=0
for file in "${sources[@]}"; do
  if ! clang-format --dry-run --Werror "$file" 2>/dev/null; then
    echo "  differs: $file"
    differing=$((differing + 1))
  fi
done
echo "$differing of ${#sources[@]} files differ from .clang-format (clang-format -i FILE rewrites one)"
exit "$status"
