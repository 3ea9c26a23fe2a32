import os
import sys

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
TYPES_DIR = os.path.join(ROOT, "tarnisk", "stack", "types")
NODE_MODULES = os.path.join(ROOT, "tests", "ua_server", "node_modules")

sys.path.insert(0, TYPES_DIR)

import typetable  # noqa: E402


@pytest.fixture(scope="session")
def table():
    return typetable.load()


def node_opcua_file(*parts):
    """Path of a data file of the pinned node-opcua packages; skips the test
    when they are not installed (scripts/deps.sh installs them)."""
    path = os.path.join(NODE_MODULES, *parts)
    if not os.path.exists(path):
        message = "node-opcua is not installed (run scripts/deps.sh): %s missing" % path
        if os.environ.get("CI"):
            pytest.fail(message)
        pytest.skip(message)
    return path
