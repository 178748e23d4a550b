"""kestrabel.tables (batches and whole files as pyarrow / pandas) and kestrabel.keyed."""

import numpy as np
import pytest

import kestrabel
from conftest import reference_hashes, to_unit
from kestrabel import keyed, tables

# Batches of one record have the columns (m, b), (b, c), (d, m): the union in first-occurrence
# order is m, b, c, d, not sorted; c is always absent.
DOC = """<root>
  <r><m>1</m><b>x</b></r>
  <r><b>y</b><c>  </c></r>
  <r><d>4</d><m>5</m></r>
</root>"""
EXPECTED = {
    "m": ["1", None, "5"],
    "b": ["x", "y", None],
    "c": [None, None, None],
    "d": [None, None, "4"],
}
BATCH = (["b", "a"], [["1", None], [None, "2"]])


def pandas_columns(frame):
    pd = pytest.importorskip("pandas", exc_type=ImportError)
    return {name: [None if v is pd.NA else v for v in frame[name]] for name in frame.columns}


class TestBatches:
    def test_batch_to_arrow(self):
        pa = pytest.importorskip("pyarrow", exc_type=ImportError)
        table = tables.batch_to_arrow(BATCH)
        assert table.schema == pa.schema([("b", pa.string()), ("a", pa.string())])
        assert table.to_pydict() == {"b": ["1", None], "a": [None, "2"]}

    def test_batch_to_pandas(self):
        pytest.importorskip("pandas", exc_type=ImportError)
        frame = tables.batch_to_pandas(BATCH)
        assert list(frame.columns) == ["b", "a"]
        assert all(str(t) == "string" for t in frame.dtypes)
        assert pandas_columns(frame) == {"b": ["1", None], "a": [None, "2"]}

    def test_batch_without_columns_keeps_its_rows(self):
        pytest.importorskip("pandas", exc_type=ImportError)
        pytest.importorskip("pyarrow", exc_type=ImportError)
        assert tables.batch_to_pandas(([], []), num_rows=3).shape == (3, 0)
        assert tables.batch_to_arrow(([], []), num_rows=3).num_rows == 3

    def test_iter_arrow_batches_keeps_each_batch_own_columns(self, write_xml):
        pytest.importorskip("pyarrow", exc_type=ImportError)
        batches = list(tables.iter_arrow_batches(write_xml(DOC), batch_rows=1))
        assert [b.column_names for b in batches] == [["m", "b"], ["b", "c"], ["d", "m"]]
        assert [b.to_pydict() for b in batches][2] == {"d": ["4"], "m": ["5"]}


@pytest.mark.parametrize("batch_rows", [1, 2, 10_000])
class TestWholeFile:
    def test_read_arrow(self, write_xml, batch_rows):
        pa = pytest.importorskip("pyarrow", exc_type=ImportError)
        table = tables.read_arrow(write_xml(DOC), batch_rows=batch_rows)
        assert table.column_names == list(EXPECTED)
        assert set(table.schema.types) == {pa.string()}
        assert table.to_pydict() == EXPECTED

    def test_read_pandas(self, write_xml, batch_rows):
        pd = pytest.importorskip("pandas", exc_type=ImportError)
        frame = tables.read_pandas(write_xml(DOC), batch_rows=batch_rows)
        assert list(frame.columns) == list(EXPECTED)
        assert all(isinstance(t, pd.StringDtype) for t in frame.dtypes)
        assert frame.index.equals(pd.RangeIndex(3))
        assert pandas_columns(frame) == EXPECTED

    def test_records_without_fields_stay_rows(self, write_xml, batch_rows):
        # Batches made only of field-less records carry no row count of their own.
        pytest.importorskip("pandas", exc_type=ImportError)
        pytest.importorskip("pyarrow", exc_type=ImportError)
        mixed = write_xml("<root><r/><r> <!-- no field --> </r><r/><r><a>1</a></r><r/></root>")
        assert pandas_columns(tables.read_pandas(mixed, batch_rows)) == {"a": [None, None, None, "1", None]}
        assert tables.read_arrow(mixed, batch_rows).to_pydict() == {"a": [None, None, None, "1", None]}
        only_empty = write_xml("<root><r/><r/><r/></root>")
        assert tables.read_pandas(only_empty, batch_rows).shape == (3, 0)
        assert tables.read_arrow(only_empty, batch_rows).num_rows == 3
        assert sum(b.num_rows for b in tables.iter_batches(only_empty, batch_rows)) == 3


