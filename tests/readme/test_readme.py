"""The README's guide: its Python snippets, in order, run as one script from
the top of the tree with only PYTHONPATH set, as the guide tells a user (the
sanitizer settings of a sanitized build pass through)."""
import os
import re
import subprocess
import sys
from pathlib import Path

README = Path(__file__).resolve().parents[2] / "README.md"
PASSED_THROUGH = ("PYTHONPATH", "PATH", "HOME", "LANG", "LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS")


def test_the_guide_runs_as_written(tmp_path):
    snippets = re.findall(r"^```python\n(.*?)^```", README.read_text(encoding="utf-8"), re.M | re.S)
    assert snippets, "the README has no Python snippets"
    script = tmp_path / "guide.py"
    script.write_text("\n".join(snippets), encoding="utf-8")
    env = {k: v for k, v in os.environ.items() if k in PASSED_THROUGH}
    run = subprocess.run([sys.executable, str(script)], env=env, cwd=README.parent, capture_output=True, text=True,
                         timeout=600)
    assert run.returncode == 0, run.stdout + run.stderr
