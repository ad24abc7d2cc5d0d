# Sourced by scripts/demo.sh and scripts/test.sh: creates (once) and activates
# the project's virtual environment .venv in the checkout, so nothing is
# installed into the system Python (Debian/Ubuntu mark it externally managed).
# Afterwards python3, pip, cmake, ninja and pytest are the environment's.
venv="$PWD/.venv"
if [ ! -x "$venv/bin/python" ]; then
  if ! python3 -m venv "$venv"; then
    rm -rf "$venv"
    echo "error: 'python3 -m venv' failed; install the venv module (Debian/Ubuntu: apt-get install python3-venv)" >&2
    exit 1
  fi
fi
export VIRTUAL_ENV="$venv" PATH="$venv/bin:$PATH"
unset PYTHONHOME
python3 -m pip install --quiet --upgrade pip >/dev/null 2>&1 || true