def test_whole_file_errors_are_the_readers(write_xml):
    pytest.importorskip("pandas", exc_type=ImportError)
    bad = write_xml("<root><r><a>1</b></r></root>")
    with pytest.raises(ValueError, match="ill-formed document: expected `</a>`, but `</b>` was found"):
        tables.read_pandas(bad)


def test_helpers_import_without_pandas_and_pyarrow(monkeypatch):
    monkeypatch.setitem(__import__("sys").modules, "pandas", None)
    monkeypatch.setitem(__import__("sys").modules, "pyarrow", None)
    keys = np.array([0, 1, 2], dtype=np.uint64)
    assert keyed.keyed_hash(0, "abc", keys, 0).tolist() == WORKED_HASHES
    with pytest.raises(ImportError, match="pyarrow"):
        tables.batch_to_arrow(BATCH)
    with pytest.raises(ImportError, match="pandas"):
        tables.batch_to_pandas(BATCH)


# The worked example: seed 0, namespace "abc", keys 0, 1, 2, draw 0.
WORKED_HASHES = [0xA66B042C20233645, 0x87C91532C76CF91C, 0x6E7DB5C4A7036A4B]
WORKED_UNIFORMS = [0.6500704391220438, 0.5304120301220117, 0.4316056828602208]


def accepted_keys():
    """Ways of writing the keys 0, 1, 2 that convert to uint64 without loss."""
    cases = {f"ndarray {t}": np.array([0, 1, 2], dtype=t) for t in
             ["int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", ">u8", ">i4"]}
    cases["strided view"] = np.array([0, 9, 1, 9, 2], dtype=np.int64)[::2]
    cases["list of int"] = [0, 1, 2]
    cases["list of bool and int"] = [False, True, 2]
    cases["list of mixed numpy ints"] = [np.uint64(0), np.int64(1), np.uint8(2)]
    cases["object ndarray"] = np.array([0, 1, 2], dtype=object)
    cases["tuple"] = (0, 1, 2)
    return cases


@pytest.mark.parametrize("keys", list(accepted_keys().values()), ids=list(accepted_keys()))
def test_keyed_accepts_lossless_integer_keys(keys):
    h = kestrabel.keyed_hash(0, "abc", keys, 0)
    u = kestrabel.keyed_uniforms(0, "abc", keys, 0)
    assert isinstance(h, np.ndarray) and h.dtype == np.uint64 and h.tolist() == WORKED_HASHES
    assert isinstance(u, np.ndarray) and u.dtype == np.float64 and u.tolist() == WORKED_UNIFORMS


def test_keyed_bool_keys_and_uint64_extremes():
    assert keyed.keyed_hash(0, "abc", np.array([False, True]), 0).tolist() == WORKED_HASHES[:2]
    big = [(1 << 64) - 1, 1 << 63]
    expected = reference_hashes(42, "users", big, 7)
    assert keyed.keyed_hash(42, "users", big, 7).tolist() == expected
    assert keyed.keyed_hash(42, "users", np.array(big, dtype=np.uint64), 7).tolist() == expected
    assert keyed.keyed_uniforms(42, "users", big, 7).tolist() == [to_unit(h) for h in expected]


def test_keyed_keeps_shape():
    keys = np.arange(6, dtype=np.int32).reshape(2, 3)
    h = keyed.keyed_hash(5, "grid", keys, 1)
    assert h.shape == (2, 3)
    assert h.ravel().tolist() == reference_hashes(5, "grid", range(6), 1)


