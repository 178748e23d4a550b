"""kestrabel.inputs through the helpers: standard input, pipes, FIFOs, compressed files,
paths of every kind, and the errors of files that cannot be opened."""

import errno
import gzip
import os
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from conftest import COMPRESSORS
from kestrabel import inputs, tables

DOC = "<root><r><a>1</a><b>x</b></r><r/><r><b>y</b></r><r>only text</r></root>"
EXPECTED = {"a": ["1", None, None, None], "b": ["x", None, "y", None], "r": [None, None, None, "only text"]}
FIELDLESS = "<root><r/><r/></root>"


def arrow_dict(source, batch_rows=2):
    pytest.importorskip("pyarrow", exc_type=ImportError)
    return tables.read_arrow(source, batch_rows).to_pydict()


@pytest.fixture
def fifo(tmp_path):
    """A FIFO that a thread fills with the given bytes once a reader opens it. A reader
    that opens it a second time gets an empty input after a few seconds instead of
    waiting for good."""
    threads = []
    done = threading.Event()

    def make(data, name="in.fifo"):
        path = tmp_path / name
        os.mkfifo(path)

        def feed():
            with open(path, "wb") as f:
                f.write(data)
            if not done.wait(3):
                try:
                    os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
                except OSError:  # nobody waits: fine
                    pass

        thread = threading.Thread(target=feed, daemon=True)
        thread.start()
        threads.append(thread)
        return path

    yield make
    done.set()
    for thread in threads:
        thread.join(5)


@pytest.mark.parametrize("compression", list(COMPRESSORS))
def test_compressed_inputs_are_recognised_by_their_bytes(tmp_path, compression):
    # No telling suffix: the magic bytes decide. Many batches, so the pipe fills and drains.
    records = "".join(f"<r><a>{i}</a></r>" for i in range(20_000))
    path = tmp_path / "catalogue.data"
    path.write_bytes(COMPRESSORS[compression](f"<root>{records}</root>".encode()))
    with inputs.open_source(path) as source:
        assert source.compression == compression and not source.regular
        assert source.size == path.stat().st_size
        values = [v for b in tables.iter_batches(source, 1000) for v in b.columns[0]]
    assert values == [str(i) for i in range(20_000)]


@pytest.mark.parametrize("doc", [DOC, FIELDLESS], ids=["fields", "no fields"])
def test_fifo_is_read_once(fifo, doc):
    # Records without fields used to be counted by opening the path again, which waits for
    # a second writer of a FIFO that never comes.
    pd = pytest.importorskip("pandas", exc_type=ImportError)
    frame = tables.read_pandas(fifo(doc.encode()), batch_rows=5)
    assert frame.shape == ((4, 3) if doc == DOC else (2, 0))
    assert isinstance(frame, pd.DataFrame)


# The last batch holds more than one record each time: its size must come from a count.
@pytest.mark.parametrize("batch_rows", [3, 5, 10_000])
def test_fieldless_records_of_a_pipe_stay_rows(fifo, batch_rows):
    doc = "<root>" + "<r/>" * 8 + "</root>"
    assert sum(b.num_rows for b in tables.iter_batches(fifo(doc.encode()), batch_rows)) == 8


# Each counts more than the pipes between the feeding thread and the readers hold.
COUNT_SCRIPT = {
    "gzip file": "print(tables.count_records(path))",
    "standard input": "print(tables.count_records('-'))",
    "gzip file, read, then counted": (
        "with inputs.open_source(path) as source:\n"
        "    rows = sum(b.num_rows for b in tables.iter_batches(source, 10_000))\n"
        "    print(rows, source.count_records())"
    ),
}


