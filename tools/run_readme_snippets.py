"""Runs every ```python block of a Markdown file, each in a fresh interpreter, in a temporary
folder that holds a copy of the shipped examples/ (so the blocks read examples/sample_catalogue.xml
and may write files beside it). Exits with 1 naming the first block that fails.

    python tools/run_readme_snippets.py README.md
"""

from __future__ import annotations

import argparse
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

BLOCK = re.compile(r"^```python[ \t]*\n(.*?)^```[ \t]*$", re.MULTILINE | re.DOTALL)


def blocks(text: str) -> list[tuple[int, str]]:
    """(line number of the opening fence, code) of each python block."""
    return [(text.count("\n", 0, m.start()) + 1, m.group(1)) for m in BLOCK.finditer(text)]


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("markdown", type=Path)
    parser.add_argument("--timeout", type=float, default=120, help="seconds per block (default: 120)")
    args = parser.parse_args(argv)
    root = args.markdown.resolve().parent
    found = blocks(args.markdown.read_text(encoding="utf-8"))
    if not found:
        print(f"no python blocks in {args.markdown}", file=sys.stderr)
        return 1
    for line, code in found:
        with tempfile.TemporaryDirectory() as work:
            shutil.copytree(root / "examples", Path(work) / "examples")
            done = subprocess.run([sys.executable, "-c", code], cwd=work, capture_output=True, text=True,
                                  timeout=args.timeout)
        if done.returncode != 0:
            print(f"{args.markdown}:{line}: the python block fails:\n{done.stderr}", file=sys.stderr)
            return 1
        print(f"{args.markdown}:{line}: ok")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
