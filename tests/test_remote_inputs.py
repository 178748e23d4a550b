"""Inputs as pandas and Dask take them: paths, pathlib paths, binary file objects (also ones
that read short), and fsspec URLs (memory://, and http:// from a local server that answers
Range requests), whole and in byte ranges, each giving exactly the table of the local file."""

import gzip
import http.server
import io
import os
import subprocess
import sys
import threading
import uuid
from pathlib import Path

import pytest

from kestrabel import cli, tables
from kestrabel.ranges import read_range

fsspec = pytest.importorskip("fsspec")
pa = pytest.importorskip("pyarrow", exc_type=ImportError)

# Records with attributes and fields, in groups (so a range can begin in another group than the
# first record's), after a prolog with a declaration, a comment and an element that is no record.
DOC = ("<?xml version='1.0' encoding='UTF-8'?>\n<!-- catalogue -->\n<root><meta><t>x</t></meta><g>"
       + "".join(f'<item n="{k}"><v>{k}</v><w>é{k % 5}</w></item>' + ("</g><g>" if k % 9 == 8 else "")
                 for k in range(4000))
       + "</g></root>\n").encode()


class ShortReads(io.RawIOBase):
    """A binary file object whose reads give 1 to 7 bytes however much is asked for."""

    def __init__(self, data):
        self._data, self._at, self._step = data, 0, 0

    def readable(self):
        return True

    def read(self, size=-1):
        self._step = self._step % 7 + 1
        n = self._step if size < 0 else min(size, self._step)
        piece = self._data[self._at: self._at + n]
        self._at += len(piece)
        return piece


class RangeHandler(http.server.SimpleHTTPRequestHandler):
    """Serves files, answering a Range request with 206 and just those bytes; records each GET."""

    requests = []

    def log_message(self, *args):
        pass

    def send_head(self):
        wanted = self.headers.get("Range")
        path = self.translate_path(self.path)
        if self.command != "GET" or wanted is None or not os.path.isfile(path):
            return super().send_head()
        data = Path(path).read_bytes()
        first, _, last = wanted.removeprefix("bytes=").partition("-")
        start, end = int(first), min(int(last) + 1 if last else len(data), len(data))
        self.send_response(206)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Range", f"bytes {start}-{end - 1}/{len(data)}")
        self.send_header("Content-Length", str(end - start))
        self.end_headers()
        self.requests.append((wanted, end - start))
        return io.BytesIO(data[start:end])


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    """The folder a local HTTP server serves (on 127.0.0.1), and its base URL."""
    folder = tmp_path_factory.mktemp("served")
    handler = lambda *args: RangeHandler(*args, directory=str(folder))  # noqa: E731
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield folder, f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    thread.join()


@pytest.fixture
def memory():
    """A fresh folder URL on fsspec's memory file system, and a writer of files in it."""
    base = f"memory://kestrabel-{uuid.uuid4().hex}"

    def put(name, data):
        with fsspec.open(f"{base}/{name}", "wb") as f:
            f.write(data)
        return f"{base}/{name}"

    yield base, put
    fs = fsspec.filesystem("memory")
    if fs.exists(base.removeprefix("memory://")):
        fs.rm(base.removeprefix("memory://"), recursive=True)


@pytest.fixture
def inputs(tmp_path, memory, served):
    """Each kind of input holding DOC, by name: a function giving a fresh one (and the local path)."""
    local = tmp_path / "doc.xml"
    local.write_bytes(DOC)
    packed = gzip.compress(DOC)
    _, put = memory
    (served[0] / "doc.xml").write_bytes(DOC)
    kinds = {
        "path": lambda: str(local),
        "pathlib": lambda: local,
        "file": lambda: open(local, "rb"),
        "short reads": lambda: ShortReads(DOC),
        "gzip BytesIO": lambda: io.BytesIO(packed),
        "memory": lambda: put("doc.xml", DOC),
        "memory gzip": lambda: put("doc.xml.gz", packed),
        "http": lambda: f"{served[1]}/doc.xml",
    }
    return kinds, str(local)


KINDS = ["path", "pathlib", "file", "short reads", "gzip BytesIO", "memory", "memory gzip", "http"]


