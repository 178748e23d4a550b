"""The README's synopsis of the command is what --help says (compared word by word, since
argparse wraps lines by the terminal's width and its version)."""

import os
import re
import subprocess
import sys
from pathlib import Path

README = Path(__file__).resolve().parent.parent / "README.md"


def usage(command):
    done = subprocess.run([sys.executable, "-m", "kestrabel", command, "--help"], capture_output=True, text=True,
                          timeout=60, env={**os.environ, "COLUMNS": "100"})
    assert done.returncode == 0, done.stderr
    return done.stdout.split("\n\n", 1)[0]


def test_readme_synopsis_is_the_help_of_every_command():
    text = README.read_text(encoding="utf-8")
    block = re.search(r"as `--help` gives them.*?\n```text\n(.*?)```", text, re.S)
    assert block is not None, "the README has no synopsis block"
    shown = [part.split() for part in block.group(1).strip().split("\n\n")]
    assert shown == [usage(command).split() for command in ("count", "inspect", "convert")]
