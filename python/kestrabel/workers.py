"""Local worker processes for the conversions that run on several processes (``jobs=``).

A ``Workers`` pool hands each task to an idle process and gives the results back in task
order. It keeps track of which task each process holds, so a process that dies (killed,
out of memory) ends the work with ``WorkerDied`` naming the input that it was reading,
not with a bare broken pool.

A worker never outlives the process that started it: each watches a pipe whose only
writing end the parent holds. When the parent goes, however it goes (also ``kill -9``),
the pipe reaches its end; the worker then removes the scratch paths it was given (the
parent can no longer do it) and exits at once, even in the middle of a task.
"""

from __future__ import annotations

import os
import shutil
import signal
import threading
from collections import deque
from collections.abc import Callable, Iterable, Iterator, Sequence
from concurrent.futures.process import BrokenProcessPool
from typing import Any

__all__ = ["Inline", "WorkerDied", "Workers", "note"]

_parent: Any = None  # in a worker, the connection to the parent


def note(value: Any) -> None:
    """In a worker, tells the parent how far the current task got (what a message about
    its death then names); does nothing elsewhere."""
    if _parent is not None:
        _parent.send(("note", value))


class WorkerDied(BrokenProcessPool):
    """A worker process ended in the middle of a task; the message names the task's input."""


def _remove(paths: Sequence[str]) -> None:
    for path in paths:
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path, ignore_errors=True)
        else:
            try:
                os.unlink(path)
            except OSError:
                pass


def _watch_parent(lifeline: Any, orphans: Sequence[str]) -> None:
    """Waits for the parent's end of the lifeline to close, then cleans up and exits."""
    try:
        lifeline.recv()
    except (EOFError, OSError):
        pass
    _remove(orphans)
    os._exit(1)


# glibc's mallopt parameters: the heap kept before it is trimmed, the size from which a block
# is mapped apart (32 MiB is the most glibc takes).
_M_TRIM_THRESHOLD, _M_MMAP_THRESHOLD = -1, -3
_KEPT_HEAP, _MAPPED_FROM = 1 << 30, 32 << 20


def _keep_freed_memory() -> None:
    """Lets this process keep the memory its tasks free, for the next task: each task fills
    buffers of about the same sizes, and memory given back to the system and taken again
    costs a page fault per page (half of a worker's page faults). Only for glibc, and only
    in a worker, whose whole process is this pool's."""
    import ctypes

    try:
        mallopt = ctypes.CDLL(None).mallopt
    except (OSError, AttributeError):  # not glibc
        return
    mallopt(_M_TRIM_THRESHOLD, _KEPT_HEAP)
    mallopt(_M_MMAP_THRESHOLD, _MAPPED_FROM)


def _serve(conn: Any, lifeline: Any, parents_end: Any, orphans: Sequence[str]) -> None:
    """A worker's life: tasks from ``conn`` until told to stop or the parent goes."""
    if parents_end is not None:  # forked: the copy of the lifeline's writing end must not keep it open
        parents_end.close()
    _keep_freed_memory()
    # Ctrl-C reaches the whole process group: the parent decides, and stops the workers.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    for name in ("SIGTERM", "SIGHUP"):  # a handler inherited from the command would not apply here
        signal.signal(getattr(signal, name), signal.SIG_DFL)
    global _parent
    _parent = conn
    threading.Thread(target=_watch_parent, args=(lifeline, orphans), name="kestrabel-lifeline", daemon=True).start()
    while True:
        try:
            item = conn.recv()
        except (EOFError, OSError):
            return
        if item is None:
            return
        function, task = item
        try:
            reply: tuple[str, Any] = ("ok", function(task))
        except BaseException as exc:  # handed to the parent, which raises it in task order
            reply = ("error", exc)
        try:
            conn.send(reply)
        except Exception as exc:  # what cannot be pickled goes as its text
            failure = reply[1] if reply[0] == "error" else exc
            conn.send(("error", RuntimeError(f"{type(failure).__name__}: {failure}")))


def _how(exitcode: int | None) -> str:
    if exitcode is not None and exitcode < 0:
        try:
            return f"killed by {signal.Signals(-exitcode).name}"
        except ValueError:
            return f"killed by signal {-exitcode}"
    return f"exit status {exitcode}"


class Inline:
    """What ``Workers`` does, in this process: for work too small to pay for another one."""

    def map(self, function: Callable[[Any], Any], tasks: Iterable[Any],
            describe: Callable[[Any, Any], str]) -> Iterator[Any]:
        return map(function, tasks)

    def __enter__(self) -> Inline:
        return self

    def __exit__(self, *exc_info: object) -> None:
        pass


