#!/usr/bin/env bash
# Checks the C++ sources of the tree (git ls-files) with clang-format and clang-tidy.
#   scripts/lint.sh [format|tidy|all] [files...]
# clang-tidy reads compile_commands.json from $BUILD_DIR (default build/, the one
# scripts/build.sh makes), configuring it and generating the protobuf code when missing.
# Prints every finding, then counts per clang-tidy check; exits 1 on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh clang-format-14 clang-tidy-14

what="${1:-all}"
[ $# -gt 0 ] && shift
case "$what" in format|tidy|all) ;; *) echo "usage: $0 [format|tidy|all] [files...]" >&2; exit 2 ;; esac
build="${BUILD_DIR:-build}"
jobs="${LINT_JOBS:-2}"

if [ $# -gt 0 ]; then files=("$@"); else mapfile -t files < <(git ls-files '*.cc' '*.h'); fi
failed=0

if [ "$what" != tidy ]; then
  out=$(clang-format-14 --dry-run -Werror "${files[@]}" 2>&1) || failed=1
  if [ -n "$out" ]; then
    echo "$out"
    echo "clang-format: $(grep -c ': error:' <<<"$out") places to change in" \
      "$(grep ': error:' <<<"$out" | cut -d: -f1 | sort -u | wc -l) files" >&2
  fi
fi

if [ "$what" != format ]; then
  if [ ! -f "$build/compile_commands.json" ]; then
    cmake -S . -B "$build" -G Ninja -DKELM_WERROR=ON >/dev/null
  fi
  # The sources include protoc's output, which only a build makes.
  gen_targets=(core_proto)
  if ninja -C "$build" -t query interop_client_gen >/dev/null 2>&1; then
    gen_targets+=(interop_client_gen)
  fi
  cmake --build "$build" -j"$jobs" --target "${gen_targets[@]}" >/dev/null
  # Headers are checked through the sources that include them (HeaderFilterRegex); a
  # source the build does not compile (another build's, say) has nothing to check against.
  declare -A compiled=()
  while IFS= read -r f; do compiled["$f"]=1; done < <(/usr/bin/python3 -c '
import json, sys
for entry in json.load(open(sys.argv[1])):
    print(entry["file"])' "$build/compile_commands.json")
  sources=()
  for f in "${files[@]}"; do
    [[ "$f" == *.cc && -n "${compiled[$PWD/$f]:-}" ]] && sources+=("$f")
  done
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  printf '%s\n' "${sources[@]}" |
    xargs -P"$jobs" -n1 clang-tidy-14 -p "$build" --quiet >"$log" 2>/dev/null || true
  # A header's finding is reported once per source that includes it: print each once.
  findings=$(grep -E '^[^ ]+:[0-9]+:[0-9]+: (warning|error): .*\[[a-z0-9.,-]+\]$' "$log" |
    sort -u || true)
  if [ -n "$findings" ]; then
    failed=1
    echo "$findings"
    echo "clang-tidy: $(wc -l <<<"$findings") findings in ${#sources[@]} sources, per check:" >&2
    sed -E 's/.*\[([a-z0-9.,-]+)\]$/\1/' <<<"$findings" | tr ',' '\n' | sort | uniq -c |
      sort -rn >&2
  fi
fi
exit "$failed"
