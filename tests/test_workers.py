"""The worker processes of ``--jobs``: results come in task order, and either a worker or
its parent dying ends the other's work cleanly, with no scratch file outliving both."""

import os
import signal
import subprocess
import sys
import time
from contextlib import nullcontext

import pytest

pytest.importorskip("pyarrow", exc_type=ImportError)

# The command, with each worker stopping in its first task on the last input of its run,
# after it says which process it is and what it reads: then a test can kill what it wants
# at a known point.
STALLING = """
import os, sys, time
from kestrabel import cli, convert, jobs

ready, convert.MIN_JOB_BYTES = sys.argv[1], int(sys.argv[2])

def stall(task):
    jobs.note(len(task[0]) - 1)
    with open(os.path.join(ready, str(os.getpid())), "w") as f:
        f.write(task[0][-1].path)
    time.sleep(600)

jobs.read_run = stall
sys.exit(cli.main(sys.argv[3:]))
"""


def _gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def _wait_for(predicate, what, seconds=60.0):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            pytest.fail(f"still waiting for {what}")
        time.sleep(0.05)


@pytest.fixture(params=[1, 2], ids=["a file a run", "two files a run"])
def stalled(write_xml, tmp_path, request):
    """Starts the command on two processes over two runs of inputs of 607 bytes; returns
    it, the workers' pids with what each reads, and the folders where scratch files could
    stay behind."""
    if not sys.platform.startswith("linux"):
        pytest.skip("reads /proc")
    files_a_run = request.param
    inputs = [write_xml("<r>" + "<i><a>x</a></i>" * 40 + "</r>", name=f"in{k}.xml") for k in range(2 * files_a_run)]
    script, ready, scratch, out = tmp_path / "stalling.py", tmp_path / "ready", tmp_path / "tmp", tmp_path / "out"
    script.write_text(STALLING)
    for folder in (ready, scratch, out):
        folder.mkdir()
    env = {**os.environ, "TMPDIR": str(scratch)}
    min_bytes = 256 if files_a_run == 1 else 1000
    command = [sys.executable, str(script), str(ready), str(min_bytes), "convert", *inputs, "-o", str(out / "t.parquet"),
               "--jobs", "2"]
    proc = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        _wait_for(lambda: len(os.listdir(ready)) == 2, "both workers to start")
        workers = {int(pid): (ready / pid).read_text() for pid in os.listdir(ready)}
        yield proc, workers, [scratch, out]
    finally:
        proc.kill()
        proc.communicate()
        for pid in workers:
            if not _gone(pid):
                os.kill(pid, signal.SIGKILL)


def test_a_killed_worker_ends_the_command_with_one_error_line(stalled):
    proc, workers, leftovers = stalled
    pid, reading = sorted(workers.items())[0]
    os.kill(pid, signal.SIGKILL)
    _, err = proc.communicate(timeout=60)
    assert proc.returncode == 1
    assert err.splitlines() == [f"kestrabel: error: a worker process died (killed by SIGKILL) while reading '{reading}'"]
    _wait_for(lambda: all(_gone(other) for other in workers), "the other worker to end")
    assert [os.listdir(folder) for folder in leftovers] == [[], []]


def test_workers_end_by_themselves_when_their_parent_is_killed(stalled):
    proc, workers, leftovers = stalled
    proc.send_signal(signal.SIGKILL)
    proc.communicate(timeout=60)
    _wait_for(lambda: all(_gone(pid) for pid in workers), "the workers to end")
    # the scratch folder and the hidden output file, which the parent had no time to remove
    _wait_for(lambda: [os.listdir(folder) for folder in leftovers] == [[], []], "the scratch files to go")


def _square_or_fail(n):
    if n == 3:
        raise ValueError("three is refused")
    if n == 4:
        raise _Unpicklable()
    return n * n


class _Unpicklable(Exception):
    def __reduce__(self):
        raise TypeError("not this one")

    def __str__(self):
        return "four"


@pytest.mark.parametrize("tasks, error", [
    ([5, 1, 2], None),
    ([1, 2, 3, 6, 7], ValueError("three is refused")),  # raised where its result would come
    ([2, 4, 3], RuntimeError("_Unpicklable: four")),  # sent as its text
])
def test_results_come_in_task_order(tasks, error):
    from kestrabel.workers import Workers

    got = []
    with pytest.raises(type(error), match=str(error)) if error else nullcontext(), Workers(2) as pool:
        for result in pool.map(_square_or_fail, tasks, lambda task, noted: f"task {task}"):
            got.append(result)
    stop = next((k for k, n in enumerate(tasks) if n in (3, 4)), len(tasks))
    assert got == [n * n for n in tasks[:stop]]
