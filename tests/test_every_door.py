"""The reader's promises through every door: each function of kestrabel_kernels and
kestrabel._native, the readers of kestrabel.tables and the command. Ctrl-C stops a call within
moments, a FIFO without a writer blocks only the thread that opens it, and endless input is
read in bounded memory."""
import os
import select
import signal
import subprocess
import sys
import threading
import time

import pytest

from test_hostile_input import fifo, interrupted_in_child, latency_allowance, many_records, rss_allowance  # noqa: F401

NATIVE = "from kestrabel import _native, tables\n"

# The loops' bodies stand on lines of their own: when a try block starts with a one-line
# `while True: call`, CPython 3.11 and 3.12 can raise a signal's exception at the loop's jump
# outside the try (python/cpython#108214), with plain NumPy calls as well.
INTERRUPTIBLE = {
    "count /dev/zero": ("", "kk.count_xml_records('/dev/zero')"),
    "next /dev/zero": ("it = kk.stream_xml_file('/dev/zero', 10)", "next(it)"),
    "count big file": ("", "while True:\n    kk.count_xml_records(DOC)"),
    "next big file": ("", "while True:\n    next(kk.stream_xml_file(DOC, 2**64 - 1))"),
    "open FIFO": ("", "kk.stream_xml_file(FIFO, 10)"),
    "count FIFO": ("", "kk.count_xml_records(FIFO)"),
    "read FIFO": ("import os; writer = os.open(FIFO, os.O_RDWR); it = kk.stream_xml_file(FIFO, 10)", "next(it)"),
    "keyed_hash": ("KEYS = np.arange(2**24, dtype=np.uint64)", "while True:\n    kk.keyed_hash(1, 'n', KEYS, 3)"),
    "inv_norm_cdf": ("U = np.full(2**24, 0.25)", "while True:\n    kk.inv_norm_cdf(U)"),
    "_native.keyed_hash": ("from kestrabel import _native\nKEYS = np.arange(2**24, dtype=np.uint64)",
                           "while True:\n    _native.keyed_hash(1, 'n', KEYS, 3, None, 2)"),
    "_native.inv_norm_cdf out": ("from kestrabel import _native\nU = np.full(2**24, 0.25)\nOUT = np.empty(2**24)",
                                 "while True:\n    _native.inv_norm_cdf(U, OUT, 1)"),
    # the package's own native reader, with and without options
    "_native.read_batches /dev/zero": (NATIVE + "it = _native.read_batches('/dev/zero', 10)", "next(it)"),
    "_native.read_batches options /dev/zero": (
        NATIVE + "it = _native.read_batches('/dev/zero', 10, record='r', attributes=True)", "next(it)"),
    "_native.read_batches big file": (NATIVE, "while True:\n    list(_native.read_batches(DOC, 2**64 - 1))"),
    "_native.read_batches part big file": (
        NATIVE, "while True:\n    list(_native.read_batches(DOC, 2**64 - 1, part_end=2**40, record='rec'))"),
    "_native.read_batches open FIFO": (NATIVE, "_native.read_batches(FIFO, 10)"),
    "_native.count_records FIFO": (NATIVE, "_native.count_records(FIFO)"),
    "_native.count_records record /dev/zero": (NATIVE, "_native.count_records('/dev/zero', 'rec')"),
    "_native.count_records path big file": (NATIVE, "while True:\n    _native.count_records(DOC, 'r/rec')"),
    "_native.part_starts FIFO": (NATIVE, "_native.part_starts(FIFO, [10])"),
    # the package's readers, whose inputs reach the native reader through a pipe when they are
    # not regular files
    "tables.read_arrow /dev/zero": (NATIVE, "tables.read_arrow('/dev/zero')"),
    "tables.read_arrow options /dev/zero": (NATIVE, "tables.read_arrow('/dev/zero', record='r', attributes=True)"),
    "tables.iter_arrow_batches /dev/zero": (NATIVE + "it = tables.iter_arrow_batches('/dev/zero')", "next(it)"),
    "tables.read_arrow big file on threads": (NATIVE, "while True:\n    tables.read_arrow(DOC, attributes=True)"),
    "tables.count_records /dev/zero": (NATIVE, "tables.count_records('/dev/zero')"),
    "tables.read_arrow FIFO": (NATIVE, "tables.read_arrow(FIFO)"),
}


@pytest.mark.parametrize("setup, call", INTERRUPTIBLE.values(), ids=INTERRUPTIBLE.keys())
def test_ctrl_c_raises_keyboard_interrupt_in_every_call(tmp_path, fifo, setup, call):
    doc = many_records(tmp_path / "doc.xml", 200_000)
    latency, lines, _ = interrupted_in_child(call, f"DOC = {doc!r}\nFIFO = {fifo!r}\n{setup}")
    # an interrupted iterator ends as after a read error
    assert lines == ["KeyboardInterrupt"] + (["ended"] if "it = " in setup else []), lines
    assert latency < latency_allowance(), latency