def _batches_table(source, **options):
    return pa.concat_tables(tables.iter_arrow_batches(source, 500, **options), promote_options="permissive")


READERS = {
    "read_arrow": lambda source, **o: tables.read_arrow(source, **o),
    "read_pandas": lambda source, **o: pa.Table.from_pandas(tables.read_pandas(source, **o), preserve_index=False),
    "iter_arrow_batches": _batches_table,
    "count_records": lambda source, **o: tables.count_records(source, record=o.get("record")),
}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("reader", list(READERS))
@pytest.mark.parametrize("options", [{}, {"record": "item", "attributes": True}], ids=["default", "attributes"])
def test_every_reader_reads_every_kind_of_input_as_the_local_file(inputs, kind, reader, options):
    kinds, local = inputs
    expected = READERS[reader](local, **options)
    got = READERS[reader](kinds[kind](), **options)
    if reader == "count_records":
        assert got == expected == (4000 if options else 446)
    else:
        assert got.to_pylist() == expected.to_pylist() and got.num_rows == (4000 if options else 446)


@pytest.mark.parametrize("kind", ["file", "short reads", "memory gzip", "http"])
@pytest.mark.parametrize("fmt", ["csv", "parquet"])
def test_convert_reads_every_kind_of_input(inputs, tmp_path, kind, fmt):
    kinds, local = inputs
    tables.convert_file(local, tmp_path / f"local.{fmt}", record="item")
    tables.convert_file(kinds[kind](), tmp_path / f"other.{fmt}", record="item")
    assert (tmp_path / f"other.{fmt}").read_bytes() == (tmp_path / f"local.{fmt}").read_bytes()


def test_file_objects_are_read_from_where_they_stand_and_left_open(tmp_path):
    path = tmp_path / "junk-then-doc"
    path.write_bytes(b"not xml at all" + DOC)
    with open(path, "rb") as f:
        f.seek(len(b"not xml at all"))
        assert tables.read_arrow(f, record="item").num_rows == 4000
        assert not f.closed
    buffer = io.BytesIO(DOC)
    assert tables.count_records(buffer) == 446 and not buffer.closed


