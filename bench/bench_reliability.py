#!/usr/bin/env python3
"""Exit with daemon threads inside calls, Ctrl-C latency, and the peak memory of hostile streams.

    python3 bench/bench_reliability.py [--exits N] [--interrupts N]

Every case runs in a fresh process:
- exits: four daemon threads loop one lock-releasing call while the main thread ends; counts the
  runs that exit normally (the target is all of them);
- Ctrl-C: SIGINT is sent while a call runs; prints the median and the largest time until the
  child reports KeyboardInterrupt (the target is half a second);
- memory: peak address space (VmPeak) and resident size (VmHWM) of /dev/zero read for a few
  seconds, a 2,000-field record after a batch of 100,000 rows, and sparse batches read whole.
"""
import argparse
import os
import re
import selectors
import signal
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

RECORD = b"<rec><id>%d</id><v>text &amp; more</v></rec>\n"

EXIT_CALLS = {
    "count_xml_records": "kk.count_xml_records(SMALL)",
    "stream_xml_file": "kk.stream_xml_file(SMALL, 10)",
    "next": "next(kk.stream_xml_file(SMALL, 2**64 - 1))",
    "keyed_hash": "kk.keyed_hash(1, 'ns', KEYS, 3)",
    "keyed_uniforms": "kk.keyed_uniforms(1, 'ns', KEYS, 3)",
    "inv_norm_cdf": "kk.inv_norm_cdf(U)",
    "_native.inv_norm_cdf": "_native.inv_norm_cdf(U, None, 2)",
}

EXIT_CODE = """
import threading, time
import numpy as np
import kestrabel_kernels as kk
from kestrabel import _native
SMALL = {small!r}
KEYS = np.arange(2_000_000, dtype=np.uint64)
U = np.full(2_000_000, 0.3)
def work():
    while True:
        {call}
for _ in range(4):
    threading.Thread(target=work, daemon=True).start()
time.sleep(0.3)
"""

# Loop bodies on lines of their own: a try block that starts with a one-line `while True: call`
# can see a signal's exception raised outside it on CPython 3.11 and 3.12 (python/cpython#108214).
INTERRUPTED_CALLS = {
    "count_xml_records /dev/zero": ("", "kk.count_xml_records('/dev/zero')"),
    "next /dev/zero": ("it = kk.stream_xml_file('/dev/zero', 10)", "next(it)"),
    "count_xml_records FIFO": ("", "kk.count_xml_records(FIFO)"),
    "stream_xml_file FIFO (open)": ("", "kk.stream_xml_file(FIFO, 10)"),
    "count_xml_records large file": ("", "while True:\n    kk.count_xml_records(BIG)"),
    "next large file": ("", "while True:\n    next(kk.stream_xml_file(BIG, 2**64 - 1))"),
    "keyed_hash 1e8": ("KEYS = np.arange(100_000_000, dtype=np.uint64)",
                       "while True:\n    kk.keyed_hash(1, 'ns', KEYS, 3)"),
    "inv_norm_cdf 1e8": ("U = np.full(100_000_000, 0.3)", "while True:\n    kk.inv_norm_cdf(U)"),
    "_native.inv_norm_cdf 1e8, 2 threads": ("from kestrabel import _native\nU = np.full(100_000_000, 0.3)",
                                            "while True:\n    _native.inv_norm_cdf(U, None, 2)"),
}

INTERRUPTED_CODE = """
import numpy as np
import kestrabel_kernels as kk
BIG, FIFO = {big!r}, {fifo!r}
{setup}
print("ready", flush=True)
try:
{body}
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
"""

STATUS = ("import re; s = open('/proc/self/status').read(); "
          "print('peak', *(int(re.search(k + r':\\s+(\\d+)', s)[1]) // 1024 for k in ('VmPeak', 'VmHWM')))")


def exits(folder, runs):
    small = os.path.join(folder, "small.xml")
    with open(small, "wb") as f:
        f.write(b"<r>" + b"".join(RECORD % i for i in range(20_000)) + b"</r>")
    print(f"exit with four daemon threads inside the call ({runs} runs each)")
    for name, call in EXIT_CALLS.items():
        normal = 0
        for _ in range(runs):
            proc = subprocess.run([sys.executable, "-c", EXIT_CODE.format(small=small, call=call)],
                                  capture_output=True, timeout=120)
            normal += proc.returncode == 0
        print(f"  {name:20s} {normal}/{runs} normal exits")


