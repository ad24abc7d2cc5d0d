"""The API-wide fuzz run (tests/fuzz_api.py) in its quick mode: every public callable of the extension, found by
walking the module, called with hostile arguments in a child process; no crash, SystemError or hang."""
import subprocess
import sys

from helpers import TESTS, needs_bad_alloc, subprocess_env


@needs_bad_alloc  # the pool's impossible allocations must raise MemoryError
def test_api_fuzz_quick():
    out = subprocess.run([sys.executable, str(TESTS / "fuzz_api.py")], env=subprocess_env(), capture_output=True,
                         text=True, timeout=900)
    assert out.returncode == 0, out.stdout + out.stderr
    # The run reached its end after calling every entry point at least once.
    assert out.stdout.startswith("clean: DONE"), out.stdout