class Workers:
    """``count`` worker processes; ``orphans`` are the scratch paths that a worker removes
    when it finds its parent gone. Use it as a context manager: on the way out the workers
    are stopped (ended at once if the work failed or was interrupted)."""

    def __init__(self, count: int, orphans: Sequence[str] = ()) -> None:
        import multiprocessing

        context = multiprocessing.get_context()
        lifeline, parents_end = context.Pipe(duplex=False)
        self._lifeline = parents_end
        forked = context.get_start_method() == "fork"
        self._conns: list[Any] = []
        self._procs: list[Any] = []
        self._queue: deque[tuple[int, Callable[[Any], Any], Any, Callable[[Any, Any], str]]] = deque()
        self._holding: dict[int, tuple[int, Any, Callable[[Any, Any], str]]] = {}  # worker -> ticket, task
        self._noted: dict[int, Any] = {}
        self._tickets = 0
        try:
            for _ in range(count):
                mine, theirs = context.Pipe()
                proc = context.Process(target=_serve, name="kestrabel-worker", daemon=True,
                                       args=(theirs, lifeline, parents_end if forked else None, list(orphans)))
                proc.start()
                theirs.close()
                self._conns.append(mine)
                self._procs.append(proc)
            self._idle = list(range(count))[::-1]
        except BaseException:
            self.close(failed=True)
            raise
        finally:
            lifeline.close()

    @property
    def pids(self) -> list[int]:
        return [proc.pid for proc in self._procs]

    def submit(self, function: Callable[[Any], Any], task: Any, describe: Callable[[Any, Any], str]) -> int:
        """Queues ``function(task)`` behind the tasks submitted before it and returns its
        ticket; ``describe(task, noted)`` is what the message says a dead worker was doing,
        with the last value its task gave ``note`` (None if none)."""
        ticket = self._tickets
        self._tickets += 1
        self._queue.append((ticket, function, task, describe))
        self._dispatch()
        return ticket

    @property
    def busy(self) -> bool:
        """Whether a submitted task has not finished yet."""
        return bool(self._queue or self._holding)

    def _dispatch(self) -> None:
        while self._idle and self._queue:
            worker = self._idle.pop()
            ticket, function, task, describe = self._queue.popleft()
            self._holding[worker] = (ticket, task, describe)
            self._noted.pop(worker, None)
            try:
                self._conns[worker].send((function, task))
            except OSError:  # it died idle: its sentinel tells
                pass

    def next_done(self) -> tuple[int, str, Any]:
        """Waits for a submitted task to finish: its ticket, ``"ok"`` or ``"error"``, and its
        result or exception. Raises ``WorkerDied`` if its worker dies first."""
        from multiprocessing.connection import wait

        while True:
            waited = {self._conns[w]: w for w in self._holding} | {self._procs[w].sentinel: w for w in self._holding}
            for ready in wait(list(waited)):
                worker = waited[ready]
                if worker not in self._holding:
                    continue
                conn = self._conns[worker]
                try:  # what a worker sent before it ended is still read
                    reply = conn.recv() if ready is conn or conn.poll() else None
                except (EOFError, OSError):
                    reply = None
                _, task, describe = self._holding[worker]
                if reply is None:
                    self._procs[worker].join(1.0)
                    doing = describe(task, self._noted.get(worker))
                    raise WorkerDied(f"a worker process died ({_how(self._procs[worker].exitcode)}) while {doing}")
                if reply[0] == "note":
                    self._noted[worker] = reply[1]
                    continue
                ticket, _, _ = self._holding.pop(worker)
                self._idle.append(worker)
                self._dispatch()
                return ticket, reply[0], reply[1]

    def map(self, function: Callable[[Any], Any], tasks: Iterable[Any],
            describe: Callable[[Any, Any], str]) -> Iterator[Any]:
        """The results of ``function(task)`` for each task, in task order, each task run by
        an idle worker; a task's exception is raised where its result would come."""
        tickets = [self.submit(function, task, describe) for task in tasks]
        done: dict[int, tuple[str, Any]] = {}
        try:
            for ticket in tickets:
                while ticket not in done:
                    finished, kind, value = self.next_done()
                    done[finished] = (kind, value)
                kind, value = done.pop(ticket)
                if kind == "error":
                    raise value
                yield value
        finally:
            if self.busy:  # left early: the workers' replies would reach the next caller
                self.close(failed=True)

    def close(self, failed: bool = False) -> None:
        """Stops the workers: asks them to end once their work is done or, if ``failed``,
        ends them at once."""
        for conn, proc in zip(self._conns, self._procs):
            if not failed and proc.is_alive():
                try:
                    conn.send(None)
                except OSError:
                    pass
            else:
                proc.kill()
        for conn, proc in zip(self._conns, self._procs):
            proc.join()
            conn.close()
        self._lifeline.close()
        self._conns, self._procs, self._idle = [], [], []
        self._queue.clear()
        self._holding.clear()

    def __enter__(self) -> Workers:
        return self

    def __exit__(self, exc_type: object, *rest: object) -> None:
        self.close(failed=exc_type is not None)
