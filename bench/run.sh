#!/bin/sh
# Builds the benchmarks in Release and measures saving the state, the window, documents, the load and
# the mail lightening and the calendar. The results go to bench/results/ (sauver.md, fenetre.md, documents.md,
# charge.md, mail.md, agenda.md), ready to commit. Extra arguments are passed to bench_sauver,
# for example: bench/run.sh --tailles 1,10 --repetitions 3 --dossier /var/tmp
# The build folder can be chosen with KAVELO_BENCH_BUILD (default: build-bench).
set -eu
# The tools the benchmarks compare against.
for p in libvips-tools imagemagick poppler-utils ghostscript; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="${missing:-} $p"
done
if [ -n "${missing:-}" ]; then
  s=""; [ "$(id -u)" -ne 0 ] && s=sudo
  $s apt-get update -q && DEBIAN_FRONTEND=noninteractive $s apt-get install -y -q --no-install-recommends $missing
fi
racine=$(cd "$(dirname "$0")/.." && pwd)
construction=${KAVELO_BENCH_BUILD:-$racine/build-bench}

generateur=""
if command -v ninja >/dev/null 2>&1; then generateur="-G Ninja"; fi
# GCC 12 at -O3 reports a false overlap (-Wrestrict) inside std::string's operator+,
# which warnings-as-errors would turn into a failed build of the store.
# shellcheck disable=SC2086
cmake -S "$racine" -B "$construction" $generateur -DCMAKE_BUILD_TYPE=Release \
  -DKAVELO_SANITIZE=OFF -DKAVELO_TESTS=OFF -DKAVELO_BENCH=ON -DCMAKE_CXX_FLAGS=-Wno-restrict >/dev/null
cmake --build "$construction" --target bench_sauver bench_fenetre bench_documents bench_mail bench_agenda bench_charge

mkdir -p "$racine/bench/results"
"$construction/bench/bench_sauver" --sortie "$racine/bench/results/sauver.md" "$@"
# The window benchmarks need a display: a private X server and D-Bus session, and a HOME of
# their own, as the tests have (the services the bus starts write into it).
"$racine/tests/isoler.sh" "$construction/bench/fenetre/bench_fenetre" "$racine/bench/results/fenetre.md"
"$racine/tests/isoler.sh" "$construction/bench/documents/bench_documents" "$racine/bench/results/documents.md"
# The load benchmark: the real application under a burst, pruning, a 300 MB state, PDFs.
"$racine/tests/isoler.sh" "$construction/bench/charge/bench_charge" "$racine/bench/results/charge.md"
"$construction/bench/mail/bench_mail" "$racine/bench/results/mail.md"
"$racine/tests/isoler.sh" "$construction/bench/mail/bench_mail" --brouillon "$racine/bench/results/mail.md"
# The calendar in a world of its own: temporary HOME and XDG folders, a private bus with EDS.
"$racine/tests/isoler.sh" "$construction/bench/agenda/bench_agenda" "$racine/bench/results/agenda.md"
# The assistant on llama.cpp, against llama.cpp's llama-bench (scripts/llama.sh builds both
# once into its cache folder).
if llama=$("$racine/scripts/llama.sh" bench | tail -n 1) && cmake --build "$construction" --target bench_assistant; then
  KAVELO_COMMIT=$(git -C "$racine" rev-parse --short HEAD 2>/dev/null || echo inconnu) \
    "$construction/bench/assistant/bench_assistant" "$racine/bench/results/assistant.md" "$llama/bin/llama-bench"
fi
