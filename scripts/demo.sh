#!/usr/bin/env bash
# Main job on a fresh machine: installs ombrix from this tree into the
# project's virtual environment (.venv, see scripts/venv.sh) and runs the demo
# in the current directory.
set -euo pipefail
here="$PWD"
cd "$(dirname "$0")/.."
source scripts/venv.sh
python3 -m pip install --quiet "scikit-build-core>=0.9" "numpy>=1.24" ninja cmake
python3 -m pip install --quiet --no-build-isolation .
# The installed console script: unlike `python -m`, it does not put the
# current directory on the import path, so a source tree there is not imported.
cd "$here"
exec "$venv/bin/ombrix" demo "$@"