@pytest.mark.parametrize("where", ["memory", "http"])
@pytest.mark.parametrize("blocksize", [3000, 20_000])
def test_remote_byte_ranges_give_the_local_ranges_with_ranged_reads(inputs, memory, served, where, blocksize):
    kinds, local = inputs
    url = kinds[where]()
    options = {"record": "item", "attributes": True}
    ranges = tables.byte_ranges(local, blocksize)
    assert tables.byte_ranges(url, blocksize) == ranges and len(ranges) > 3
    RangeHandler.requests.clear()
    for start, end in ranges:
        remote = read_range(url, start, end, 100, options, None, {"block_size": 4096} if where == "http" else None)
        near = read_range(local, start, end, 100, options)
        # The same rows, and the same hand-over: a remote range is checked as a local one is.
        assert remote.table.to_pylist() == near.table.to_pylist()
        assert (remote.handover, remote.stop, remote.error) == (near.handover, near.stop, None)
    if where == "http":
        # Every read asked for a range and got no more than some blocks of it, never the whole file.
        assert RangeHandler.requests and all(sent < len(DOC) // 4 for _, sent in RangeHandler.requests)


MISLEADING = (b"<root>" + b"".join(
    b"<item><a>%d</a><!-- <item><a>fake</a></item> --><note><item>nested %d</item></note></item>\n" % (i, i)
    for i in range(300)) + b"</root>")


@pytest.mark.parametrize("blocksize", [97, 1000])
def test_remote_ranges_whose_cuts_mislead_give_one_read(memory, tmp_path, blocksize):
    pytest.importorskip("dask.dataframe")
    import dask

    from kestrabel import dask as kdask

    _, put = memory
    url = put("misleading.xml", MISLEADING)
    local = tmp_path / "misleading.xml"
    local.write_bytes(MISLEADING)
    expected = tables.read_pandas(local, record="item")
    with dask.config.set(scheduler="sync"):
        got = kdask.read_xml(url, record="item", blocksize=blocksize).compute().reset_index(drop=True)
    assert got.equals(expected) and len(got) == 300


@pytest.mark.parametrize("where", ["memory", "http"])
def test_dask_reads_urls_in_ranges_and_by_pattern(inputs, memory, where):
    dask = pytest.importorskip("dask")
    pytest.importorskip("dask.dataframe")
    from kestrabel import dask as kdask

    kinds, local = inputs
    url = kinds[where]()
    # Every open of a memory file gives the same file object: its tasks cannot run side by side.
    with dask.config.set(scheduler="sync" if where == "memory" else "threads"):
        expected = tables.read_pandas(local, record="item", attributes=True)
        frame = kdask.read_xml(url, record="item", attributes=True, blocksize="16KiB")
        assert frame.npartitions > 3
        assert frame.compute().reset_index(drop=True).equals(expected)
        base, put = memory
        for name in ["b.xml", "a.xml", "c.txt"]:
            put(f"some/{name}", DOC)
        both = kdask.read_xml(f"{base}/some/*.xml", record="item").compute()
        assert both.shape[0] == 8000 and kdask.read_xml(io.BytesIO(DOC)).compute().shape == (446, 5)


def test_command_reads_urls_and_their_patterns(memory, tmp_path, capsys):
    base, put = memory
    for name in ["b.xml", "a.xml"]:
        put(name, DOC)
    assert cli.main(["count", f"{base}/*.xml", "--record", "item"]) == 0
    lines = capsys.readouterr().out.splitlines()
    assert [line.split("\t")[0] for line in lines] == ["4000", "4000"]
    assert [line.rsplit("/", 1)[1] for line in lines] == ["a.xml", "b.xml"]
    assert cli.main(["convert", f"{base}/a.xml", "-o", str(tmp_path / "a.csv"), "--record", "item"]) == 0
    assert (tmp_path / "a.csv").read_bytes().count(b"\r\n") == 4001
    assert cli.main(["count", f"{base}/missing.xml"]) == 1
    assert capsys.readouterr().err == f"kestrabel: error: cannot read '{base}/missing.xml': No such file or directory\n"


@pytest.mark.parametrize("compress, name", [(gzip.compress, "gzip"), (lambda d: __import__("bz2").compress(d), "bzip2")])
def test_compressed_files_are_not_cut_into_ranges(tmp_path, memory, compress, name):
    path = tmp_path / "doc.xml.z"
    path.write_bytes(compress(DOC))
    url = memory[1]("doc.xml.z", compress(DOC))
    for where in (str(path), url):
        with pytest.raises(ValueError, match=f"^'{where}' is {name}-compressed: it cannot be cut into byte ranges"):
            tables.byte_ranges(where, 1000)
    pytest.importorskip("dask.dataframe")
    from kestrabel import dask as kdask

    for where in (str(path), url):
        with pytest.raises(ValueError, match=f"is {name}-compressed"):
            kdask.read_xml(where, record="item", blocksize=1000)
    with __import__("dask").config.set(scheduler="sync"):  # one memory file object: one task at a time
        assert kdask.read_xml(url, record="item").compute().shape == (4000, 2)  # whole, it reads


def test_wrong_kinds_of_input_are_refused(tmp_path):
    path = tmp_path / "doc.xml"
    path.write_bytes(DOC)
    with pytest.raises(ValueError, match="storage_options are for fsspec URLs, not the local path"):
        tables.read_arrow(str(path), storage_options={"anon": True})
    with open(path, encoding="utf-8") as text, pytest.raises(TypeError, match="binary file object"):
        tables.read_arrow(text)
    with pytest.raises(TypeError, match="not from a file object"):
        tables.byte_ranges(io.BytesIO(DOC), 100)


def test_fsspec_is_imported_only_for_urls(tmp_path, monkeypatch):
    path = tmp_path / "doc.xml"
    path.write_bytes(DOC)
    script = ("import io, sys\nfrom kestrabel import tables\n"
              f"tables.read_arrow({str(path)!r}); tables.read_arrow(io.BytesIO(open({str(path)!r}, 'rb').read()))\n"
              "print('fsspec' in sys.modules)\n")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, "False\n"), done.stderr
    monkeypatch.setitem(sys.modules, "fsspec", None)
    with pytest.raises(ImportError, match=r"^reading URLs needs fsspec, which is not installed: pip install fsspec$"):
        tables.read_arrow("s3://bucket/doc.xml")