@pytest.mark.parametrize("dtype", ["int64", "uint8", "Int64", "UInt16", "boolean", "int64[pyarrow]", "category"])
def test_keyed_series_keep_index_and_name(dtype):
    pd = pytest.importorskip("pandas", exc_type=ImportError)
    if "pyarrow" in dtype:
        pytest.importorskip("pyarrow", exc_type=ImportError)
    values = [False, True, False] if dtype == "boolean" else [2, 0, 1]
    series = pd.Series(values, index=["x", "y", "z"], name="id", dtype=dtype)
    expected_keys = [int(v) for v in values]
    h = keyed.keyed_hash(0, "abc", series, 0)
    u = keyed.keyed_uniforms(0, "abc", series, 0)
    for result, dt, expected in [
        (h, np.uint64, reference_hashes(0, "abc", expected_keys, 0)),
        (u, np.float64, [to_unit(x) for x in reference_hashes(0, "abc", expected_keys, 0)]),
    ]:
        assert isinstance(result, pd.Series) and result.dtype == dt and result.name == "id"
        assert list(result.index) == ["x", "y", "z"]
        assert result.tolist() == expected


def rejected_keys():
    cases = [
        ("float array", np.array([0.0, 1.0]), TypeError),
        ("float list", [1.5, 2], TypeError),
        ("integral floats in a list", [1.0, 2], TypeError),
        ("float32 array", np.array([1, 2], dtype=np.float32), TypeError),
        ("complex", [1j], TypeError),
        ("negative int array", np.array([3, -1]), ValueError),
        ("negative in a list", [1, -1], ValueError),
        ("negative with a huge int", [-1, (1 << 64) - 1], ValueError),
        ("too large", [1 << 64], ValueError),
        ("None", [1, None], ValueError),
        ("NaN in an object array", np.array([1, float("nan")], dtype=object), ValueError),
        ("string", ["1"], TypeError),
        ("string in an object array", np.array([1, "a"], dtype=object), TypeError),
        ("datetime", np.array(["2024-01-01"], dtype="datetime64[D]"), TypeError),
        ("scalar", 5, TypeError),
    ]
    return {name: (keys, exc) for name, keys, exc in cases}


@pytest.mark.parametrize("keys, exc", list(rejected_keys().values()), ids=list(rejected_keys()))
def test_keyed_rejects_lossy_keys(keys, exc):
    with pytest.raises(exc, match="key"):
        keyed.keyed_hash(0, "abc", keys, 0)
    with pytest.raises(exc, match="key"):
        keyed.keyed_uniforms(0, "abc", keys, 0)


@pytest.mark.parametrize(
    "values, dtype, exc",
    [
        ([1, None], "Int64", ValueError),
        ([1, None], "UInt8", ValueError),
        ([1, -2], "Int64", ValueError),
        ([1, -2], "int64", ValueError),
        ([1.0, float("nan")], "float64", TypeError),
        ([1.0, 2.0], "float64", TypeError),
        (["1", "2"], "string", TypeError),
        ([1, None], "object", ValueError),
    ],
)
def test_keyed_rejects_lossy_series(values, dtype, exc):
    pd = pytest.importorskip("pandas", exc_type=ImportError)
    with pytest.raises(exc, match="key"):
        keyed.keyed_hash(0, "abc", pd.Series(values, dtype=dtype), 0)


# Quantiles with correctly rounded log, exact to the bit.
QUANTILES = {0.5: 0.0, 0.975: 1.959963986120195, 0.025: -1.959963986120195, 0.3: -0.5244005132792953}


def test_inv_norm_cdf_over_lists_arrays_and_series():
    p = list(QUANTILES)
    expected = list(QUANTILES.values())
    assert keyed.inv_norm_cdf(p).tolist() == expected
    assert keyed.inv_norm_cdf(np.array(p)[::-1]).tolist() == expected[::-1]
    assert np.isnan(keyed.inv_norm_cdf([0, 1, True])).all()  # integers and bools are numbers
    with pytest.raises(TypeError):
        keyed.inv_norm_cdf(["0.5"])
    with pytest.raises(TypeError):
        keyed.inv_norm_cdf([0.5j])


def test_inv_norm_cdf_series():
    pd = pytest.importorskip("pandas", exc_type=ImportError)
    series = pd.Series(list(QUANTILES), index=[10, 20, 30, 40], name="p")
    result = keyed.inv_norm_cdf(series)
    assert isinstance(result, pd.Series) and result.name == "p" and list(result.index) == [10, 20, 30, 40]
    assert result.tolist() == list(QUANTILES.values())
    nullable = keyed.inv_norm_cdf(pd.Series([0.975, None], dtype="Float64"))  # NA is no probability
    assert nullable.iloc[0] == QUANTILES[0.975] and np.isnan(nullable.iloc[1])
