"""The ``kestrabel`` command: count the records of XML files, convert them into tables.

Only what a command uses is imported (the reader module and the input handling when
counting, the writers and pyarrow when converting, tqdm for a progress bar), so that the
tool starts quickly.
"""

from __future__ import annotations

import argparse
import os
import sys
import threading
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
TYPE_CHECKING = False  # typing is not imported at start-up
if TYPE_CHECKING:
    from typing import Any, TextIO

    from .inputs import XmlSource

PROG = "kestrabel"
# Kept in step with kestrabel.reading and kestrabel.writers (not imported here: they load the
# native module and typing).
DEFAULT_BATCH_ROWS = 10_000
FORMATS = ("csv", "jsonl", "parquet")
PARQUET_COMPRESSIONS = ("snappy", "zstd", "gzip", "none")
ROW_GROUP_ROWS = 65_536
STDOUT = "-"  # as in kestrabel.outputs
BAD_RECORD_MODES = ("error", "warn", "skip")  # as in kestrabel.bad_records


class _VersionAction(argparse.Action):
    """--version, with the version looked up only when asked for."""

    def __init__(self, option_strings: Sequence[str], dest: str = argparse.SUPPRESS, **kwargs: Any) -> None:
        super().__init__(option_strings, dest, nargs=0, default=argparse.SUPPRESS, **kwargs)

    def __call__(self, parser: argparse.ArgumentParser, *args: Any) -> None:
        from . import __version__

        print(f"{PROG} {__version__}")
        parser.exit()


def _positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"invalid integer: '{text}'") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


INPUT_HELP = "an XML file, '-' for standard input, or a quoted glob pattern ('data/*.xml'); compressed files are read too"


