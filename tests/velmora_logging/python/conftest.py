import os
import warnings

import pytest

import korvane


@pytest.fixture
def velmora():
    os.environ["SYSTEMROOT"] = os.path.join(os.environ["KV_BUILD_DIR"], "winroot")
    plugin = korvane.load("velmora")
    yield plugin
    plugin("reset", nargout=0)


def host_error(fn):
    with pytest.raises(korvane.HostError) as e:
        fn()
    return e.value.identifier


def host_warnings(fn):
    """Runs fn; returns (result, identifiers of the host warnings issued)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = fn()
        korvane.process_events()
    return result, [w.message.identifier for w in caught if isinstance(w.message, korvane.HostWarning)]