@pytest.mark.parametrize("how", list(COUNT_SCRIPT))
def test_counting_a_large_piped_input_ends(tmp_path, how):
    # In a child process, so that a count waiting on a full pipe fails by its timeout.
    records = 300_000
    doc = ("<root>" + "<r><a>v</a></r>" * records + "</root>").encode()
    path = tmp_path / "big.xml.gz"
    path.write_bytes(gzip.compress(doc, compresslevel=1))
    script = f"import sys\nfrom kestrabel import inputs, tables\npath = sys.argv[1]\n{COUNT_SCRIPT[how]}\n"
    done = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True, timeout=60,
                          input=doc if how == "standard input" else None)
    expected = f"{records} {records}" if "read" in how else str(records)
    assert (done.returncode, done.stdout.decode(), done.stderr) == (0, expected + "\n", b"")


def test_gzip_of_fieldless_records_keeps_rows(tmp_path):
    path = tmp_path / "noattr.xml.gz"
    path.write_bytes(gzip.compress(FIELDLESS.encode()))
    assert [b.num_rows for b in tables.iter_batches(path, 10)] == [2]


def test_standard_input(tmp_path):
    # '-' is standard input, here a pipe; the reader's messages name it.
    script = (
        "import sys\n"
        "from kestrabel import tables\n"
        "print(sum(b.num_rows for b in tables.iter_batches('-', 1)))\n"
    )
    done = subprocess.run([sys.executable, "-c", script], input=gzip.compress(FIELDLESS.encode()),
                          capture_output=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, b"2\n", b"")
    done = subprocess.run([sys.executable, "-c", script], input=b"<root><r><a>1</b></r></root>",
                          capture_output=True, timeout=60)
    assert done.returncode == 1
    assert b"ValueError: failed to parse XML file '<stdin>': ill-formed document" in done.stderr


def test_paths_of_every_kind(tmp_path, monkeypatch, write_xml):
    src = Path(write_xml(DOC, name="doc.xml"))
    monkeypatch.setenv("HOME", str(tmp_path))
    assert arrow_dict(src) == EXPECTED
    assert arrow_dict("~/doc.xml") == EXPECTED
    assert sum(b.num_rows for b in tables.iter_batches(Path("~") / "doc.xml")) == 4


@pytest.mark.parametrize("helper", ["read_arrow", "read_pandas", "iter_batches", "convert_file"])
def test_files_that_cannot_be_opened(tmp_path, helper):
    module = {"read_arrow": "pyarrow", "read_pandas": "pandas"}.get(helper)
    if module:
        pytest.importorskip(module, exc_type=ImportError)
    out = tmp_path / "out.csv"

    def call(path):
        if helper == "iter_batches":
            return list(tables.iter_batches(path))
        if helper == "convert_file":
            return tables.convert_file(path, out)
        return getattr(tables, helper)(path)

    missing = tmp_path / "missing.xml"
    with pytest.raises(FileNotFoundError) as caught:
        call(missing)
    assert (caught.value.errno, caught.value.filename) == (errno.ENOENT, str(missing))
    with pytest.raises(IsADirectoryError) as caught:
        call(tmp_path)
    assert (caught.value.errno, caught.value.filename) == (errno.EISDIR, str(tmp_path))
    if os.geteuid() != 0:  # root reads anything
        locked = tmp_path / "locked.xml"
        locked.write_text(DOC)
        locked.chmod(0)
        with pytest.raises(PermissionError) as caught:
            call(locked)
        assert (caught.value.errno, caught.value.filename) == (errno.EACCES, str(locked))
    assert not out.exists()


CUT_OFF = "Compressed file ended before the end-of-stream marker was reached"

READERS = {
    "iter_batches": lambda path: list(tables.iter_batches(path)),
    "read_arrow": lambda path: arrow_dict(path),
    "count_records": tables.count_records,
}