def _record_name(text: str) -> str:
    from .reading import RECORD_ACCEPTED, check_record

    try:
        return check_record(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{RECORD_ACCEPTED}, not '{text}'") from None


def _column_name(text: str) -> str:
    if not text:
        raise argparse.ArgumentTypeError("an empty column name")
    return text


def _column_list(text: str) -> list[str]:
    names = text.split(",")
    if any(not name for name in names):
        raise argparse.ArgumentTypeError(f"empty column name in '{text}'")
    repeated = sorted({name for name in names if names.count(name) > 1})
    if repeated:
        raise argparse.ArgumentTypeError(f"{', '.join(map(repr, repeated))} more than once in '{text}'")
    return names


def _delimiter(text: str) -> str:
    """One character; ``\\t`` as the shell passes it (``--delimiter '\\t'``) is a tab."""
    return "\t" if text == "\\t" else text


def _dtype_list(text: str) -> dict[str, str]:
    """``name=type[,name=type...]``; a type's own commas stand inside brackets or parentheses
    (``when=datetime64[ns, UTC]``, ``price=decimal128(12, 2)``)."""
    items, depth, start = [], 0, 0
    for i, char in enumerate(text + ","):
        if char in "[(":
            depth += 1
        elif char in "])":
            depth -= 1
        elif char == "," and depth <= 0:
            items.append(text[start:i])
            start = i + 1
    types = {}
    for item in items:
        name, equals, kind = item.partition("=")
        if not equals or not name.strip() or not kind.strip():
            raise argparse.ArgumentTypeError(f"expected NAME=TYPE, not '{item}'")
        types[name.strip()] = kind.strip()
    return types


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Count the records of XML files, show what is in them and convert them into CSV, JSON Lines "
        "or Parquet. "
        "A record is each child element of the root element. Inputs may be standard input ('-'), pipes, "
        "and files compressed with gzip, bzip2, xz or zstd.",
    )
    parser.add_argument("--version", action=_VersionAction, help="show the version and exit")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)

    count = commands.add_parser("count", help="print the number of records of each file",
                                description="Print the number of records of each FILE, one line per file: "
                                "the count, a tab, the file name.")
    count.add_argument("files", nargs="+", metavar="FILE", help=INPUT_HELP)
    count.add_argument("--record", type=_record_name, metavar="NAME",
                       help="count the outermost elements of this local name (or path of names, "
                       "'languages/language') instead of the root's children")

    inspect = commands.add_parser(
        "inspect", help="show the elements of a file, to choose --record, --attributes and --columns",
        description="Print the elements of FILE as a tree of local names, each with how many there are, "
        "whether they repeat under one parent and how many carry attributes and text; for the root and for "
        "each name that repeats, the records that --record NAME (or no --record) gives and their columns, "
        "without and with --attributes, each with how many records have it.")
    inspect.add_argument("file", metavar="FILE", help="an XML file, '-' for standard input (then without columns), "
                         "or a URL; compressed files are read too")
    inspect.add_argument("--columns", type=_positive_int, default=10, metavar="N",
                         help="the first N columns of each kind of record (default: 10)")

    convert = commands.add_parser(
        "convert",
        help="convert files into CSV, JSON Lines or Parquet",
        description="Convert the records of the FILEs, one file after the other, into one table at OUT, "
        "one row per record and one string column per field name (the union over all files, in "
        "first-occurrence order). Absent values are empty CSV fields, JSON null or Parquet null. "
        "A regular OUT appears only when the conversion succeeded; '-', FIFOs and devices are written "
        "directly.",
    )
    convert.set_defaults(subparser=convert)
    convert.add_argument("files", nargs="+", metavar="FILE", help=INPUT_HELP)
    convert.add_argument("-o", "--output", required=True, metavar="OUT",
                         help="the file to write, '-' for standard output; a further .gz, .bz2, .xz or .zst compresses "
                         "CSV and JSON Lines; a folder (a name ending in '/') gets a Parquet dataset of part files")
    convert.add_argument("--format", choices=FORMATS,
                         help="output format (default: from the suffix of OUT: .csv/.tsv, .jsonl/.ndjson, "
                         ".parquet/.pq; CSV for '-'); it may not contradict the suffix")
    convert.add_argument("--delimiter", type=_delimiter, metavar="CHAR",
                         help="CSV's field delimiter, e.g. '\\t' for TSV (default: a tab for a .tsv name, else ',')")
    convert.add_argument("--compression", choices=PARQUET_COMPRESSIONS,
                         help="Parquet's compression codec (default: snappy)")
    convert.add_argument("--row-group-size", type=_positive_int, metavar="N",
                         help=f"records per Parquet row group (default: {ROW_GROUP_ROWS})")
    convert.add_argument("--limit", type=_positive_int, metavar="N",
                         help="convert only the first N records and stop reading there")
    convert.add_argument("--batch-rows", type=_positive_int, default=DEFAULT_BATCH_ROWS, metavar="N",
                         help=f"records parsed per batch (default: {DEFAULT_BATCH_ROWS})")
    convert.add_argument("--record", type=_record_name, metavar="NAME",
                         help="the records are the outermost elements of this local name, wherever they stand, "
                         "or of a path of names ('languages/language': a language whose parent is a languages) "
                         "(default: the children of the root)")
    convert.add_argument("--attributes", action="store_true",
                         help="attributes become fields (local names; namespace declarations never do)")
    convert.add_argument("--columns", type=_column_list, metavar="A,B,C",
                         help="exactly these columns, in this order: other fields are dropped, absent ones are empty")
    convert.add_argument("--dtype", type=_dtype_list, action="append", metavar="NAME=TYPE,...",
                         help="convert these columns: pandas dtype names (Int64, float64, boolean, category, "
                         "datetime64[ns, UTC]) or pyarrow types (date32, decimal128(12, 2)); may be repeated")
    convert.add_argument("--on-bad-records", choices=BAD_RECORD_MODES, default="error",
                         help="what a record with an error in it does: end the command (error, the default), or "
                         "is left out with a warning naming its line and column (warn, up to 20) or silently "
                         "(skip); the count left out is printed")
    convert.add_argument("--infer-types", action="store_true",
                         help="give every other column the narrowest of int64, float64, bool, date32 and timestamp "
                         "that holds all its values (else it stays a string)")
    convert.add_argument("--path-column", nargs="?", const=True, type=_column_name, metavar="NAME",
                         help="add a last column NAME (default: path) holding each record's input file")
    convert.add_argument("--jobs", type=_positive_int, metavar="N",
                         help="read on up to N local processes (fewer where there is less work); with --record "
                         "each uncompressed file is cut into byte ranges read apart (needs pyarrow and files)")
    bar = convert.add_mutually_exclusive_group()
    bar.add_argument("--progress", dest="progress", action="store_true", default=None,
                     help="show a progress bar on standard error even when it is not a terminal")
    bar.add_argument("--no-progress", dest="progress", action="store_false",
                     help="never show a progress bar (default: only when standard error is a terminal)")
    return parser


