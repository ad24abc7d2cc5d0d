# Shared helpers live in helpers.py (test files import them from there, never from conftest or from one
# another). Importing it here, before any test module is collected, puts a developer build first on sys.path.
import helpers  # noqa: F401
