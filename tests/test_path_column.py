"""include_path_column: the input of each row as a last dictionary column, the same through
every door (the readers, the conversions on one process and on several, Dask, the command)."""

import csv
import io
import json
import os
import uuid

import pytest

pa = pytest.importorskip("pyarrow", exc_type=ImportError)
pq = pytest.importorskip("pyarrow.parquet", exc_type=ImportError)

from kestrabel import cli, convert, jobs, tables, writers  # noqa: E402
from kestrabel.inputs import open_source  # noqa: E402

PATH_TYPE = pa.dictionary(pa.int32(), pa.string())


def pages(f, n):
    """``n`` page records; a later field appears only in file 1, so the union grows past the path column."""
    records = "".join(f"<page><t>{f}-{i}</t><n>{i}</n>" + ("<late>x</late>" if f == 1 and i > 3 else "")
                      + "</page>\n" for i in range(n))
    return f"<r>{records}</r>"


@pytest.fixture
def inputs(tmp_path, monkeypatch):
    """Three files in their own folder, in glob order, small enough that a few bytes make a job."""
    folder = tmp_path / "in"
    folder.mkdir()
    paths = []
    for f, n in enumerate([9, 14, 6]):
        path = folder / f"part{f}.xml"
        path.write_text(pages(f, n))
        paths.append(str(path))
    monkeypatch.setattr(convert, "MIN_JOB_BYTES", 300)  # ranges and runs of several files on workers
    monkeypatch.setattr(writers, "ROW_GROUP_ROWS", 5)
    return paths


@pytest.mark.parametrize("options", [{}, {"record": "page"}])
def test_the_jobs_cases_gather_several_files_into_a_run(inputs, options):
    # Otherwise the --jobs cases below would not show a run's pieces keeping their own inputs.
    sources = [open_source(p) for p in inputs]
    try:
        plan = jobs.plan(sources, 3, options, convert.MIN_JOB_BYTES)
    finally:
        for source in sources:
            source.close()
    assert plan.workers > 1 and any(len({piece.label for piece in run}) > 1 for run in plan.runs)


def expected(paths, name="path"):
    """The rows of every file, one read each, and the path column as it should be."""
    whole = pa.concat_tables([tables.read_arrow(p) for p in paths], promote_options="default")
    labels = [p for p in paths for _ in range(tables.read_arrow(p).num_rows)]
    return {**whole.to_pydict(), name: labels}, [*whole.column_names, name]


def _text_rows(path, fmt):
    with open(path, encoding="utf-8", newline="") as f:
        if fmt == "jsonl":
            rows = [json.loads(line) for line in f]
            return list(rows[0]), {k: [r[k] for r in rows] for k in rows[0]}
        reader = csv.reader(f)
        names = next(reader)
        rows = list(reader)
        return names, {k: [row[i] or None for row in rows] for i, k in enumerate(names)}


def read_back(path, fmt, name="path"):
    """The names and values of an output; a Parquet output's path column must be a dictionary."""
    if fmt in ("csv", "jsonl"):
        return _text_rows(path, fmt)
    table = pq.read_table(path)
    assert table.schema.field(name).type == PATH_TYPE
    return table.column_names, table.to_pydict()


CONVERSIONS = {
    "csv": ("csv", None),
    "jsonl": ("jsonl", None),
    "parquet": ("parquet", None),
    "csv --jobs": ("csv", 3),
    "jsonl --jobs": ("jsonl", 3),
    "parquet --jobs": ("parquet", 3),
}


@pytest.mark.parametrize("fmt, jobs", CONVERSIONS.values(), ids=CONVERSIONS.keys())
@pytest.mark.parametrize("record", [None, "page"])
def test_conversions_name_each_rows_input(inputs, tmp_path, fmt, jobs, record):
    out = tmp_path / f"out.{fmt}"
    convert.convert_files(inputs, out, jobs=jobs, record=record, include_path_column=True)
    want, names = expected(inputs)
    assert read_back(out, fmt) == (names, want)