def _error(message: object) -> None:
    print(f"{PROG}: error: {message}", file=sys.stderr)


def _warn(message: object) -> None:
    print(f"{PROG}: warning: {message}", file=sys.stderr)


class _StdoutFailed(Exception):
    """Standard output could not be written: the command ends (see ``main``)."""

    def __init__(self, exc: OSError) -> None:
        super().__init__(exc.strerror or str(exc))


def _os_error(exc: OSError, output: str | None = None) -> str:
    reason = exc.strerror or str(exc)
    filename = exc.filename
    if output is not None and (filename is None or filename == output):
        return f"cannot write '{output}': {reason}"
    if filename is None:
        return reason
    return f"cannot read '{filename}': {reason}"


def _warn_cut_off(source: XmlSource) -> None:
    """Warns of an input that the reader found to end before its document did."""
    if source.input_end == 2:
        _warn(f"'{source.name}' ends inside a record: the record cut off at the end is missing")
    elif source.input_end == 1:
        _warn(f"'{source.name}' ends inside its root element: the input may be cut short")


def _print_result(line: str) -> None:
    try:
        print(line, flush=True)
    except BrokenPipeError:
        raise
    except OSError as exc:
        raise _StdoutFailed(exc) from None


def _count(patterns: Sequence[str], record: str | None) -> int:
    from . import _native

    from .hints import table_hints
    from .inputs import expand_paths, open_source

    status = 0
    for path in expand_paths(patterns):
        try:
            with open_source(path, side_count=False) as source:
                with source.reading():
                    n, source.input_end = _native.count_records(source.path, record, name=source.name)
                _print_result(f"{n}\t{path}")
                if n == 0:
                    _warn(f"no records in '{source.name}'")
                    for text in table_hints([], 0, None, {"record": record}, path, command=True):
                        _warn(text)
                _warn_cut_off(source)
        except (ValueError, ImportError) as exc:
            _error(exc)
            status = 1
        except BrokenPipeError:
            raise
        except OSError as exc:
            _error(_os_error(exc))
            status = 1
    return status


def _inspect(path: str, columns: int) -> int:
    from .element_tree import element_rows, render_tree

    try:
        rows = element_rows(path, columns=columns)
    except (ValueError, ImportError) as exc:
        _error(exc)
        return 1
    except BrokenPipeError:
        raise
    except OSError as exc:
        _error(_os_error(exc))
        return 1
    for line in render_tree(rows):
        _print_result(line)
    if not rows:
        _warn(f"no elements in '{path}'")
    return 0


class _Bars:
    """tqdm bars on standard error, one for reading and one for writing. Reading is counted
    in records when every input is a regular file (counted beforehand), otherwise in bytes
    of input (compressed bytes for compressed files), sized when every size is known;
    writing is counted in records."""

    def __init__(self, stream: TextIO, records: int | None, input_bytes: int | None) -> None:
        from tqdm import tqdm

        self._tqdm = tqdm
        self._stream = stream
        self._lock = threading.Lock()
        self._by_records = records is not None
        self._read_rows = 0
        if records is not None:
            self._read = self._bar("read", records, " records")
        else:
            self._read = self._bar("read", input_bytes, "B", unit_scale=True, unit_divisor=1024)
        self._write: Any = None

    def _bar(self, desc: str, total: int | None, unit: str, **kwargs: Any) -> Any:
        return self._tqdm(total=total, desc=desc, unit=unit, file=self._stream, dynamic_ncols=True, leave=True,
                          **kwargs)

    def read_bytes(self, n: int) -> None:
        # Called from the threads that feed piped inputs.
        if not self._by_records:
            with self._lock:
                self._read.update(n)

    def __call__(self, phase: str, rows: int) -> None:
        if phase == "read":
            self._read_rows += rows
            if self._by_records:
                self._read.update(rows)
            return
        if self._write is None:
            with self._lock:
                self._read.close()
            self._write = self._bar("write", self._read_rows, " records")
        self._write.update(rows)

    def close(self) -> None:
        with self._lock:
            self._read.close()
        if self._write is not None:
            self._write.close()


def _want_bars(wanted: bool | None) -> bool:
    show = wanted if wanted is not None else sys.stderr.isatty()
    if not show:
        return False
    try:
        import tqdm  # noqa: F401
    except ImportError:
        if wanted:
            _warn("no progress bar: tqdm is not installed (pip install tqdm)")
        return False
    return True