@pytest.mark.parametrize("reader", list(READERS))
@pytest.mark.parametrize("compression", list(COMPRESSORS))
@pytest.mark.parametrize("keep", [0.5, -20])
def test_cut_compressed_input_is_a_value_error(tmp_path, compression, reader, keep):
    # zstd's reader stops quietly inside a cut frame: the rows before the cut must not pass
    # for the whole file.
    data = COMPRESSORS[compression](("<root>" + "<r><a>1</a><b>x</b></r>" * 5000 + "</root>").encode())
    path = tmp_path / "cut.xml.compressed"
    path.write_bytes(data[: int(len(data) * keep) if isinstance(keep, float) else keep])
    expected = f"cannot read the {compression}-compressed input '{path}': {CUT_OFF}"
    with pytest.raises(ValueError) as caught:
        READERS[reader](path)
    assert str(caught.value) == expected


@pytest.mark.parametrize("reader", list(READERS))
def test_corrupt_compressed_input_is_reported_as_such(corrupt_gzip, reader):
    # The reader's XML fault is a consequence of the corrupt data: the decompressor's wins.
    with pytest.raises(ValueError) as caught:
        READERS[reader](corrupt_gzip)
    assert str(caught.value).startswith(f"cannot read the gzip-compressed input '{corrupt_gzip}': CRC check failed")


def test_zstd_cut_anywhere_but_between_frames_is_an_error(tmp_path):
    # Frames of every kind: with and without checksum and content size, a skippable frame,
    # and raw, RLE and compressed blocks.
    zstandard = pytest.importorskip("zstandard")
    plain = zstandard.ZstdCompressor(write_checksum=False, write_content_size=False)
    checked = zstandard.ZstdCompressor(write_checksum=True)
    frames = [
        checked.compress(b"<root><r><a>1</a></r>"),
        b"\x5a\x2a\x4d\x18" + (5).to_bytes(4, "little") + b"skip!",
        plain.compress(b" " * 300_000 + b"<r><b>" + os.urandom(150).hex().encode() + b"</b></r>"),
        checked.compress(b"<r><a>3</a></r></root>"),
    ]
    data = b"".join(frames)
    ends = {sum(map(len, frames[: k + 1])) for k in range(len(frames))}
    path = tmp_path / "cut.zst"
    failed_at = []
    for size in range(4, len(data) + 1):  # the first four bytes tell that it is zstd
        path.write_bytes(data[:size])
        try:
            tables.count_records(path)
        except ValueError as exc:
            assert str(exc).endswith(CUT_OFF), (size, str(exc))
            failed_at.append(size)
    assert set(failed_at) == set(range(4, len(data) + 1)) - ends
    assert tables.count_records(path) == 3


def test_abandoned_reading_stops_the_feeding_thread(tmp_path):
    # A pipe fuller than its buffer, left after the first batch: closing the iterator
    # must not leave the thread blocked on a full pipe.
    path = tmp_path / "big.xml.gz"
    path.write_bytes(gzip.compress(("<root>" + "<r><a>v</a></r>" * 200_000 + "</root>").encode()))
    before = threading.active_count()
    batches = tables.iter_batches(path, 10)
    assert next(batches).num_rows == 10
    batches.close()
    assert threading.active_count() == before


def test_zstd_without_the_package_is_an_import_error(tmp_path, monkeypatch):
    path = tmp_path / "doc.zst"
    path.write_bytes(b"\x28\xb5\x2f\xfd" + b"\0" * 16)
    monkeypatch.setitem(sys.modules, "zstandard", None)
    with pytest.raises(ImportError, match=r"needs the zstandard package: pip install zstandard$"):
        inputs.open_source(path)


def test_expand_paths(tmp_path, monkeypatch):
    for name in ["b.xml", "a.xml", "c.txt", "[x].xml"]:
        (tmp_path / name).write_text("<root/>")
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("HOME", str(tmp_path))
    assert inputs.expand_paths(["*.xml", "-", "c.txt", "~/c.txt", "none*.xml", "[x].xml"]) == [
        "[x].xml", "a.xml", "b.xml", "-", "c.txt", str(tmp_path / "c.txt"), "none*.xml", "[x].xml",
    ]