@pytest.mark.parametrize("fmt, jobs", CONVERSIONS.values(), ids=CONVERSIONS.keys())
def test_command_with_a_glob_and_a_name(inputs, tmp_path, fmt, jobs):
    out = tmp_path / f"out.{fmt}"
    pattern = os.path.join(os.path.dirname(inputs[0]), "part*.xml")
    argv = ["convert", pattern, "-o", str(out), "--path-column", "source"]
    assert cli.main(argv + (["--jobs", str(jobs), "--record", "page"] if jobs else [])) == 0
    want, names = expected(inputs, "source")
    assert read_back(out, fmt, "source") == (names, want)


def test_command_path_column_without_a_name(inputs, tmp_path):
    out = tmp_path / "out.csv"
    assert cli.main(["convert", inputs[0], "-o", str(out), "--path-column"]) == 0
    assert _text_rows(out, "csv")[0] == ["t", "n", "path"]


@pytest.mark.parametrize("jobs", [1, 3])
def test_dataset_parts_keep_the_dictionary(inputs, tmp_path, jobs):
    out = tmp_path / "ds"
    convert.convert_to_dataset(inputs, out, jobs=jobs, record="page", include_path_column=True)
    table = pq.read_table(out)
    want, names = expected(inputs)
    assert table.schema.field("path").type == PATH_TYPE
    assert (table.column_names, table.to_pydict()) == (names, want)


@pytest.mark.parametrize("jobs", [2, 3, 5])
def test_parquet_with_a_path_column_is_the_same_file_for_any_jobs(inputs, tmp_path, jobs):
    one, several = tmp_path / "one.parquet", tmp_path / "several.parquet"
    convert.convert_files(inputs, one, record="page", include_path_column=True)
    convert.convert_files(inputs, several, record="page", jobs=jobs, include_path_column=True)
    assert one.read_bytes() == several.read_bytes()


def _batches(path, **kwargs):
    """The batches of iter_arrow_batches, each checked to end in the path column, as one table."""
    batches = list(tables.iter_arrow_batches(path, 4, **kwargs))
    assert len(batches) > 1 and all(b.column_names[-1] == "src" for b in batches)
    whole = pa.concat_tables(batches, promote_options="permissive")
    return whole.select([*(c for c in whole.column_names if c != "src"), "src"])


READERS = {  # the reader, and whether the file is cut into parts read on threads
    "read_arrow threads": (lambda p, **kw: tables.read_arrow(p, record="page", **kw), True),
    "read_arrow one thread": (lambda p, **kw: tables.read_arrow(p, use_threads=False, **kw), False),
    "iter_arrow_batches": (_batches, False),
}


@pytest.mark.parametrize("read, cut", READERS.values(), ids=READERS.keys())
@pytest.mark.parametrize("types", [{}, {"infer_types": True}, {"dtype": "Int64"}, {"dtype": {"n": "int64"}}])
def test_readers_leave_the_path_column_untyped(inputs, monkeypatch, read, cut, types):
    if cut:
        monkeypatch.setattr("kestrabel.parts.PART_BYTES", 64)
        monkeypatch.setattr(pa, "cpu_count", lambda: 4)
    kwargs = {"dtype": "string"} if types.get("dtype") == "Int64" else types  # t holds text
    table = read(inputs[1], include_path_column="src", **kwargs)
    assert table.column_names == ["t", "n", "late", "src"]
    assert table.schema.field("src").type == PATH_TYPE
    assert table.column("src").to_pylist() == [inputs[1]] * 14
    if types:
        assert table.schema.field("n").type == (pa.string() if "Int64" in str(types) else pa.int64())


def test_read_pandas_gives_a_category_on_either_backend(inputs):
    for backend in ["numpy_nullable", "pyarrow"]:
        frame = tables.read_pandas(inputs[0], include_path_column=True, dtype_backend=backend, dtype="Int64",
                                   columns=["n"])
        assert list(frame.columns) == ["n", "path"]
        assert str(frame["path"].dtype) == "category" and str(frame["n"].dtype) == "Int64"
        assert list(frame["path"]) == [inputs[0]] * 9


