#!/usr/bin/env bash
# Runs every fuzz target under libFuzzer (clang, ASan + UBSan), on demand:
#   fuzz/run.sh [executions per target, default 10000000] [target…]
# Each target starts from its corpus in fuzz/corpus/<name>; the new inputs it finds go to
# a working folder (build-fuzz/corpus/<name>), never into the repository. A crash, a leak
# or a sanitizer report stops the target and leaves its input in build-fuzz/crashes/.
# The figures go to bench/results/fuzz.md.
set -euo pipefail
racine="$(cd "$(dirname "$0")/.." && pwd)"
construction="$racine/build-fuzz"
executions="${1:-10000000}"
shift || true
cibles=("$@")
[[ ${#cibles[@]} -eq 0 ]] && cibles=(etat noms base64 pont navigation etapes flux archive boucle)

"$racine/scripts/installer.sh" test >/dev/null
CC=clang CXX=clang++ cmake -S "$racine" -B "$construction" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKAVELO_FUZZ=ON -DKAVELO_TESTS=OFF -DKAVELO_BENCH=OFF >/dev/null
ninja -C "$construction" "${cibles[@]/#/fuzz_}"

resultats="$racine/bench/results/fuzz.md"
{
  echo "# Fuzzing"
  echo
  echo "libFuzzer with ASan and UBSan (clang $(clang --version | sed -n 's/.*version \([0-9.]*\).*/\1/p' | head -1)), $executions executions per target, from the corpus in fuzz/corpus."
  echo
  echo "| target | executions | time | executions/s | corpus (start → end) | result |"
  echo "|---|---|---|---|---|---|"
} > "$resultats.tmp"
echec=0
for c in "${cibles[@]}"; do
  travail="$construction/corpus/$c"
  mkdir -p "$travail" "$construction/crashes"
  cp -n "$racine/fuzz/corpus/$c"/* "$travail/" 2>/dev/null || true
  avant=$(find "$travail" -type f | wc -l)
  debut=$(date +%s)
  journal="$construction/fuzz_$c.log"
  if "$construction/fuzz/fuzz_$c" -runs="$executions" -artifact_prefix="$construction/crashes/$c-" \
       -print_final_stats=1 "$travail" > "$journal" 2>&1; then
    verdict="no crash, leak or sanitizer report"
  else
    verdict="**failed** (see $(basename "$journal"))"
    echec=1
  fi
  duree=$(( $(date +%s) - debut ))
  faites=$(sed -n 's/^stat::number_of_executed_units: *//p' "$journal" | tail -1)
  apres=$(find "$travail" -type f | wc -l)
  par_s=$(( ${faites:-0} / (duree > 0 ? duree : 1) ))
  echo "| $c | ${faites:-?} | ${duree} s | $par_s | $avant → $apres | $verdict |" >> "$resultats.tmp"
  echo "fuzz_$c : ${faites:-?} exécutions en ${duree} s — $verdict"
done
mv "$resultats.tmp" "$resultats"
exit $echec
