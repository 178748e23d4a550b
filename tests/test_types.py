"""Typed columns: dtype= and infer_types= in the readers, the conversions and the command."""

import datetime
import decimal
import json

import pytest

pa = pytest.importorskip("pyarrow", exc_type=ImportError)
pd = pytest.importorskip("pandas", exc_type=ImportError)
pq = pytest.importorskip("pyarrow.parquet", exc_type=ImportError)

from kestrabel import cli, convert, tables  # noqa: E402

UTC = datetime.timezone.utc


def records(column, name="v"):
    """A document of one record per value (None: an empty element, so absent), beside a
    column 'n' that every record has."""
    items = "".join(f"<i><n>{k}</n>" + (f"<{name}/>" if v is None else f"<{name}>{v}</{name}>") + "</i>"
                    for k, v in enumerate(column))
    return f"<r>{items}</r>"


def run(argv):
    try:
        return cli.main(argv)
    except SystemExit as exc:
        return exc.code


# Values of one column, and the type inference gives it.
INFERRED = [
    (["0", "-0", "42", "-7"], pa.int64()),
    (["0", "1", "1"], pa.int64()),
    (["9223372036854775807", "-9223372036854775808"], pa.int64()),
    (["0.5", "0e3", "-0", "1e3", "1E+05", ".5", "5.", "-.5"], pa.float64()),
    (["INF", "-INF", "NaN", "2"], pa.float64()),
    (["99999999999999999999", "1.5"], pa.float64()),
    (["true", "false"], pa.bool_()),
    (["true", "0", "1"], pa.bool_()),
    (["2024-01-31", "2024-02-29"], pa.date32()),
    (["2024-01-01T10:00:00", "2024-01-01"], pa.timestamp("us")),
    (["2024-01-01T10:00:00Z", "2024-01-01T10:00:00+02:00"], pa.timestamp("us", "UTC")),
    (["2024-01-01T10:00:00.1234567Z"], pa.timestamp("ns", "UTC")),
    (["1", "2", None], pa.int64()),
]
# Values that keep their column a string.
STRINGS = [
    ["007", "1"], ["-01"], ["00.5"], ["+5"], ["+1.5"], ["1", "x"], ["1,5"], ["inf"], ["-NaN"], ["+INF"],
    ["True"], ["yes"], ["99999999999999999999"], ["2023-02-29"], ["2024-1-1"], ["2024-01-01Z"],
    ["2024-01-01T10:00:00Z", "2024-01-01T10:00:00"], ["2024-01-01T10:00"], ["0001-01-01T00:00:00.1234567"],
    [None, None],
]

READERS = {
    "read_arrow": lambda path, **kw: tables.read_arrow(path, **kw),
    "read_arrow one thread": lambda path, **kw: tables.read_arrow(path, use_threads=False, **kw),
    "merged batches": lambda path, **kw: _via_parquet(path, batch_rows=1, **kw),
}


def _via_parquet(path, **kw):
    out = path + ".parquet"
    tables.convert_file(path, out, **kw)
    return pq.read_table(out)


@pytest.mark.parametrize("reader", list(READERS))
@pytest.mark.parametrize("values, kind", INFERRED, ids=[",".join(map(str, v)) for v, _ in INFERRED])
def test_inferred_type(write_xml, reader, values, kind):
    table = READERS[reader](write_xml(records(values)), infer_types=True)
    assert table.schema.field("v").type == kind
    assert table.schema.field("n").type == pa.int64()


@pytest.mark.parametrize("reader", list(READERS))
@pytest.mark.parametrize("values", STRINGS, ids=[",".join(map(str, v)) for v in STRINGS])
def test_column_stays_string(write_xml, reader, values):
    table = READERS[reader](write_xml(records(values)), infer_types=True)
    assert table.schema.field("v").type == pa.string()
    assert table["v"].to_pylist() == values


def test_inferred_values(write_xml):
    got = tables.read_arrow(write_xml(records(["-0", "0e3", "INF", "NaN"], "f") + ""), infer_types=True)["f"]
    assert got.to_pylist()[:3] == [0.0, 0.0, float("inf")] and got.to_pylist()[3] != got.to_pylist()[3]
    stamps = tables.read_arrow(write_xml(records(["2024-01-01T10:00:00+02:00", "2024-01-01T10:00:00Z"])),
                               infer_types=True)["v"].to_pylist()
    assert stamps == [datetime.datetime(2024, 1, 1, 8, tzinfo=UTC), datetime.datetime(2024, 1, 1, 10, tzinfo=UTC)]