class _ByteSink:
    """Where the inputs' feeding threads report bytes read, before the bars exist."""

    def __init__(self) -> None:
        self.bars: _Bars | None = None
        self.early = 0

    def attach(self, bars: _Bars) -> None:
        self.bars = bars
        early, self.early = self.early, 0
        bars.read_bytes(early)

    def __call__(self, n: int) -> None:
        bars = self.bars
        if bars is None:
            self.early += n
        else:
            bars.read_bytes(n)


def _is_folder(out: str) -> bool:
    """Whether ``out`` names a folder, for a Parquet dataset: it ends with a slash or is one."""
    return out.endswith(os.sep) or os.path.isdir(out)


def _convert(args: argparse.Namespace) -> int:
    from contextlib import ExitStack

    from .convert import convert_dataset, convert_sources
    from .inputs import expand_paths, open_source
    from .reading import count_records, reader_options
    from .workers import WorkerDied

    from .bad_records import bad_records
    from .hints import table_hints, tallying_losses
    from .path_column import path_column_name, with_path_option

    bad = bad_records(args.on_bad_records)
    show = _want_bars(args.progress)
    byte_sink = _ByteSink() if show else None
    bars: _Bars | None = None
    present: set[str] = set()
    paths = expand_paths(args.files)
    path_name = path_column_name(args.path_column)
    with ExitStack() as stack:
        try:
            sources = [stack.enter_context(open_source(p, on_bytes=byte_sink)) for p in paths]
        except (ValueError, ImportError) as exc:
            _error(exc)
            return 1
        except OSError as exc:
            _error(_os_error(exc))
            return 1
        try:
            if byte_sink is not None:
                if all(s.regular for s in sources):
                    records = sum(count_records(s, record=args.record) for s in sources)
                    bars = _Bars(sys.stderr, records, None)
                else:
                    piped = [s.size for s in sources if not s.regular]
                    known = None if None in piped else sum(s or 0 for s in piped)
                    bars = _Bars(sys.stderr, None, known)
                    byte_sink.attach(bars)
            options = reader_options(args.record, args.attributes, args.columns)
            run_options = with_path_option(options, path_name, args.types)
            if bad is not None:
                bad.show = _warn
            with tallying_losses() as lost:
                if _is_folder(args.output):
                    columns, rows = convert_dataset(sources, args.output, jobs=args.jobs or 1,
                                                    batch_rows=args.batch_rows, progress=bars, options=run_options,
                                                    types=args.types, bad=bad)
                else:
                    columns, rows = convert_sources(
                        sources, args.output, format=args.format, batch_rows=args.batch_rows, progress=bars,
                        options=run_options, jobs=args.jobs, types=args.types, compression=args.compression,
                        row_group_size=args.row_group_size, limit=args.limit, delimiter=args.delimiter,
                        present=present, bad=bad,
                    )
        except (ValueError, ImportError, WorkerDied) as exc:  # the messages name the file and the fault
            _error(exc)
            return 1
        except BrokenPipeError:
            raise
        except OSError as exc:
            if args.output == STDOUT and exc.filename is None:
                raise _StdoutFailed(exc) from None
            _error(_os_error(exc, args.output))
            return 1
        finally:
            if bars is not None:
                bars.close()
        for source in sources:
            _warn_cut_off(source)
    if bad is not None and bad.count:
        _warn(f"{bad.count} record{'s' if bad.count != 1 else ''} left out for errors in them "
              f"(--on-bad-records {bad.mode})")
    lost_text = lost.warning(command=True)
    if lost_text is not None:
        _warn(lost_text)
    if rows == 0:
        names = ", ".join(f"'{s.name}'" for s in sources[:3]) + (", ..." if len(sources) > 3 else "")
        _warn(f"no records in {names}: the output holds no rows")
    checked = present if args.jobs is None and not _is_folder(args.output) else None
    shown = [name for name in columns if name != path_name]
    for text in table_hints(shown, rows, checked, options, paths[0], command=True) if paths else ():
        _warn(text)
    if show:
        print(f"{PROG}: wrote {rows} records to {args.output}", file=sys.stderr)
    return 0


class _Signalled(BaseException):
    """Raised by the handler of a signal that ends the command, so that it is undone on the
    way out as for Ctrl-C (a partial output removed)."""

    def __init__(self, signum: int, text: str) -> None:
        super().__init__(text)
        self.signum = signum


