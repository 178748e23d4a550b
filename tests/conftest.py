import bz2
import gzip
import lzma
import sys
import threading
import time

import numpy as np
import pytest

M64 = (1 << 64) - 1


def fnv1a64(data: bytes) -> int:
    h = 0xCBF29CE484222325
    for b in data:
        h ^= b
        h = (h * 0x100000001B3) & M64
    return h


def splitmix_finalize(z: int) -> int:
    z ^= z >> 30
    z = (z * 0xBF58476D1CE4E5B9) & M64
    z ^= z >> 27
    z = (z * 0x94D049BB133111EB) & M64
    z ^= z >> 31
    return z


def stream_state(seed: int, namespace: str) -> int:
    inner = splitmix_finalize(seed ^ 0x9E3779B97F4A7C15)
    return splitmix_finalize(inner ^ fnv1a64(namespace.encode("utf-8")))


def reference_hashes(seed, namespace, keys, draw):
    """The keyed chain computed in plain Python integers."""
    state = stream_state(seed, namespace)
    return [splitmix_finalize(splitmix_finalize(int(k) ^ state) ^ draw) for k in keys]


def to_unit(h: int) -> float:
    return (float(h >> 11) + 0.5) * 2.0**-53


def spins_during(call):
    """How often another Python thread ran while `call()` ran. With a huge switch interval the
    caller keeps the interpreter lock unless the call releases it."""
    counter = [0]
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            counter[0] += 1
            time.sleep(0)

    old = sys.getswitchinterval()
    sys.setswitchinterval(100.0)
    thread = threading.Thread(target=spin)
    try:
        thread.start()
        time.sleep(0.05)
        before = counter[0]
        call()
        during = counter[0] - before
    finally:
        stop.set()
        sys.setswitchinterval(old)
        thread.join()
    return during


def _zstd(data):
    zstandard = pytest.importorskip("zstandard")
    return zstandard.ZstdCompressor().compress(data)


COMPRESSORS = {
    "gzip": gzip.compress,
    "bzip2": bz2.compress,
    "xz": lzma.compress,
    "zstd": _zstd,
}
"""The compressed formats that inputs are read in, each as a function of the plain bytes."""


def run_cli(argv):
    """The command's main() as the console script runs it: the status, also for argparse's exits."""
    from kestrabel import cli

    try:
        return cli.main(argv)
    except SystemExit as exc:
        return exc.code


def message(path, text):
    """The text of the ValueError for a parse failure of the file at `path`."""
    return f"failed to parse XML file '{path}': {text}"


def outcomes(it, limit=12):
    """The results of successive next() calls: a batch, ("error", message) or "stop"."""
    out = []
    for _ in range(limit):
        try:
            out.append(next(it))
        except StopIteration:
            out.append("stop")
            break
        except ValueError as e:
            out.append(("error", str(e)))
    return out


@pytest.fixture
def write_xml(tmp_path):
    """Writes a document (str or bytes) to a file and returns its path as str."""
    counter = iter(range(1_000_000))

    def write(content, name=None):
        path = tmp_path / (name or f"doc{next(counter)}.xml")
        path.write_bytes(content.encode("utf-8") if isinstance(content, str) else content)
        return str(path)

    return write


@pytest.fixture
def rng():
    return np.random.default_rng(20261220)


@pytest.fixture
def corrupt_gzip(tmp_path):
    """A gzip file of stored blocks with one byte changed a megabyte in: the reader meets a
    wrong end tag there, the decompressor finds the checksum wrong only at the end, megabytes
    (and more than the pipes hold) further on."""
    doc = ("<root>" + "<r><a>1</a></r>" * 800_000 + "</root>").encode()
    data = bytearray(gzip.compress(doc, compresslevel=0))
    at = data.index(b"</a>", 1 << 20)
    data[at + 2] = ord("b")
    path = tmp_path / "corrupt.xml.gz"
    path.write_bytes(data)
    return path