def _memory_url(path):
    fsspec = pytest.importorskip("fsspec")
    url = f"memory://path-column-{uuid.uuid4().hex}/" + os.path.basename(path)
    with fsspec.open(url, "wb") as f, open(path, "rb") as source:
        f.write(source.read())
    return url, url


INPUT_KINDS = {  # what is given, and the name the path column holds
    "file object": lambda p: (open(p, "rb"), p),
    "file object without a name": lambda p: (io.BytesIO(open(p, "rb").read()), "<BytesIO>"),
    "URL": _memory_url,
}


@pytest.mark.parametrize("given", INPUT_KINDS.values(), ids=INPUT_KINDS.keys())
def test_each_kind_of_input_is_named(inputs, given):
    source, name = given(inputs[0])
    try:
        assert tables.read_arrow(source, include_path_column=True).column("path").to_pylist() == [name] * 9
    finally:
        if hasattr(source, "close"):
            source.close()


DASK_LAYOUTS = {
    "files gathered": {},
    "a file each": {"files_per_partition": 1},
    "two a partition": {"files_per_partition": 2},
    "byte ranges": {"record": "page", "blocksize": 150},
}


@pytest.mark.parametrize("layout", DASK_LAYOUTS.values(), ids=DASK_LAYOUTS.keys())
def test_dask_partitions_name_their_files(inputs, layout):
    kdask = pytest.importorskip("kestrabel.dask")
    pytest.importorskip("dask.dataframe")
    pattern = os.path.join(os.path.dirname(inputs[0]), "part*.xml")
    frame = kdask.read_xml(pattern, include_path_column=True, **layout)
    assert list(frame.dtypes.index)[-1] == "path"
    assert list(frame.dtypes["path"].categories) == inputs  # known categories, as read_csv has them
    computed = frame.compute()
    want, names = expected(inputs)
    assert list(computed.columns) == names
    assert str(computed["path"].dtype) == "category"
    assert list(computed["path"]) == want["path"]
    assert list(computed["late"].astype(object).where(computed["late"].notna(), None)) == want["late"]


def _dask_read(paths, **kw):
    kdask = pytest.importorskip("kestrabel.dask")
    return kdask.read_xml(paths, **kw).compute()


COLLISIONS = {
    "read_arrow": lambda p, out: tables.read_arrow(p, include_path_column="t"),
    "iter_arrow_batches": lambda p, out: list(tables.iter_arrow_batches(p, include_path_column="t")),
    "read_pandas": lambda p, out: tables.read_pandas(p, include_path_column="t"),
    "convert csv": lambda p, out: convert.convert_file(p, out / "o.csv", include_path_column="t"),
    "convert parquet --jobs": lambda p, out: convert.convert_file(p, out / "o.parquet", jobs=2, record="page",
                                                                  include_path_column="t"),
    "dask": lambda p, out: _dask_read([p], include_path_column="t"),
}


@pytest.mark.parametrize("call", COLLISIONS.values(), ids=COLLISIONS.keys())
def test_a_field_of_the_path_columns_name_is_an_error(inputs, tmp_path, call):
    with pytest.raises(ValueError, match=r"the records of '.*part1\.xml' have a field 't', the name of the path column"):
        call(inputs[1], tmp_path)
    assert not (tmp_path / "o.csv").exists() and not (tmp_path / "o.parquet").exists()


@pytest.mark.parametrize("kwargs, text", [
    ({"columns": ["n", "path"]}, "columns lists 'path', the name of the path column"),
    ({"dtype": {"path": "string"}}, "dtype names 'path', the path column"),
])
def test_options_that_name_the_path_column_are_refused(inputs, tmp_path, kwargs, text):
    with pytest.raises(ValueError, match=text):
        tables.read_arrow(inputs[0], include_path_column=True, **kwargs)
    with pytest.raises(ValueError, match=text):
        convert.convert_file(inputs[0], tmp_path / "o.csv", include_path_column=True, **kwargs)


@pytest.mark.parametrize("value, error", [(1, TypeError), ("", ValueError)])
def test_include_path_column_takes_a_bool_or_a_name(inputs, value, error):
    with pytest.raises(error):
        tables.read_arrow(inputs[0], include_path_column=value)
