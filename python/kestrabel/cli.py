"""The ``kestrabel`` command: count the records of XML files, convert them into tables."""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Callable, Sequence
from typing import Any, TextIO


from . import __version__
from .tables import DEFAULT_BATCH_ROWS, FORMATS, convert_file, convert_to_dataset, count_records, infer_format

PROG = "kestrabel"


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid integer: '{text}'") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def _column_list(text: str) -> list[str]:
    names = text.split(",")
    if any(not name for name in names):
        raise argparse.ArgumentTypeError(f"empty column name in '{text}'")
    return names


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Count the records of XML files and convert them into CSV, JSON Lines or Parquet. "
        "A record is each child element of the root element.",
    )
    parser.add_argument("--version", action="version", version=f"{PROG} {__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    count = commands.add_parser("count", help="print the number of records of each file",
                                description="Print the number of records of each FILE, one line per file: "
                                "the count, a tab, the file name.")
    count.add_argument("files", nargs="+", metavar="FILE", help="an XML file")
    count.add_argument("--record", metavar="NAME",
                       help="count the outermost elements of this local name instead of the root's children")

    convert = commands.add_parser(
        "convert",
        help="convert one file into CSV, JSON Lines or Parquet",
        description="Convert the records of FILE into a table at OUT, one row per record and one string "
        "column per field name (the union over the whole file, in first-occurrence order). "
        "Absent values are empty CSV fields, JSON null or Parquet null. OUT appears only when the "
        "conversion succeeded.",
    )
    convert.set_defaults(subparser=convert)
    convert.add_argument("files", nargs="+", metavar="FILE", help="an XML file (several go into one table)")
    convert.add_argument("-o", "--output", required=True, metavar="OUT",
                         help="the file to write; a folder (a name ending in '/') gets a Parquet dataset of part files")
    convert.add_argument("--format", choices=FORMATS,
                         help="output format (default: from the suffix of OUT: .csv, .jsonl/.ndjson, .parquet/.pq)")
    convert.add_argument("--batch-rows", type=_positive_int, default=DEFAULT_BATCH_ROWS, metavar="N",
                         help=f"records parsed per batch (default: {DEFAULT_BATCH_ROWS})")
    convert.add_argument("--record", metavar="NAME",
                         help="the records are the outermost elements of this local name, wherever they stand "
                         "(default: the children of the root)")
    convert.add_argument("--attributes", action="store_true",
                         help="attributes become fields (local names; namespace declarations never do)")
    convert.add_argument("--jobs", type=_positive_int, metavar="N",
                         help="read on N local processes; with --record each file is cut into byte ranges "
                         "read apart (needs pyarrow)")
    convert.add_argument("--columns", type=_column_list, metavar="A,B,C",
                         help="exactly these columns, in this order: other fields are dropped, absent ones are empty")
    bar = convert.add_mutually_exclusive_group()
    bar.add_argument("--progress", dest="progress", action="store_true", default=None,
                     help="show a progress bar on standard error even when it is not a terminal")
    bar.add_argument("--no-progress", dest="progress", action="store_false",
                     help="never show a progress bar (default: only when standard error is a terminal)")
    return parser


def _error(message: object) -> None:
    print(f"{PROG}: error: {message}", file=sys.stderr)


def _count(files: Sequence[str], record: str | None) -> int:
    status = 0
    for path in files:
        try:
            n = count_records(path, record=record)
        except ValueError as exc:
            _error(exc)
            status = 1
            continue
        print(f"{n}\t{path}", flush=True)
    return status


class _Bars:
    """Two tqdm bars on standard error, one for parsing and one for writing, both counted
    in records and sized by a record count made beforehand."""

    def __init__(self, total: int, stream: TextIO) -> None:
        from tqdm import tqdm

        self._make: Callable[[str], Any] = lambda phase: tqdm(
            total=total, desc=phase, unit=" records", file=stream, dynamic_ncols=True, leave=True
        )
        self._bars: dict[str, Any] = {}

    def __call__(self, phase: str, rows: int) -> None:
        bar = self._bars.get(phase)
        if bar is None:
            for other in self._bars.values():
                other.close()
            bar = self._bars[phase] = self._make(phase)
        bar.update(rows)

    def close(self) -> None:
        for bar in self._bars.values():
            bar.close()


def _make_bars(paths: Sequence[str], wanted: bool | None, record: str | None) -> _Bars | None:
    show = wanted if wanted is not None else sys.stderr.isatty()
    if not show:
        return None
    try:
        import tqdm  # noqa: F401
    except ImportError:
        if wanted:
            print(f"{PROG}: warning: no progress bar: tqdm is not installed (pip install tqdm)", file=sys.stderr)
        return None
    return _Bars(sum(count_records(path, record=record) for path in paths), sys.stderr)


def _is_folder(out: str) -> bool:
    """Whether ``out`` names a folder, for a Parquet dataset: it ends with a slash or is one."""
    return out.endswith(os.sep) or os.path.isdir(out)


def _convert(args: argparse.Namespace) -> int:
    bars: _Bars | None = None
    try:
        bars = _make_bars(args.files, args.progress, args.record)
        options = dict(record=args.record, attributes=args.attributes, columns=args.columns)
        if _is_folder(args.output):
            rows = convert_to_dataset(args.files, args.output, jobs=args.jobs or 1, batch_rows=args.batch_rows,
                                      progress=bars, **options)
        else:
            rows = convert_file(args.files, args.output, format=args.format, batch_rows=args.batch_rows,
                                progress=bars, jobs=args.jobs, **options)
    except ValueError as exc:  # the reader's messages name the file and the fault
        _error(exc)
        return 1
    except ImportError as exc:
        _error(exc)
        return 1
    except OSError as exc:
        _error(f"cannot write '{args.output}': {exc.strerror or exc}")
        return 1
    finally:
        if bars is not None:
            bars.close()
    if args.progress or (args.progress is None and sys.stderr.isatty()):
        print(f"{PROG}: wrote {rows} records to {args.output}", file=sys.stderr)
    return 0


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line ``argv`` (default: ``sys.argv[1:]``) and returns the exit status:
    0 on success, 1 when a file could not be read or written, 2 for a usage error,
    130 when interrupted."""
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command == "convert" and _is_folder(args.output):
        if args.format not in (None, "parquet"):
            args.subparser.error("a folder output is a Parquet dataset: use --format parquet or a file name")
    elif args.command == "convert" and args.format is None:
        try:
            infer_format(args.output)
        except ValueError as exc:
            args.subparser.error(f"{exc}; choose one with --format")
    try:
        if args.command == "count":
            return _count(args.files, args.record)
        return _convert(args)
    except KeyboardInterrupt:
        _error("interrupted")
        return 130
