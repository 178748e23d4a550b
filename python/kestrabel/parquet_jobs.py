"""One Parquet file from runs read on worker processes, its row groups encoded on the same
workers while later runs are still being read.

The workers read the runs (``jobs.read_run``) in order of submission; as soon as the runs
before a row group's last row are read, the row group is queued for encoding with the
columns known so far, behind the reading still to do, so workers that would wait for the
last runs encode instead. Later runs can only add columns at the end of the union: a row
group encoded without them is encoded again once every run is read. With inferred types
nothing is encoded before every run is read, as the types are decided over all of them.
The main process then puts the row groups into the output in order
(``kestrabel.parquet_splice``).

Errors come as one read gives them: a run's error once the runs before it are read, then a
row group's (a value that does not fit its type) in row order.
"""

from __future__ import annotations

import os
from collections.abc import Callable
from typing import IO, Any

from . import jobs, writers
from .bad_records import BadRecords
from .parquet_splice import ParquetSplice
from .path_column import OPTION as PATH_OPTION, last_name
from .typed import PieceTypes, SourceNames
from .workers import Workers

__all__ = ["OneParquetFile"]


class OneParquetFile:
    """The runs of ``tasks`` (``jobs.read_run``'s) read and their row groups encoded on
    ``pool``: ``read`` first, then ``write``."""

    def __init__(self, pool: Workers, tasks: list[Any], options: dict[str, Any], pieces: PieceTypes | None,
                 scratch: str, progress: Callable[[str, int], None] | None, compression: str | None = None,
                 row_group_rows: int | None = None, bad: BadRecords | None = None) -> None:
        self._bad = bad
        self._pool = pool
        self._tasks = tasks
        self._check = jobs.RunCheck()
        self._compression = compression
        self._group_rows = writers.ROW_GROUP_ROWS if row_group_rows is None else row_group_rows
        self._pieces = pieces
        self._scratch = scratch
        self._progress = progress
        self._early = pieces is None or not pieces.request.infer
        self._union: dict[str, None] = dict.fromkeys(options.get("columns", ()))
        self._path_column = options.get(PATH_OPTION)
        self.counts: list[int] = []  # the rows of each run read, in order
        self._read: dict[int, tuple[str, Any]] = {}  # run -> its reply, until the runs before it are read
        self._run_of: dict[int, int] = {}  # ticket -> run
        self._groups: list[jobs.GroupTask] = []  # in row order
        self._group_of: dict[int, str] = {}  # ticket -> the group's file
        self._encoded: dict[str, tuple[str, Any]] = {}  # the group's file -> its reply
        self._generation = 0

    def read(self) -> list[str]:
        """Reads every run; returns the union of their columns."""
        for k, task in enumerate(self._tasks):
            self._run_of[self._pool.submit(jobs.read_run, task, jobs.describe_run)] = k
        while len(self.counts) < len(self._tasks):
            self._wait()
        return list(self._union)

    def _wait(self) -> None:
        ticket, kind, value = self._pool.next_done()
        if ticket in self._run_of:
            self._read[self._run_of.pop(ticket)] = (kind, value)
            self._take()
        else:
            self._encoded[self._group_of.pop(ticket)] = (kind, value)

    def _take(self) -> None:
        taken = len(self.counts)
        while len(self.counts) in self._read:
            run = len(self.counts)
            kind, value = self._read.pop(run)
            if kind == "error":
                raise value
            task = self._tasks[run]
            names, found = self._check.take(task[0], value, lambda pieces: jobs.read_run(jobs.with_pieces(task, pieces)))[1]
            self._union.update(dict.fromkeys(names))
            last_name(self._union, self._path_column)
            self.counts.append(jobs.take_found(found, self._pieces, self._progress, self._bad))
        if self._early and taken < len(self.counts) < len(self._tasks):
            self._plan(complete_only=True)

    def _plan(self, complete_only: bool) -> None:
        """Queues the row groups after those planned, over the runs read so far."""
        names = list(self._union)
        if not names:
            return
        pieces = self._pieces
        runs = [(task[-1], rows) for task, rows in zip(self._tasks, self.counts)]
        planned = jobs.row_group_tasks(runs, names, None if pieces is None else pieces.request,
                                       {} if pieces is None else pieces.decided,
                                       SourceNames() if pieces is None else pieces.sources, self._scratch,
                                       len(self._groups), complete_only, f"-{self._generation}",
                                       self._group_rows, self._compression)
        self._generation += 1
        for task in planned:
            self._submit(task)
        self._groups.extend(planned)

    def _submit(self, task: jobs.GroupTask) -> None:
        self._group_of[self._pool.submit(jobs.encode_row_group, task, jobs.describe_group)] = task.path

    def write(self, out: IO[bytes], tick: Callable[[int], None]) -> None:
        """After ``read``: every row group in the final columns, into ``out`` in order. Each
        run's Arrow file is removed once the last row group cut from it is in."""
        names = list(self._union)
        for g, task in enumerate(self._groups):
            if task.names != names:  # encoded before a later run added columns
                stem = os.path.splitext(task.path)[0]
                self._groups[g] = task._replace(names=names, path=f"{stem}-again.parquet")
                self._submit(self._groups[g])
        self._plan(complete_only=False)
        splice = ParquetSplice(out)
        for task in self._groups:
            while task.path not in self._encoded:
                self._wait()
            kind, value = self._encoded.pop(task.path)
            if kind == "error":
                raise value
            splice.add(task.path)
            os.unlink(task.path)
            for path, _, _, ends_run in task.slices:
                if ends_run:
                    os.unlink(path)
            tick(value)
        splice.finish()
        while self._pool.busy:  # row groups encoded in columns that were not the last
            self._wait()