_ENDING_SIGNALS = {"SIGTERM": "terminated", "SIGHUP": "hung up"}  # and what the message says


@contextmanager
def _signals_end_the_command() -> Iterator[None]:
    """While it lasts, SIGTERM and SIGHUP raise ``_Signalled`` (a signal that is ignored, as
    nohup leaves SIGHUP, stays so)."""
    import signal

    owner = os.getpid()
    texts: dict[int, str] = {}

    def end(signum: int, frame: object) -> None:
        if os.getpid() != owner:  # a forked worker dies as it would have without us
            signal.signal(signum, signal.SIG_DFL)
            os.kill(os.getpid(), signum)
            return
        raise _Signalled(signum, texts[signum])

    previous: dict[int, Any] = {}
    if threading.current_thread() is threading.main_thread():  # where handlers can be set
        for name, text in _ENDING_SIGNALS.items():
            signum = getattr(signal, name, None)
            if signum is not None and signal.getsignal(signum) is not signal.SIG_IGN:
                texts[signum] = text
                previous[signum] = signal.signal(signum, end)
    try:
        yield
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, signal.SIG_DFL if handler is None else handler)


def _quiet_stdout() -> None:
    # The reader of standard output went away: send the rest (also the interpreter's final
    # flush) nowhere instead of failing on it.
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError):
        pass


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line ``argv`` (default: ``sys.argv[1:]``) and returns the exit status:
    0 on success (also when the reader of the output went away), 1 when a file could not
    be read or written, 2 for a usage error, 130 when interrupted, 143 and 129 after SIGTERM
    and SIGHUP (which, like Ctrl-C, remove a partial output)."""
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command == "convert":
        _check_output(args)
        args.types = _types(args)
    try:
        with _signals_end_the_command():
            return _run(args)
    except _Signalled as exc:
        try:
            _error(exc)
        except OSError:  # after a hang-up standard error may be gone too
            pass
        return 128 + exc.signum


def _run(args: argparse.Namespace) -> int:
    try:
        if args.command == "count":
            return _count(args.files, args.record)
        if args.command == "inspect":
            return _inspect(args.file, args.columns)
        return _convert(args)
    except BrokenPipeError:
        _quiet_stdout()
        return 0
    except _StdoutFailed as exc:
        _quiet_stdout()  # what is still buffered would fail again at exit
        _error(f"cannot write standard output: {exc}")
        return 1
    except KeyboardInterrupt:
        _error("interrupted")
        return 130


def _types(args: argparse.Namespace) -> Any:
    """The checked --dtype and --infer-types (a usage error for an unknown type)."""
    if not args.dtype and not args.infer_types:
        return None
    from .dtypes import type_request

    dtype = {name: kind for types in args.dtype or [] for name, kind in types.items()} or None
    try:
        return type_request(dtype, args.infer_types)
    except TypeError as exc:
        args.subparser.error(f"--dtype: {exc}")
    except ImportError as exc:
        args.subparser.error(str(exc))


def _check_output(args: argparse.Namespace) -> None:
    """The checks of OUT and the options of writing it (usage errors)."""
    error = args.subparser.error
    if args.limit is not None and args.jobs is not None:
        error("--limit reads the first records on one process: leave out --jobs")
    if _is_folder(args.output):
        if args.format not in (None, "parquet"):
            error("a folder output is a Parquet dataset: use --format parquet or a file name")
        for option, value in [("--compression", args.compression), ("--row-group-size", args.row_group_size),
                              ("--delimiter", args.delimiter), ("--limit", args.limit)]:
            if value is not None:
                error(f"{option} is not available for a Parquet dataset (a folder output)")
        return
    from .writers import output_settings

    try:
        settings = output_settings(args.output, args.format, None, args.row_group_size, args.delimiter)
    except ValueError as exc:
        text = str(exc)
        error(f"{text}; choose one with --format" if text.startswith("cannot tell") else
              text.replace("row_group_size", "--row-group-size").replace("delimiter is", "--delimiter is"))
    if args.compression is not None and settings.format != "parquet":
        error("--compression is for Parquet; CSV and JSON Lines are compressed by the name of OUT "
              "(.gz, .bz2, .xz, .zst)")


__all__ = ["main", "build_parser", "PROG"]