def test_inference_covers_every_batch(write_xml):
    # The non-number comes in the last batch: one decision over the whole file keeps it.
    path = write_xml(records(["1", "2", "3", "x"]))
    for reader in READERS.values():
        assert reader(path, infer_types=True).schema.field("v").type == pa.string()
    assert tables.read_arrow(path, batch_rows=1, infer_types=True).schema.field("v").type == pa.string()


def test_iter_arrow_batches_decides_each_batch(write_xml):
    path = write_xml(records(["1", "2", "x", None]))
    kinds = [b.schema.field("v").type for b in tables.iter_arrow_batches(path, batch_rows=2, infer_types=True)]
    assert kinds == [pa.int64(), pa.string()]
    with pytest.raises(ValueError, match="column 'v': 'x' is not an Int64"):
        list(tables.iter_arrow_batches(path, batch_rows=2, dtype={"v": "Int64"}))


# dtype forms: the Arrow type and the pandas dtype of the column [1, None] and of [1, 2].
DTYPES = [
    ("Int64", pa.int64(), "Int64"),
    ("UInt8", pa.uint8(), "UInt8"),
    ("float64", pa.float64(), "float64"),
    ("Float64", pa.float64(), "Float64"),
    ("string", pa.string(), "string"),
    (str, pa.string(), "string"),
    (pd.Int64Dtype(), pa.int64(), "Int64"),
    (pa.int32(), pa.int32(), "Int32"),
    (pa.float32(), pa.float32(), "Float32"),
    ("decimal128(12, 2)", pa.decimal128(12, 2), "object"),
    (pa.decimal128(12, 2), pa.decimal128(12, 2), "object"),
    (pa.dictionary(pa.int8(), pa.string()), pa.dictionary(pa.int8(), pa.string()), "category"),
    (pd.ArrowDtype(pa.int16()), pa.int16(), "int16[pyarrow]"),
]


@pytest.mark.parametrize("spec, arrow, pandas", DTYPES, ids=[str(d[0]) for d in DTYPES])
def test_dtype_forms(write_xml, spec, arrow, pandas):
    path = write_xml(records(["1", None]))
    assert tables.read_arrow(path, dtype={"v": spec}).schema.field("v").type == arrow
    frame = tables.read_pandas(path, dtype={"v": spec})
    assert str(frame["v"].dtype) == pandas
    assert frame["v"].isna().tolist() == [False, True]
    assert str(frame["n"].dtype) == "string"  # not named: left as it was


@pytest.mark.parametrize("spec, arrow, value", [
    ("int64", pa.int64(), 1),
    (int, pa.int64(), 1),
    ("bool", pa.bool_(), True),
    ("datetime64[ns]", pa.timestamp("ns"), pd.Timestamp("2024-01-01")),
    ("datetime64[ns, UTC]", pa.timestamp("ns", "UTC"), pd.Timestamp("2024-01-01", tz="UTC")),
    ("timestamp[ms, tz=UTC]", pa.timestamp("ms", "UTC"), pd.Timestamp("2024-01-01", tz="UTC")),
    (pa.date32(), pa.date32(), pd.Timestamp("2024-01-01")),
])
def test_dtype_without_nulls(write_xml, spec, arrow, value):
    text = {pa.bool_(): "1", pa.int64(): "1"}.get(arrow, "2024-01-01")
    path = write_xml(records([text, text]))
    assert tables.read_arrow(path, dtype={"v": spec}).schema.field("v").type == arrow
    assert tables.read_pandas(path, dtype={"v": spec})["v"].tolist() == [value, value]


def test_pandas_names_are_pandas_dtypes(write_xml):
    path = write_xml(records(["b", "a", None, "b"], "c") + "")
    frame = tables.read_pandas(path, dtype={"c": "category", "n": "int64"})
    assert frame["n"].dtype == "int64" and frame["c"].dtype == "category"
    assert frame["c"].cat.categories.tolist() == ["a", "b"]  # sorted, as pandas' astype sorts them
    floats = tables.read_pandas(write_xml(records(["1.5", None])), dtype={"v": "float64"})["v"]
    assert floats.dtype == "float64" and floats.isna().tolist() == [False, True]
    inferred = tables.read_pandas(write_xml(records(["1", None])), infer_types=True)
    assert inferred.dtypes.astype(str).tolist() == ["Int64", "Int64"]
    arrow = tables.read_pandas(write_xml(records(["true", None])), infer_types=True, dtype_backend="pyarrow")
    assert arrow["v"].dtype == pd.ArrowDtype(pa.bool_())