def interrupts(folder, runs):
    big = os.path.join(folder, "big.xml")
    with open(big, "wb") as f:
        f.write(b"<r>")
        for start in range(0, 2_000_000, 10_000):
            f.write(b"".join(RECORD % i for i in range(start, start + 10_000)))
        f.write(b"</r>")
    fifo = os.path.join(folder, "fifo")
    os.mkfifo(fifo)
    print(f"Ctrl-C: time from SIGINT to KeyboardInterrupt ({runs} runs each)")
    for name, (setup, body) in INTERRUPTED_CALLS.items():
        code = INTERRUPTED_CODE.format(big=big, fifo=fifo, setup=setup, body=textwrap.indent(body, "    "))
        latencies = []
        for _ in range(runs):
            proc = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                    text=True)
            assert proc.stdout.readline() == "ready\n"
            time.sleep(1.5)  # past the set-up of large arrays
            sent = time.monotonic()
            proc.send_signal(signal.SIGINT)
            selector = selectors.DefaultSelector()
            selector.register(proc.stdout, selectors.EVENT_READ)
            reported = selector.select(timeout=15) and proc.stdout.readline() == "KeyboardInterrupt\n"
            latencies.append(time.monotonic() - sent if reported else float("inf"))
            proc.kill()
            proc.wait()
        text = "no KeyboardInterrupt within 15 s" if max(latencies) == float("inf") else ""
        print(f"  {name:30s} median {statistics.median(latencies) * 1000:8.1f} ms  "
              f"max {max(latencies) * 1000:8.1f} ms  {text}")


def memory(folder):
    wide = os.path.join(folder, "wide.xml")
    with open(wide, "wb") as f:
        f.write(b"<r>" + b"".join(b"<rec><f>%d</f></rec>" % i for i in range(100_000)) + b"<rec>"
                + b"".join(b"<g%d>x</g%d>" % (i, i) for i in range(2000)) + b"</rec></r>")
    cases = {"/dev/zero, 5 s": ("import signal\n"
                                "def stop(*_): raise TimeoutError\n"
                                "signal.signal(signal.SIGALRM, stop); signal.alarm(5)\n"
                                "try:\n    next(kk.stream_xml_file('/dev/zero', 10))\n"
                                "except TimeoutError:\n    pass", 1 << 30),
             "2,000 fields after 100,000 rows": (f"it = kk.stream_xml_file({wide!r}, 100_000)\n"
                                                 "next(it); next(it)", 3 << 30)}
    for n in (6000, 10_000):
        sparse = os.path.join(folder, f"sparse{n}.xml")
        with open(sparse, "wb") as f:
            f.write(b"<r>" + b"".join(b"<rec><f%d>v</f%d></rec>" % (i, i) for i in range(n)) + b"</r>")
        cases[f"{n} records, one field name each"] = (f"next(kk.stream_xml_file({sparse!r}, 2**64 - 1))", 16 << 30)
    print("peak memory (address-space limit in brackets)")
    for name, (code, limit) in cases.items():
        child = (f"import resource\nresource.setrlimit(resource.RLIMIT_AS, ({limit}, {limit}))\n"
                 f"import kestrabel_kernels as kk\n{code}\n{STATUS}")
        proc = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True, timeout=300)
        found = re.search(r"peak (\d+) (\d+)", proc.stdout)
        outcome = (f"VmPeak {found[1]:>6s} MB  VmHWM {found[2]:>6s} MB" if proc.returncode == 0 and found
                   else f"failed ({proc.returncode}): {proc.stderr.strip()[-60:]}")
        print(f"  {name:34s} [{limit >> 30} GiB]  {outcome}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--exits", type=int, default=30, help="runs per call at exit")
    parser.add_argument("--interrupts", type=int, default=5, help="runs per call for Ctrl-C")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        exits(folder, args.exits)
        interrupts(folder, args.interrupts)
        memory(folder)


if __name__ == "__main__":
    main()
