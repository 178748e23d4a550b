"""Conversions on several processes: the plan of the work, one Parquet file put together
from row groups encoded apart, and compressed inputs."""

import io
import os
import subprocess
import sys

import pytest

pa = pytest.importorskip("pyarrow", exc_type=ImportError)
pq = pytest.importorskip("pyarrow.parquet", exc_type=ImportError)

from conftest import COMPRESSORS  # noqa: E402
from kestrabel import cli, convert, jobs, tables, writers  # noqa: E402
from kestrabel.inputs import open_source  # noqa: E402
from kestrabel.parquet_splice import ParquetSplice, read_footer, write_struct  # noqa: E402


def pages(f, n):
    """A document of ``n`` page records; every fourth has a field of its own file."""
    records = "".join(f'<page id="{f}-{i}"><t>{"x" * (i % 13)}</t><n>{i * 37 % 101}</n>'
                      + (f"<e{f}>v</e{f}>" if i % 4 == 0 else "") + "</page>\n" for i in range(n))
    return f"<r><head><t>h</t></head>{records}<page/></r>"


@pytest.fixture
def inputs(write_xml):
    return [write_xml(pages(f, 30 + 11 * f)) for f in range(4)]


@pytest.mark.parametrize("options", [[], ["--record", "page", "--attributes"], ["--infer-types", "--record", "page"],
                                     ["--columns", "n,t,zz"]])
@pytest.mark.filterwarnings("ignore:no record has the column")
def test_parquet_is_the_same_file_for_any_number_of_jobs(inputs, tmp_path, monkeypatch, options):
    monkeypatch.setattr(writers, "ROW_GROUP_ROWS", 7)  # row groups across the ranges and the files
    monkeypatch.setattr(convert, "MIN_JOB_BYTES", 300)
    outputs = {}
    for n in [None, 1, 2, 3, 5]:
        out = tmp_path / f"jobs{n}.parquet"
        assert cli.main(["convert", *inputs, "-o", str(out), *options, *(["--jobs", str(n)] if n else [])]) == 0
        outputs[n] = out.read_bytes()
    assert all(data == outputs[None] for data in outputs.values())
    meta = pq.read_metadata(io.BytesIO(outputs[None]))
    sizes = [meta.row_group(g).num_rows for g in range(meta.num_row_groups)]
    assert set(sizes[:-1]) == {7} and 0 < sizes[-1] <= 7
    whole = pa.concat_tables([tables.read_arrow(p, **_reader(options)) for p in inputs], promote_options="default")
    assert pq.read_table(io.BytesIO(outputs[None])).num_rows == whole.num_rows == sum(sizes)


def _reader(options):
    kwargs = {}
    if "--record" in options:
        kwargs["record"] = "page"
    if "--attributes" in options:
        kwargs["attributes"] = True
    if "--columns" in options:
        kwargs["columns"] = options[options.index("--columns") + 1].split(",")
    return kwargs


@pytest.mark.parametrize("write_options", [{}, {"compression": "zstd", "use_dictionary": False},
                                           {"write_page_index": True, "bloom_filter_options": {"a": {}}}])
def test_row_groups_written_apart_splice_into_one_file(tmp_path, write_options):
    table = pa.table({"a": [f"v{i % 17}" if i % 5 else None for i in range(3000)],
                      "b": [str(i) for i in range(3000)], "c": [i / 3 for i in range(3000)]})
    groups = [table.slice(start, 1000).combine_chunks() for start in range(0, 3000, 1000)]

    def written(parts):
        sink = io.BytesIO()
        try:
            writer = pq.ParquetWriter(sink, table.schema, **write_options)
        except TypeError:
            pytest.skip("this pyarrow lacks the option")
        with writer:
            for part in parts:
                writer.write_table(part)
        return sink.getvalue()

    one_writer = written(groups)
    meta, start = read_footer(one_writer)
    assert write_struct(meta) == one_writer[start:-8]  # the footer read and written back
    out = io.BytesIO()
    splice = ParquetSplice(out)
    parts = []
    for k, group in enumerate(groups):
        path = tmp_path / f"{k}.parquet"
        parts.append(written([group]))
        path.write_bytes(parts[-1])
        splice.add(str(path))
    splice.finish()
    spliced = out.getvalue()
    assert pq.read_table(io.BytesIO(spliced)).equals(table)
    if "write_page_index" not in write_options:
        assert spliced == one_writer
        return
    # One writer keeps page indexes and bloom filters together at its end; here each stays
    # behind its row group, and the footer points at each where it now lies.
    for g, part in enumerate(parts):
        assert _indexes(spliced, g) == _indexes(part, 0) != []


def _indexes(data, group):
    """The bytes of the page indexes and bloom filters of one row group's chunks."""
    meta, _ = read_footer(data)
    found = []
    row_group = dict((f[0], f[2]) for f in meta)[4][1][group]
    for chunk in dict((f[0], f[2]) for f in row_group)[1][1]:
        fields = dict((f[0], f[2]) for f in chunk)
        column = dict((f[0], f[2]) for f in fields[3])
        for offset, length in [(fields.get(4), fields.get(5)), (fields.get(6), fields.get(7)),
                               (column.get(14), column.get(15) or 16)]:
            if offset:
                found.append(data[offset:offset + length])
    return found