def test_one_dtype_for_every_column(write_xml):
    table = tables.read_arrow(write_xml(records(["7", None])), dtype="Int64")
    assert table.schema.types == [pa.int64(), pa.int64()]
    assert tables.read_arrow(write_xml(records(["x"])), dtype={"v": "string", "zz": "int64"},
                             infer_types=True).schema.types == [pa.int64(), pa.string()]


def test_xml_schema_forms_with_dtype(write_xml):
    # Asked for, a number may have a leading + or zero; Arrow's other forms are refused.
    path = write_xml(records(["+5", "007", "-0", "1"]))
    assert tables.read_arrow(path, dtype={"v": "Int64"})["v"].to_pylist() == [5, 7, 0, 1]
    assert tables.read_arrow(path, dtype={"v": "float64"})["v"].to_pylist() == [5.0, 7.0, 0.0, 1.0]
    assert tables.read_arrow(write_xml(records(["true", "0", "1"])), dtype={"v": "boolean"})["v"].to_pylist() == \
        [True, False, True]
    prices = tables.read_arrow(write_xml(records(["12.5", "+.25"])), dtype={"v": pa.decimal128(5, 2)})["v"]
    assert prices.to_pylist() == [decimal.Decimal("12.50"), decimal.Decimal("0.25")]


def test_zones(write_xml):
    path = write_xml(records(["2024-07-01T12:00:00", "2024-07-01T12:00:00Z", "2024-07-01"]))
    paris = tables.read_arrow(path, dtype={"v": pa.timestamp("s", "Europe/Paris")})["v"]
    assert [v.astimezone(UTC) for v in paris.to_pylist()] == [
        datetime.datetime(2024, 7, 1, 10, tzinfo=UTC), datetime.datetime(2024, 7, 1, 12, tzinfo=UTC),
        datetime.datetime(2024, 6, 30, 22, tzinfo=UTC)]
    with pytest.raises(ValueError, match="'2024-07-01T12:00:00Z' is not a datetime64"):
        tables.read_arrow(path, dtype={"v": "datetime64[ns]"})


@pytest.mark.parametrize("values, spec, fault", [
    (["1.5", "9,50"], "float64", "'9,50' is not a float64"),
    (["1", "0x1F"], "Int64", "'0x1F' is not an Int64"),
    (["1", "300"], "int8", "'300' is not an int8"),
    (["1", "99999999999999999999"], pa.int64(), "'99999999999999999999' is not an int64"),
    (["12.5", "12.555"], pa.decimal128(12, 2), r"'12.555' is not a decimal128\(12, 2\)"),
    (["true", "True"], "boolean", "'True' is not a boolean"),
    (["2024-02-29", "2023-02-29"], pa.date32(), r"'2023-02-29' is not a date32\[day\]"),
    (["2024-02-29", "2024-02-29T00:00:00"], pa.date32(), r"'2024-02-29T00:00:00' is not a date32\[day\]"),
    (["1", None], "int64", "a record has no value, and int64 cannot be missing \\(use 'Int64'\\)"),
    (["true", None], "bool", "a record has no value, and bool cannot be missing \\(use 'boolean'\\)"),
    (["x" * 100], "Int64", "'" + "x" * 60 + r"\.\.\.' is not an Int64"),
])
def test_conversion_errors(write_xml, values, spec, fault):
    path = write_xml(records(values))
    expected = f"^failed to convert XML file '{path}': column 'v': {fault}$"
    for batch_rows in (1, 10_000):
        with pytest.raises(ValueError, match=expected):
            tables.read_arrow(path, batch_rows, dtype={"v": spec})
    with pytest.raises(ValueError, match=expected):
        tables.convert_file(path, path + ".parquet", batch_rows=1, dtype={"v": spec})


def test_errors_name_the_first_bad_value_and_its_file(write_xml, tmp_path):
    good = write_xml(records(["1", "2"]), "good.xml")
    bad = write_xml(records(["3", None, "x", "y"]), "bad.xml")
    with pytest.raises(ValueError, match="^failed to convert XML file '.*bad.xml': column 'v': 'x' is not"):
        tables.convert_files([good, bad, good], str(tmp_path / "out.csv"), batch_rows=1, dtype={"v": "Int64"})
    assert not (tmp_path / "out.csv").exists()
    with pytest.raises(ValueError, match="bad.xml': column 'v': a record has no value"):
        tables.convert_files([good, bad], str(tmp_path / "out.parquet"), batch_rows=1, dtype={"v": "int64"})


@pytest.mark.parametrize("spec, exc", [("flt", TypeError), (pa.binary(), TypeError), ("object", TypeError),
                                       (pd.CategoricalDtype(["a"]), TypeError), ("datetime64", TypeError)])