ENDLESS = {
    "stream_xml_file": "it = kk.stream_xml_file('/dev/zero', 10)",
    "_native.read_batches": NATIVE + "it = _native.read_batches('/dev/zero', 10)",
    "_native.read_batches options": NATIVE + "it = _native.read_batches('/dev/zero', 10, record='r', attributes=True)",
    "tables.iter_arrow_batches": NATIVE + "it = tables.iter_arrow_batches('/dev/zero')",
}


@pytest.mark.parametrize("setup", ENDLESS.values(), ids=ENDLESS.keys())
def test_endless_input_in_bounded_memory(setup):
    # /dev/zero is one endless text run before any markup: it is skipped, never gathered
    _, lines, peak = interrupted_in_child("next(it)", setup, wait=2.0, limit_mb=1024)
    assert lines == ["KeyboardInterrupt", "ended"]
    assert peak < rss_allowance(160), peak


OPENERS = {
    "stream_xml_file": "list(kk.stream_xml_file(FIFO, 10))",
    "count_xml_records": "kk.count_xml_records(FIFO)",
    "_native.read_batches": "list(_native.read_batches(FIFO, 10))",
    "_native.read_batches options": "list(_native.read_batches(FIFO, 10, record='a', attributes=True))",
    "_native.count_records": "_native.count_records(FIFO, 'a')",
    "_native.part_starts": "_native.part_starts(FIFO, [1])",
    "tables.read_arrow": "tables.read_arrow(FIFO)",
    "tables.iter_arrow_batches": "list(tables.iter_arrow_batches(FIFO))",
    "tables.count_records": "tables.count_records(FIFO)",
}

# While one thread waits in the call for a writer, the main thread ticks for half a second: a
# lock held meanwhile would freeze it until the parent opens the FIFO for writing, a second later.
TICKING_CHILD = """
import sys, threading, time
import kestrabel_kernels as kk
from kestrabel import _native, tables
FIFO = sys.argv[1]
print("ready", flush=True)
opener = threading.Thread(target=lambda: {call}, daemon=True)
end = time.monotonic() + 0.5
opener.start()
ticks = 0
while time.monotonic() < end:
    ticks += 1
    time.sleep(0.001)
print(ticks, flush=True)
opener.join(60)
print("done" if not opener.is_alive() else "stuck", flush=True)
"""


@pytest.mark.parametrize("call", OPENERS.values(), ids=OPENERS.keys())
def test_a_fifo_without_a_writer_blocks_only_its_own_thread(fifo, call):
    pytest.importorskip("pyarrow", exc_type=ImportError)
    with subprocess.Popen([sys.executable, "-c", TICKING_CHILD.format(call=call), fifo], stdout=subprocess.PIPE,
                          text=True) as child:
        try:
            assert child.stdout.readline() == "ready\n"
            time.sleep(1.0)
            write_document(fifo)
            if not select.select([child.stdout], [], [], 30)[0]:
                pytest.fail("the child did not go on once the FIFO had a writer")
            ticks, ended = child.stdout.readline(), child.stdout.readline()
            assert child.wait(timeout=60) == 0
        finally:
            if child.poll() is None:
                child.kill()
    assert int(ticks) > 50 and ended == "done\n", (ticks, ended)


def write_document(fifo):
    """Writes a small document into `fifo` once a reader waits to open it (without blocking
    this process, whatever the reader does)."""
    deadline = time.monotonic() + 30
    while True:
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError:  # ENXIO: no reader yet
            assert time.monotonic() < deadline, "no reader opened the FIFO"
            time.sleep(0.01)
    try:
        os.write(fd, b"<root><a>1</a></root>")
    finally:
        os.close(fd)


def test_the_command_stops_at_ctrl_c_on_endless_input(tmp_path):
    # `(printf '<r><!--'; yes) | kestrabel convert - -o out.csv`: an endless comment is read, not
    # waited for, when the signal comes
    out = tmp_path / "out.csv"
    argv = [sys.executable, "-c", "import signal, sys; signal.signal(signal.SIGINT, signal.default_int_handler); "
            "from kestrabel import cli; sys.exit(cli.main(sys.argv[1:]))", "convert", "-", "-o", str(out)]
    with subprocess.Popen(argv, stdin=subprocess.PIPE, stderr=subprocess.PIPE) as child:
        feeder = threading.Thread(target=feed_endless_comment, args=(child.stdin,), daemon=True)
        feeder.start()
        time.sleep(1.0)
        child.send_signal(signal.SIGINT)
        try:
            status = child.wait(timeout=30)
        except subprocess.TimeoutExpired:
            child.kill()
            pytest.fail("the command went on reading after SIGINT")
    assert status == 130
    assert os.listdir(tmp_path) == []


def feed_endless_comment(pipe):
    try:
        pipe.write(b"<r><!--")
        line = b"y\n" * 4096
        while True:
            pipe.write(line)
    except (BrokenPipeError, ValueError, OSError):
        pass
