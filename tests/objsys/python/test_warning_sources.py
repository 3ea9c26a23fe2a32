"""Host warnings behave the same wherever the user's code comes from: a file,
standard input, -c, the interactive prompt or a string given to exec, and
callbacks defined in any of them. Each runs in its own interpreter, as a
user would start it."""
import subprocess
import sys

import pytest

# Written so that the prompt takes it too: a blank line ends each block.
SCRIPT = '''\
import warnings
import korvane
kvtest = korvane.load("kvtest")
widgets = korvane.load("kvobjtest")
w = widgets("create")
def callback(obj, event):
    kvtest("warn", "source:warn:callback", "From a callback.")

w.DataFcn = callback
shown = []
def show(message, category, filename, lineno, file=None, line=None):
    shown.append((message.identifier, filename, lineno))

warnings.showwarning = show
kvtest("warn", "source:warn:direct", "From a call.")
widgets("fire", w, 1, nargout=0)
korvane.pause(0)
warnings.simplefilter("default")
for _ in range(3):
    kvtest("warn", "source:warn:again", "Once per place.")

widgets("reset", nargout=0)
print("SHOWN", shown)
'''


def line_of(text):
    return next(i for i, line in enumerate(SCRIPT.splitlines(), 1) if text in line)


FLAT_LINES = [line_of('"source:warn:direct"'), line_of('"source:warn:callback"'), line_of('"source:warn:again"')]
# The prompt compiles each statement by itself: lines count from its start.
PROMPT_LINES = [1, 2, 2]


@pytest.mark.parametrize("source", ["file", "stdin", "-c", "prompt", "exec"])
def test_warnings_from_every_source_of_code(tmp_path, source):
    path = tmp_path / "script.py"
    path.write_text(SCRIPT)
    command, stdin, filename, lines = {
        "file": ([str(path)], None, str(path), FLAT_LINES),
        "stdin": (["-"], SCRIPT, "<stdin>", FLAT_LINES),
        "-c": (["-c", SCRIPT], None, "<string>", FLAT_LINES),
        "prompt": (["-i"], SCRIPT, "<stdin>", PROMPT_LINES),
        "exec": (["-c", "import sys\nexec(sys.stdin.read())"], SCRIPT, "<string>", FLAT_LINES),
    }[source]
    out = subprocess.run([sys.executable, *command], input=stdin, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    [shown] = [line for line in out.stdout.splitlines() if "SHOWN" in line]
    ids = ["source:warn:direct", "source:warn:callback", "source:warn:again"]
    assert shown == "SHOWN " + repr([(i, filename, n) for i, n in zip(ids, lines)]), out.stderr