def test_unknown_dtypes_fail_before_reading(spec, exc):
    with pytest.raises(exc):
        tables.read_arrow("no such file.xml", dtype={"v": spec})
    with pytest.raises(TypeError, match="by str"):
        tables.read_arrow("no such file.xml", dtype={1: "int64"})


def test_convert_to_dataset_types(tmp_path, monkeypatch):
    monkeypatch.setattr(convert, "MIN_JOB_BYTES", 1024)  # parts on two processes
    records_text = "".join(f'<p id="{k}"><q>{k}</q><w>{"x" if k == 250 else k}</w></p>\n' for k in range(300))
    path = tmp_path / "dump.xml"
    path.write_text(f"<dump>{records_text}</dump>")
    out = tmp_path / "ds"
    tables.convert_to_dataset(str(path), str(out), jobs=2, record="p", infer_types=True, dtype={"id": "Int32"})
    import pyarrow.dataset as ds

    schema = ds.dataset(str(out)).schema
    assert [schema.field(n).type for n in ("q", "w")] == [pa.int64(), pa.string()]
    assert ds.dataset(str(out)).to_table()["q"].to_pylist() == list(range(300))


@pytest.mark.parametrize("fmt", ["csv", "jsonl", "parquet"])
def test_command_writes_types(write_xml, tmp_path, fmt):
    src = write_xml("<r><i><a>1</a><b>2.50</b><c>true</c><d>2024-01-01T10:00:00Z</d><e>NaN</e><f>007</f></i>"
                    "<i><a>2</a><c>false</c><e>1</e></i></r>")
    out = tmp_path / f"out.{fmt}"
    assert run(["convert", src, "-o", str(out), "--infer-types", "--dtype", "b=decimal128(5, 2),f=category",
                "--batch-rows", "1"]) == 0
    if fmt == "parquet":
        schema = pq.read_schema(out)
        assert schema.types == [pa.int64(), pa.decimal128(5, 2), pa.bool_(), pa.timestamp("us", "UTC"),
                                pa.float64(), pa.dictionary(pa.int32(), pa.string())]
    elif fmt == "csv":
        assert out.read_text().splitlines() == ["a,b,c,d,e,f", "1,2.50,True,2024-01-01 10:00:00+00:00,nan,007",
                                                "2,,False,,1.0,"]
    else:
        assert [json.loads(line) for line in out.read_text().splitlines()] == [
            {"a": 1, "b": 2.5, "c": True, "d": "2024-01-01T10:00:00+00:00", "e": None, "f": "007"},
            {"a": 2, "b": None, "c": False, "d": None, "e": 1.0, "f": None}]


def test_command_type_errors(write_xml, tmp_path, capsys):
    src = write_xml(records(["1", "x"]))
    assert run(["convert", src, "-o", str(tmp_path / "o.csv"), "--dtype", "v=Int64"]) == 1
    assert f"kestrabel: error: failed to convert XML file '{src}': column 'v': 'x' is not an Int64" in \
        capsys.readouterr().err
    assert run(["convert", src, "-o", str(tmp_path / "o.csv"), "--dtype", "v=flt"]) == 2
    assert "--dtype: unknown dtype 'flt'" in capsys.readouterr().err
    assert run(["convert", src, "-o", str(tmp_path / "o.csv"), "--dtype", "v"]) == 2
    assert not (tmp_path / "o.csv").exists()


@pytest.mark.parametrize("kind", [pa.int8(), pa.int64(), pa.uint16(), pa.uint64()])
def test_nullable_integers_as_pandas_makes_them(kind):
    # Chunks cut at odd rows (offsets into their buffers), with and without nulls, and one empty.
    from kestrabel.dtypes import pandas_column

    high = 2 ** (kind.bit_width - (0 if pa.types.is_unsigned_integer(kind) else 1)) - 1
    values = pa.array([None if k % 7 == 3 else high - k % 100 if k % 2 else k % 100 for k in range(200)], kind)
    chunks = [values.slice(0, 5), values.slice(5, 0), values.slice(5, 3), values.slice(8, 150), values.slice(158)]
    column = pa.chunked_array(chunks + [pa.array(range(9), kind)], kind)
    got = pandas_column(pd, pa, column, None, "numpy_nullable")
    pandas_name = f"{'UInt' if pa.types.is_unsigned_integer(kind) else 'Int'}{kind.bit_width}"
    pd.testing.assert_extension_array_equal(got, pd.api.types.pandas_dtype(pandas_name).__from_arrow__(column))
    got[0] = 1  # a frame's column can be changed
