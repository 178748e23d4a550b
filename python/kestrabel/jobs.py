"""Conversions on several local processes: the plan of the work and what each worker does.

The inputs are cut into pieces (a byte range of a file with a record name, else a whole
file; a compressed file is always read whole) and the pieces gathered, in order, into runs
large enough to pay for a task: a worker reads a run into one Arrow file. No more workers
are started than there are runs, and none for less than ``min_bytes`` of input, so a pile
of small files is not slower on several processes than on one (the plan may say one
worker: the caller then converts in its own process).

For one Parquet file the workers also encode and compress each row group of
``writers.ROW_GROUP_ROWS`` rows, sliced from the runs' Arrow files, into a Parquet file of
its own (``kestrabel.parquet_jobs`` says when), and the main process only copies their
chunks into the output behind one footer (``kestrabel.parquet_splice``).
Every row group is written from one chunk per column, in the output's schema, on every
path, so the file is byte for byte the same for any number of jobs.
"""

from __future__ import annotations

import os
from collections.abc import Callable, Iterator, Sequence
from typing import Any, NamedTuple

from . import _native
from .bad_records import BadRecords
from .hints import note_losses
from .inputs import XmlSource
from .path_column import moved_last, with_path, without_option
from .ranges import RangeRead, byte_ranges, read_range
from .reading import arrow_table, import_pyarrow
from .typed import Decisions, Evidence, SourceNames, aligned, table_evidence, type_table, typed_schema
from .workers import note
from . import writers
from .writers import write_parquet_tables, write_row_group

__all__ = ["COMPRESSED_WEIGHT", "Piece", "PieceFound", "Plan", "RunCheck", "plan", "gather", "read_pieces",
           "describe_run", "checked_map", "with_pieces", "read_run", "write_part", "row_group_tasks", "encode_row_group", "describe_group",
           "take_found", "run_sources", "unify_part", "describe_unify", "write_text_run", "describe_text"]


class Piece(NamedTuple):
    """A piece of one input read by a worker: ``path`` from ``start`` to ``end`` (None: to
    its end); a ``compressed`` one is decompressed by the worker, from its beginning.
    ``size`` is its weight in the plan: its bytes, a compressed file's counted
    ``COMPRESSED_WEIGHT`` times. With ``after`` (the hand-over of the piece before it in
    its file, see ``kestrabel.ranges.checked_ranges``) the piece goes on from ``start``,
    where that one stopped, in its state; ``b""``: it lies past the end of the input and
    holds nothing. ``label`` is the input's name for a path column (None: ``path``'s)."""

    path: Any
    start: int
    end: int | None
    size: int
    compressed: bool = False
    after: bytes | None = None
    label: str | None = None


class Plan(NamedTuple):
    """How many workers to start, and the runs of pieces that each task reads."""

    workers: int
    runs: list[list[Piece]]


# XML shrinks to a fifth or less compressed: a compressed file is weighed as this many times
# its size, so that one of some megabytes gets a worker of its own.
COMPRESSED_WEIGHT = 4


def _input_of(source: XmlSource) -> tuple[str, int, bool]:
    """The path, weight and compression of an input a worker can open by its name."""
    if source.regular and source.size is not None:
        return source.path, source.size, False
    if source.compression is not None and source.size is not None and not source.name.startswith("<"):
        return source.name, source.size * COMPRESSED_WEIGHT, True
    raise ValueError(f"reading on several processes needs regular files, not '{source.name}'")