@pytest.mark.parametrize("sizes, jobs_, min_bytes, record, workers, runs", [
    ([100] * 20, 8, 1000, None, 2, [10, 10]),  # small files gathered into runs of min_bytes
    ([100] * 20, 8, 5000, None, 1, [20]),  # too little for a second process
    ([100] * 3, 8, 100, None, 3, [1, 1, 1]),  # never more workers than runs
    ([4000], 2, 1000, "page", 2, [1, 1, 1, 1]),  # one file cut into ranges
    ([4000, 50, 50], 2, 1000, None, 2, [1, 2]),
    ([300, -300, 300, -300], 2, 1000, "page", 2, [2, 2]),  # a compressed file weighs 4 times its size
])
def test_the_plan_of_the_work(write_xml, sizes, jobs_, min_bytes, record, workers, runs):
    # a negative size: a gzip file of that many bytes, never cut
    paths = [write_xml(b"<r>" + b" " * (size - 8) + b"</r>\n") if size > 0 else write_xml(_gzip_of_size(-size))
             for size in sizes]
    sources = [open_source(path) for path in paths]
    try:
        plan = jobs.plan(sources, jobs_, {"record": record} if record else {}, min_bytes)
    finally:
        for source in sources:
            source.close()
    assert (plan.workers, [len(run) for run in plan.runs]) == (workers, runs)
    pieces = [piece for run in plan.runs for piece in run]
    assert [p.path for p in pieces if p.start == 0] == paths  # every input once, in order
    assert sum(p.size for p in pieces) == sum(size if size > 0 else -4 * size for size in sizes)


def _gzip_of_size(size):
    """A gzip file of exactly ``size`` bytes (its name in the header pads it)."""
    import gzip

    plain = gzip.compress(b"<r/>", mtime=0)
    name = b"n" * (size - len(plain) - 1)
    return plain[:3] + bytes([plain[3] | 8]) + plain[4:10] + name + b"\0" + plain[10:]


@pytest.mark.parametrize("fmt", ["csv", "parquet", "folder"])
def test_compressed_inputs_on_several_processes(write_xml, tmp_path, monkeypatch, fmt):
    pytest.importorskip("zstandard")
    monkeypatch.setattr(convert, "MIN_JOB_BYTES", 200)
    inputs = [write_xml(COMPRESSORS[kind](pages(f, 25).encode()), name=f"g{f}.xml.{kind}")
              for f, kind in enumerate(["gzip", "bzip2", "xz", "zstd"])]
    inputs.append(write_xml(pages(9, 40), name="plain.xml"))
    plain = tmp_path / "plain.csv"
    assert cli.main(["convert", *inputs, "-o", str(plain), "--record", "page"]) == 0
    out = tmp_path / ("ds" if fmt == "folder" else f"jobs.{fmt}")
    target = f"{out}/" if fmt == "folder" else str(out)
    assert cli.main(["convert", *inputs, "-o", target, "--record", "page", "--jobs", "3"]) == 0
    if fmt == "csv":
        assert out.read_bytes() == plain.read_bytes()
    else:
        whole = pa.concat_tables([tables.read_arrow(p, record="page") for p in inputs], promote_options="default")
        assert whole.num_rows == 4 * 26 + 41
        assert pq.read_table(out).to_pylist() == whole.to_pylist()


def test_piped_input_is_not_read_on_several_processes(tmp_path):
    done = subprocess.run([sys.executable, "-m", "kestrabel", "convert", "-", "-o", str(tmp_path / "t.csv"),
                           "--jobs", "2"], input=pages(0, 5), capture_output=True, text=True)
    assert done.returncode == 1
    assert done.stderr == "kestrabel: error: reading on several processes needs regular files, not '<stdin>'\n"
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("broken", [False, True])
def test_errors_are_those_of_one_process(write_xml, tmp_path, monkeypatch, capsys, broken):
    # A value that does not fit its type early on, and (or not) an ill-formed file later:
    # the reading error wins, as the first pass reads everything before converting.
    monkeypatch.setattr(writers, "ROW_GROUP_ROWS", 5)
    monkeypatch.setattr(convert, "MIN_JOB_BYTES", 300)
    inputs = [write_xml(pages(0, 30).replace("<n>37</n>", "<n>x</n>"))]
    inputs += [write_xml(pages(f, 30)) for f in range(1, 4)]
    if broken:
        inputs.append(write_xml(pages(4, 30).replace("</page>\n<page/>", "</pagex>")))
    messages = []
    for extra in [[], ["--jobs", "3"]]:
        out = tmp_path / "t.parquet"
        assert cli.main(["convert", *inputs, "-o", str(out), "--dtype", "n=int64", *extra]) == 1
        messages.append(capsys.readouterr().err)
        assert not out.exists()
    assert messages[0] == messages[1]  # one line naming the file and the fault
    fault = "ill-formed document" if broken else "doc0.xml': column 'n': 'x' is not an int64"
    assert messages[0].startswith("kestrabel: error: ") and fault in messages[0], messages[0]
