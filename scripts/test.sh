#!/usr/bin/env bash
# Runs every test: the C++ core tests, the Python suite, then both again under ASan + UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
PY=.venv/bin/python
CMAKE=.venv/bin/cmake
JOBS="${JOBS:-2}"

echo "== C++ core tests"
"$CMAKE" -S . -B build/cpp-tests -G Ninja -DMIRVO_BUILD_MODULE=OFF -DMIRVO_BUILD_TESTS=ON >/dev/null
"$CMAKE" --build build/cpp-tests -j "$JOBS"
(cd build/cpp-tests && ctest --output-on-failure)

echo "== Python tests"
"$PY" -m pytest tests/python -q

echo "== Sanitizer build (AddressSanitizer + UndefinedBehaviorSanitizer)"
"$CMAKE" -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMIRVO_SANITIZE=ON \
  -DMIRVO_BUILD_TESTS=ON -DPython_EXECUTABLE="$PWD/$PY" >/dev/null
"$CMAKE" --build build/sanitize -j "$JOBS"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build/sanitize && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure)
# The interpreter itself is not built with ASan: preload the runtime (with the C++ runtime, so that
# the exception interceptors find it) and leave leak detection off.
ASAN_LIB="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)"
MODULE="$(PYTHONPATH=build/sanitize LD_PRELOAD="$ASAN_LIB" ASAN_OPTIONS=detect_leaks=0 \
  "$PY" -c 'import mirvo; print(mirvo.__file__)')"
case "$MODULE" in
  "$PWD"/build/sanitize/*) ;;
  *) echo "sanitizer run would test $MODULE instead of the sanitizer build" >&2; exit 1 ;;
esac
PYTHONPATH=build/sanitize LD_PRELOAD="$ASAN_LIB" \
  ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1:handle_segv=1 MIRVO_SANITIZER_RUN=1 \
  "$PY" -m pytest tests/python -q -p no:cacheprovider