def plan(sources: Sequence[XmlSource], jobs: int, options: dict[str, Any], min_bytes: int) -> Plan:
    """The work of ``jobs`` processes over ``sources``; ranges need a record name."""
    inputs = [_input_of(source) for source in sources]
    total = sum(size for _, size, _ in inputs)
    workers = max(1, min(jobs, total // max(min_bytes, 1)))
    pieces: list[Piece] = []
    for source, (path, size, compressed) in zip(sources, inputs):
        if compressed or "record" not in options:
            pieces.append(Piece(path, 0, None, size, compressed, label=source.name))
            continue
        blocksize = max(min_bytes, -(-size // (4 * workers)))
        for start, end in byte_ranges(path, blocksize):
            pieces.append(Piece(path, start, end, (size if end is None else end) - start, label=source.name))
    runs = [_joined(run) for run in gather(pieces, max(min_bytes, -(-total // (4 * workers))))]
    return Plan(min(workers, len(runs)), runs)


def _joined(run: list[Piece]) -> list[Piece]:
    """The run with the consecutive ranges of one file made one range: they are read in one
    go, each from where the one before it stopped, as one read of the file would."""
    joined: list[Piece] = []
    for piece in run:
        last = joined[-1] if joined else None
        if last is not None and last.path == piece.path and last.end == piece.start and not piece.compressed:
            joined[-1] = last._replace(end=piece.end, size=last.size + piece.size)
        else:
            joined.append(piece)
    return joined


def gather(pieces: Sequence[Piece], target: int) -> list[list[Piece]]:
    """The pieces, in order, in runs of at least ``target`` bytes (but the last)."""
    runs: list[list[Piece]] = []
    gathered = target
    for piece in pieces:
        if gathered >= target:
            runs.append([])
            gathered = 0
        runs[-1].append(piece)
        gathered += piece.size
    return runs


def _what(piece: Piece) -> str:
    if piece.start == 0 and piece.end is None:
        return f"'{piece.path}'"
    return f"'{piece.path}' (bytes {piece.start} to {piece.end if piece.end is not None else 'its end'})"


def describe_run(task: Any, noted: int | None) -> str:
    """What a dead worker was reading, for the message, from a task of ``read_run`` or
    ``write_part`` and the piece it last said it began."""
    run = task[0]
    return "reading " + _what(run[noted if noted is not None else 0])


RunTask = tuple[list[Piece], int, dict[str, Any], Any, str]
"""A run read in a worker: pieces, batch_rows, options, the TypeRequest (or None), the file to write."""

class PieceFound(NamedTuple):
    """What reading one piece of a run found: the input's name, the rows, the evidence of
    its inferred columns, and the ``kestrabel.ranges.RangeRead`` without its table (the
    error that ended it, its rows before it being kept; its hand-over and stop; the bad
    records it left out and what the flattening rules lost)."""

    name: str
    rows: int
    evidence: dict[str, Evidence]
    read: RangeRead

    def tell(self, bad: BadRecords | None) -> None:
        """Hands the records this piece left out to ``bad`` and its losses to the read's tally."""
        if bad is not None:
            bad.note(list(self.read.bad_messages), self.read.bad_count)
        note_losses(self.read.lost)


def _piece_read(pa: Any, piece: Piece, batch_rows: int, options: dict[str, Any],
                storage_options: dict[str, Any] | None) -> RangeRead:
    if piece.after == b"":
        return RangeRead(arrow_table(pa, [], options), None, b"", None)
    path = piece.path() if callable(piece.path) else piece.path  # a file object, rewound
    return read_range(path, piece.start, piece.end, batch_rows, options, piece.after, storage_options)


def read_pieces(pa: Any, pieces: Sequence[Piece], batch_rows: int, options: dict[str, Any], types: Any,
                storage_options: dict[str, Any] | None = None, path_column: str | None = None,
                labels: Sequence[str] | None = None) -> tuple[list[Any], list[PieceFound]]:
    """The table of each piece, and what was found reading it; an XML error is kept in its
    piece's findings, with the rows before it, for ``RunCheck`` to place. With
    ``path_column`` each table ends in that column, its piece's label on every row (in a
    dictionary of ``labels``, where given, else of that label alone)."""
    tables, found = [], []
    for k, piece in enumerate(pieces):
        note(k)
        read = _piece_read(pa, piece, batch_rows, options, storage_options)
        table = read.table
        evidence = table_evidence(pa, table, types) if types is not None and types.infer else {}
        name = piece.path if isinstance(piece.path, str) else getattr(piece.path, "name", "<file>")
        if path_column is not None:
            label = name if piece.label is None else piece.label
            table = with_path(pa, table, path_column, label, labels)
        tables.append(table)
        found.append(PieceFound(name, table.num_rows, evidence, read._replace(table=None)))
    return tables, found


def _run_table(pa: Any, task: RunTask) -> tuple[Any, list[PieceFound]]:
    pieces, batch_rows, options, types, _ = task
    options, path_column = without_option(options)
    tables, found = read_pieces(pa, pieces, batch_rows, options, types, path_column=path_column)
    table = arrow_table(pa, tables, options)
    if path_column is not None:  # one dictionary for the run: an Arrow file holds one per column
        table = moved_last(pa, table, path_column).unify_dictionaries()
    return table, found


class RunCheck:
    """Takes the runs' findings in order and checks each piece that goes on in a file
    against the piece before it, as ``kestrabel.ranges.checked_ranges`` checks ranges: a
    piece that did not begin where that one stopped, in its state, is made to go on from
    there (and one after the end of the input to hold nothing), and its run is read again
    by ``redo``. The first error in the inputs is raised, once the pieces before it are
    checked."""

    def __init__(self) -> None:
        self._previous: tuple[Any, PieceFound] | None = None  # the last piece checked, and its findings

    def take(self, pieces: list[Piece], read: tuple[list[str], list[PieceFound]],
             redo: Callable[[list[Piece]], tuple[list[str], list[PieceFound]]],
             ) -> tuple[list[Piece], tuple[list[str], list[PieceFound]]]:
        """The run's pieces and what reading it gave (its columns and findings), checked:
        read again by ``redo`` where a piece was remade."""
        pieces = list(pieces)
        found = read[1]
        k = 0
        while k < len(pieces):
            piece = pieces[k]
            remade = self._remade(piece, found[k])
            if remade is not None:
                pieces[k] = remade
                read = redo(pieces)
                found = read[1]
                continue
            error = found[k].read.error
            if error is not None:
                raise error
            self._previous = (piece.path, found[k])
            k += 1
        return pieces, read

    def _remade(self, piece: Piece, found: PieceFound) -> Piece | None:
        if self._previous is None or piece.after is not None or piece.start == 0:
            return None
        path, previous = self._previous
        if path != piece.path:
            return None
        before = previous.read
        if before.stop is None:
            return piece._replace(after=b"")
        if _native.follows(before.handover, found.read.handover):
            return None
        return piece._replace(start=before.stop, after=before.handover)


def checked_map(pool: Any, function: Callable[[RunTask], Any], tasks: list[RunTask],
                describe: Callable[[Any, Any], str]) -> Iterator[tuple[list[str], list[PieceFound]]]:
    """``pool.map(function, tasks)`` (``read_run``'s or ``write_part``'s), each run checked
    (``RunCheck``): one whose piece was remade is read again here, into the same file."""
    check = RunCheck()
    for task, read in zip(tasks, pool.map(function, tasks, describe)):
        yield check.take(task[0], read, lambda pieces: function(with_pieces(task, pieces)))[1]


def with_pieces(task: RunTask, pieces: list[Piece]) -> RunTask:
    """``task`` with its run's pieces remade."""
    return (pieces, task[1], task[2], task[3], task[4])


def read_run(task: RunTask) -> tuple[list[str], list[PieceFound]]:
    """A run read into an Arrow IPC file (in a worker): its columns and its pieces' findings."""
    pa = import_pyarrow()
    table, found = _run_table(pa, task)
    with pa.OSFile(task[-1], "wb") as sink, pa.ipc.new_file(sink, table.schema) as writer:
        writer.write_table(_few_chunks(pa, table))
    return table.column_names, found


# A run whose chunks hold fewer rows than this on average is made one chunk per column.
_SMALL_CHUNK_ROWS = 1024


def _few_chunks(pa: Any, table: Any) -> Any:
    """``table``, made one chunk per column on this worker if its chunks are small: a run of
    many small files has a chunk per file and column, which would cost each row group cut
    from it a step per chunk, on one process. Batches of the usual size are kept as they
    are, as copying them costs about what reading them does."""
    if table.num_columns == 0:
        return table
    chunks = table.column(0).num_chunks
    if chunks <= 1 or table.num_rows >= chunks * _SMALL_CHUNK_ROWS:
        return table
    try:
        return table.combine_chunks()
    except (pa.ArrowInvalid, pa.ArrowCapacityError):  # string offsets past 2 GiB: kept in chunks
        return table


def write_part(task: RunTask) -> tuple[list[str], list[PieceFound]]:
    """A run read into one Parquet file of a dataset (in a worker), with its own columns and
    the types asked for by name."""
    pa = import_pyarrow()
    table, found = _run_table(pa, task)
    types = task[3]
    if types is not None and all(piece.read.error is None for piece in found):  # else it fails, or is read again
        table = type_table(pa, table, types, run_sources(found), decided={})
    write_parquet_tables(pa, task[-1], table.column_names, iter([table]), lambda n: None, schema=table.schema)
    return table.column_names, found


def take_found(found: list[PieceFound], pieces: Any, progress: Callable[[str, int], None] | None,
               bad: BadRecords | None = None) -> int:
    """The rows of a run read by a worker, its evidence taken by ``pieces`` (a PieceTypes,
    or None), the records it left out by ``bad``."""
    rows = 0
    for piece in found:
        if pieces is not None:
            pieces.add(piece.name, piece.rows, piece.evidence)
        piece.tell(bad)
        rows += piece.rows
    if progress:
        progress("read", rows)
    return rows


def run_sources(found: list[PieceFound]) -> SourceNames:
    """The input of each row of a run's table."""
    sources = SourceNames([], [])
    row = 0
    for piece in found:
        sources.add(row, piece.name)
        row += piece.rows
    return sources


class GroupTask(NamedTuple):
    """One row group to encode: rows sliced from the runs' Arrow files, in the output's
    columns and types, into a Parquet file of its own."""

    slices: list[tuple[str, int, int, bool]]  # Arrow file, first row, rows, whether its run ends there
    names: list[str]
    types: Any
    decided: Decisions
    sources: SourceNames
    first_row: int
    path: str
    compression: str | None = None


def row_group_tasks(
    runs: list[tuple[str, int]], names: list[str], types: Any, decided: Decisions, sources: SourceNames, scratch: str,
    first_group: int = 0, complete_only: bool = False, tag: str = "", size: int = writers.ROW_GROUP_ROWS,
    compression: str | None = None,
) -> list[GroupTask]:
    """The row groups of ``size`` rows over the runs (Arrow file, rows), in order, from the
    ``first_group``-th on, to be compressed with ``compression``; with ``complete_only`` not
    the last one if it is not full (more runs may follow). ``tag`` makes the files' names
    unique."""
    tasks: list[GroupTask] = []
    total = sum(rows for _, rows in runs)
    run, offset = 0, first_group * size  # the run holding the next row, and the row inside it
    while run < len(runs) and offset >= runs[run][1]:
        offset -= runs[run][1]
        run += 1
    for first in range(first_group * size, total, size):
        want = min(size, total - first)
        if complete_only and want < size:
            break
        slices = []
        while want:
            path, rows = runs[run]
            take = min(want, rows - offset)
            if take:
                slices.append((path, offset, take, offset + take == rows))
            want -= take
            offset += take
            if offset == rows:
                run, offset = run + 1, 0
        path = os.path.join(scratch, f"group-{first // size}{tag}.parquet")
        tasks.append(GroupTask(slices, names, types, decided, sources, first, path, compression))
    return tasks


def encode_row_group(task: GroupTask) -> int:
    """Encodes one row group (in a worker); returns its rows."""
    pa = import_pyarrow()
    pieces = []
    for path, first, rows, _ in task.slices:
        with pa.memory_map(path) as source:
            pieces.append(aligned(pa, pa.ipc.open_file(source).read_all().slice(first, rows), task.names))
    table = pa.concat_tables(pieces, promote_options="permissive") if len(pieces) > 1 else pieces[0]
    schema = None
    if task.types is not None:
        table = type_table(pa, table, task.types, task.sources, decided=task.decided, first_row=task.first_row)
        schema = typed_schema(pa, task.names, task.types, task.decided)
    write_row_group(pa, task.path, task.names, table, schema, compression=task.compression,
                    row_group_rows=max(1, int(table.num_rows)))
    return int(table.num_rows)


def describe_group(task: GroupTask, noted: Any) -> str:
    return f"encoding the row group from row {task.first_row}"


TextTask = tuple[str, str, list[str], str, "str | None"]
"""A run's rows of CSV or JSON Lines to write in a worker: its Arrow file, the format, the
output's columns, the file to write, the delimiter (None: the format's)."""


def write_text_run(task: TextTask) -> int:
    """A run's rows in the output's columns, as the writers of ``kestrabel.writers`` make
    them (in a worker), into a file of their own; returns the rows. The rows of the runs,
    one after the other behind the header, are the output."""
    from . import _native

    ipc_path, fmt, names, out_path, delimiter = task
    pa = import_pyarrow()
    rows = _native.text_rows(fmt, names, delimiter=delimiter)
    count = 0
    with pa.memory_map(ipc_path) as source, open(out_path, "wb") as out:
        for run in writers.text_runs(fmt, pa.ipc.open_file(source).read_all().to_batches(), delimiter):
            text, n = rows.rows(run)
            out.write(text)
            count += n
    return count


def describe_text(task: TextTask, noted: Any) -> str:
    return f"writing the rows read into '{os.path.basename(task[0])}'"


UnifyTask = tuple[str, list[str], Any, Decisions, SourceNames]
"""A part of a dataset to write again: its file, the columns, the TypeRequest, the types
decided and the inputs of its rows."""


def unify_part(task: UnifyTask) -> None:
    """Rewrites one Parquet file of a dataset in the unified schema and the types decided
    (in a worker)."""
    import pyarrow.parquet as pq

    part_path, names, types, decided, sources = task
    pa = import_pyarrow()
    table = pq.read_table(part_path)
    schema = None
    if types is not None:
        table = type_table(pa, aligned(pa, table, names), types, sources, decided=decided)
        schema = typed_schema(pa, names, types, decided)
    write_parquet_tables(pa, part_path + ".unified", names, iter([table]), lambda n: None, schema=schema)
    os.replace(part_path + ".unified", part_path)


def describe_unify(task: UnifyTask, noted: Any) -> str:
    return f"writing '{os.path.basename(task[0])}' again in the dataset's schema"
