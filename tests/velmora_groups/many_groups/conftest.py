import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support", "python"))

from velmora_fixtures import *  # noqa: E402,F401,F403  (the shared fixtures and helpers)
