#!/usr/bin/env bash
# Builds Kavelo twice (normal, and with AddressSanitizer + UndefinedBehaviorSanitizer) and
# runs every test of both builds under a private X server and D-Bus session, with HOME and
# the XDG folders in a temporary folder so that the user's own data is never touched.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/installer.sh test

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C build
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKAVELO_SANITIZE=ON -DKAVELO_BENCH=OFF >/dev/null
ninja -C build-asan

# The checks of .clang-tidy on every source of src/, as errors. The one file that includes
# qpdf is read as C++17: clang 14 cannot compile qpdf 11's JSON.hh in C++20 (its vector of
# a type still incomplete), which g++ builds without a word.
if ! { run-clang-tidy -p build -quiet -j2 -extra-arg=-Wno-unknown-warning-option "^$PWD/src/(?!documents/allegement\.cpp)" &&
       clang-tidy -p build --quiet -extra-arg=-Wno-unknown-warning-option -extra-arg=-std=c++17 src/documents/allegement.cpp; } \
     >build/clang-tidy.txt 2>&1; then
  grep -E -A4 '(error|warning): ' build/clang-tidy.txt >&2 || tail -50 build/clang-tidy.txt >&2
  echo "clang-tidy : des vérifications échouent (build/clang-tidy.txt)" >&2
  exit 1
fi

# Every test runs in a world of its own (tests/isoler.sh): a temporary HOME and XDG folders,
# a private X server and D-Bus session.
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

ctest --test-dir build-asan --output-on-failure -j2
ctest --test-dir build --output-on-failure -j2
# Our users' laptops have two cores as often as eight: the assistant's tests once more on
# two processors only, whatever this machine has (its threads are sized from the mask).
taskset -c 0,1 ctest --test-dir build --output-on-failure -j1 -R '^test_ia'
# Our users run French and German desktops: the window and document tests run once more
# under a French locale, where a number formatted by the C library takes a decimal comma.
LC_ALL=fr_FR.UTF-8 ctest --test-dir build --output-on-failure -j2 \
  -R '^test_(fenetre|pdf|enregistrement|liens|icone|menu_contextuel|export|images|allegement|envoi_mail|mail_appli|agenda_appli|ia_appli|voile)$'
