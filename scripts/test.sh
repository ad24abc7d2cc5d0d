#!/usr/bin/env bash
# Runs the whole test suite on a fresh machine: installs the build and test
# dependencies into the project's virtual environment (.venv, see
# scripts/venv.sh), installs ombrix from this tree, builds and runs the C++
# core tests and runs pytest against the installed package, then the hostile-
# input suites against a sanitizer build.
#   scripts/test.sh [pytest args...]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/venv.sh
# Peers and tools some tests compare with or run (a test whose module is missing is skipped, with its
# reason in the summary); the `test` extra of pyproject.toml adds the rest.
python3 -m pip install --quiet "scikit-build-core>=0.9" "numpy>=1.24" pytest ninja cmake mypy typing_extensions \
  scipy trimesh matplotlib ipython
python3 -m pip install --quiet "dask[distributed]"  # build_map on a two-worker LocalCluster (tests/test_map.py)
python3 -m pip install --quiet playwright  # tests/test_viewer_browser.py drives the system Chromium (no browser download)
python3 -m pip install --quiet --no-build-isolation ".[test]"

# C++ tests of core-only pieces.
cmake -S . -B build/core-tests -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBRIX_BUILD_EXTENSION=OFF \
  -DOMBRIX_BUILD_CORE_TESTS=ON >/dev/null
cmake --build build/core-tests
ctest --test-dir build/core-tests --output-on-failure

# Python tests run against the installed package, not the source tree: a
# developer build linked into src/ is left alone and ignored (OMBRIX_NO_SRC),
# and the pytest script does not put the current directory on the import path.
# -rs lists every skipped test with its reason.
OMBRIX_NO_SRC=1 pytest -q -rs -p no:cacheprovider tests "$@"

# The whole suite again against an AddressSanitizer + UBSan build of the
# extension (scripts/asan-test.sh; about 8 minutes of tests after a 4-6 minute
# build on 2 cores). Tests of impossible allocations skip there with their
# reason. OMBRIX_SKIP_ASAN=1 skips this step.
if [ "${OMBRIX_SKIP_ASAN:-0}" != 1 ]; then
  bash scripts/asan-test.sh -rs tests
fi
