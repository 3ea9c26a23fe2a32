import os
import sys

here = os.path.dirname(__file__)
sys.path.insert(0, os.path.join(here, "..", "..", "support", "python"))
sys.path.insert(0, os.path.join(here, "..", "..", "tarnisk_client", "python"))

from velmora_fixtures import *  # noqa: E402,F401,F403  (the shared fixtures and helpers)
