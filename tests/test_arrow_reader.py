"""kestrabel._native.read_batches: the batches of stream_xml_file as Arrow record batches."""
import glob
import os
import random

import re

import pytest

import kestrabel_kernels as kk
from conftest import message
from kestrabel import _native

pa = pytest.importorskip("pyarrow", exc_type=ImportError)


# ---------------------------------------------------------------- comparison with stream_xml_file


def calls(next_batch):
    """Every outcome of `next_batch` until exhaustion: a batch, or the text of a ValueError."""
    out = []
    for _ in range(100_000):
        try:
            out.append(next_batch())
        except StopIteration:
            return out
        except ValueError as exc:
            out.append(str(exc))
    raise AssertionError("the iterator does not end")


def stream_calls(path, batch_rows):
    it = kk.stream_xml_file(path, batch_rows)
    return calls(lambda: next(it))


def arrow_calls(path, batch_rows):
    it = _native.read_batches(path, batch_rows)

    def next_batch():
        batch = next(it)
        table = pa.record_batch(batch)
        assert table.column_names == batch.column_names and table.num_rows == batch.num_rows
        assert all(t in (pa.string(), pa.large_string()) for t in table.schema.types)
        # a batch without columns carries its rows, the list form cannot; compare the rest
        return table.column_names, [c.to_pylist() for c in table.columns]

    return calls(next_batch)


# The package's reader also says where a fault lies: "line L, column C: " after the file's name.
PLACE = re.compile(r"^(failed to parse XML file '[^']*': )line \d+, column \d+: ")


def assert_same(path, batch_rows):
    arrow = arrow_calls(path, batch_rows)
    assert [PLACE.sub(r"\1", c) if isinstance(c, str) else c for c in arrow] == stream_calls(path, batch_rows)
    return arrow


WORDS = ["a", "x y", "  padded  ", "Käse", "東京", "🙂", "\u3000\xa0", "", "1 &amp; 2", "&#233;&#x2014;"]
NAMES = ["a", "b", "p:a", "q:b", "r_a", "c", "a_b"]
BAD = ["&bogus;", "&#0;", "\udcff", "</wrong>", "<!-- never closed"]


def random_element(rng, depth):
    name = rng.choice(NAMES)
    if depth > 3 or rng.random() < 0.55:
        if rng.random() < 0.15:
            return f"<{name}/>"
        return f"<{name}>{rng.choice(WORDS)}<![CDATA[{rng.choice(['', '&', ' z '])}]]></{name}>"
    kids = "".join(random_element(rng, depth + 1) for _ in range(rng.randint(1, 4)))
    return f"<{name}> {kids} </{name}>"


def random_document(seed, records, errors):
    rng = random.Random(seed)
    parts = ["<root>"]
    for i in range(records):
        body = "".join(random_element(rng, 0) for _ in range(rng.randint(0, 6)))
        if errors and rng.random() < 0.08:
            body += f"<e>{rng.choice(BAD)}</e>"
        parts.append(f"\n <r{i % 3}>{body}</r{i % 3}>" if body or rng.random() < 0.5 else "<r/>")
    parts.append("</root>")
    return "".join(parts).encode("utf-8", "surrogateescape")


@pytest.mark.parametrize("seed", range(25))
def test_random_documents_give_the_stream_batches(write_xml, seed):
    path = write_xml(random_document(seed, random.Random(seed).randint(0, 80), errors=seed % 2 == 1))
    for batch_rows in (0, 1, 4, 2**64 - 1):
        assert_same(path, batch_rows)


@pytest.mark.parametrize(
    "doc, batch_rows, want",
    [
        # an error loses the batch; the record being read goes on without the failed piece
        ("<root><r><a>0</a></r><r><a>x</a><b>&bad;</b><c>3</c></r><r><a>4</a></r></root>", 10,
         ["line 1, column 36: at 1..4: unrecognized entity `bad`",  # the package's reader says where
          (["a", "b", "c"], [["x", "4"], [None, None], ["3", None]])]),
        # after a syntax error only the end of input
        ("<root><r><a>1</a></r><!-- open", 1,
         [(["a"], [["1"]]), "line 1, column 22: syntax error: comment not closed: `-->` not found before end of input"]),
        ("<root><r/><r/><r/></root>", 2, [([], []), ([], [])]),
        ("", 3, []),
    ],
)
def test_errors_and_going_on(write_xml, doc, batch_rows, want):
    path = write_xml(doc)
    got = assert_same(path, batch_rows)
    assert got == [message(path, w) if isinstance(w, str) else w for w in want]


def test_batches_without_columns_keep_their_rows(write_xml):
    path = write_xml("<root><r/><r> <!-- no field --> </r><r/><r><a/></r><r/></root>")
    assert [(b.num_rows, b.column_names) for b in _native.read_batches(path, 3)] == [(3, []), (2, ["a"])]


def test_missing_file_fails_at_once(tmp_path):
    missing = str(tmp_path / "missing.xml")
    with pytest.raises(ValueError, match="failed to parse XML file '.*missing.xml': No such file or directory"):
        _native.read_batches(missing, 10)


@pytest.mark.parametrize("shape", ["deep", "colliding", "wide"])
def test_deep_and_wide_records(write_xml, shape):
    if shape == "deep":  # one leaf 20000 levels below its record
        body = "<e>" * 20_000 + "<v> deep </v>" + "</e>" * 20_000
    elif shape == "colliding":  # a colliding leaf at each of 300 levels
        body = "".join("<e><v>%d</v>" % i for i in range(300)) + "<v>last</v>" + "</e>" * 300
    else:  # 20000 distinct fields, then the same again: every one collides once
        body = "".join(f"<f{i}>{i}</f{i}>" for i in range(20_000)) * 2
    path = write_xml(f"<root><r>{body}</r><r><v>next</v></r></root>")
    batches = assert_same(path, 1)
    assert len(batches) == 2 and batches[1] == (["v"], [["next"]])
    names = batches[0][0]
    if shape == "deep":
        assert batches[0] == (["v"], [["deep"]])
    elif shape == "colliding":
        assert len(names) == 301 and names[-1] == "e_" * 300 + "v"
    else:
        assert names[20_000] == "r_f0" and batches[0][1][20_000] == ["0"] and len(names) == 40_000


# ---------------------------------------------------------------- real files


def real_files():
    patterns = [
        "/usr/share/xml/iso-codes/iso_*.xml",
        "/usr/share/mime/packages/freedesktop.org.xml",
        "/usr/share/X11/xkb/rules/base.xml",
        "/usr/share/X11/xkb/rules/evdev.extras.xml",
        "/usr/share/unicode/cldr/common/main/[defjz]?.xml",
        "/usr/share/unicode/cldr/common/supplemental/*.xml",
    ]
    found = sorted(p for pattern in patterns for p in glob.glob(pattern))
    return found or [pytest.param(None, marks=pytest.mark.skip(reason="no iso-codes, shared-mime-info, xkb-data or CLDR files"))]


@pytest.mark.parametrize("path", real_files(), ids=lambda p: os.path.basename(p) if p else "none")
def test_real_files(path):
    for batch_rows in (1, 97, 10_000):
        assert_same(path, batch_rows)
    assert sum(b.num_rows for b in _native.read_batches(path, 1000)) == kk.count_xml_records(path)


# ---------------------------------------------------------------- the PyCapsule protocol


DOC = "<root><r><a>1</a><b>x</b></r><r><b>Käse</b><c/></r><r><a>3</a></r></root>"
WANT = {"a": ["1", None, "3"], "b": ["x", "Käse", None], "c": [None, None, None]}


def one_batch(write_xml):
    (batch,) = list(_native.read_batches(write_xml(DOC), 10))
    return batch


def test_pyarrow_takes_the_buffers_without_a_copy(write_xml):
    batch = one_batch(write_xml)
    first, second = pa.record_batch(batch), pa.record_batch(batch)
    assert first.to_pydict() == WANT
    assert first.schema == pa.schema([pa.field(n, pa.string()) for n in WANT])
    # two imports of one batch share its data buffers
    assert first.column(1).buffers()[2].address == second.column(1).buffers()[2].address
    assert pa.table(batch).to_pydict() == WANT  # through __arrow_c_stream__
    reader = pa.RecordBatchReader.from_stream(batch)
    assert [b.num_rows for b in reader] == [3]
    assert pa.schema(batch) == first.schema  # __arrow_c_schema__


def test_imported_arrays_outlive_the_batch_and_each_other(write_xml):
    batch = one_batch(write_xml)
    table = pa.record_batch(batch)
    column = table.column(1)
    del batch, table
    assert column.to_pylist() == WANT["b"]


def test_capsules(write_xml):
    batch = one_batch(write_xml)
    schema, array = batch.__arrow_c_array__()
    assert type(schema).__name__ == type(array).__name__ == "PyCapsule"
    assert batch.__arrow_c_array__(requested_schema=None) is not None
    assert type(batch.__arrow_c_stream__()).__name__ == "PyCapsule"
    del schema, array  # released unconsumed
    with pytest.raises(TypeError):
        batch.__arrow_c_array__(None, None)
    with pytest.raises(TypeError, match="No constructor defined for ArrowBatch"):
        type(batch)()


def test_polars_takes_the_batches(write_xml):
    pl = pytest.importorskip("polars")
    frame = pl.DataFrame(one_batch(write_xml))
    assert frame.columns == list(WANT) and frame.to_dict(as_series=False) == WANT


@pytest.mark.parametrize("batch_rows", [1, 7, 64])
def test_kept_batches_are_not_overwritten_by_later_ones(write_xml, batch_rows):
    # Later batches are sized from earlier ones: a batch kept while the file is read on, imported
    # or not, must keep its own values.
    path = write_xml(random_document(11, 300, errors=False))
    want = list(kk.stream_xml_file(path, batch_rows))
    kept, imported = [], []
    for batch in _native.read_batches(path, batch_rows):
        kept.append(batch)
        imported.append(pa.record_batch(batch))
        if len(kept) > 2:
            del kept[1]  # one released in between
            del imported[1]
    assert len(want) > 3
    assert [b.to_lists() for b in kept] == [want[0], want[-1]]
    assert [(t.column_names, [c.to_pylist() for c in t.columns]) for t in imported] == [want[0], want[-1]]


def test_iterators_on_one_file_are_independent(write_xml):
    path = write_xml(random_document(7, 50, errors=False))
    one, two = _native.read_batches(path, 4), _native.read_batches(path, 4)
    interleaved = [(next(one).num_rows, next(two).num_rows) for _ in range(5)]
    assert interleaved == [(4, 4)] * 5
    assert sum(b.num_rows for b in one) + 20 == sum(b.num_rows for b in two) + 20 == kk.count_xml_records(path)


@pytest.mark.parametrize("large_offsets", [False, True])
def test_to_lists_is_the_stream_batch(write_xml, large_offsets):
    path = write_xml(random_document(3, 40, errors=False))
    native = [b.to_lists() for b in _native.read_batches(path, 6, large_offsets=large_offsets)]
    assert native == list(kk.stream_xml_file(path, 6))
    batch = next(_native.read_batches(path, 6))
    assert batch.to_lists() == batch.to_lists()  # the batch is left as it was
    assert pa.record_batch(batch).to_pydict() == dict(zip(*batch.to_lists()))


# ---------------------------------------------------------------- read_pandas backends


@pytest.mark.parametrize("options", [{}, {"columns": ["zz", "a"]}, {"record": "r1", "attributes": True}])
def test_large_offsets_give_the_same_batches_as_large_string(write_xml, options):
    path = write_xml(random_document(7, 60, errors=True))

    def outcomes(**more):
        it = _native.read_batches(path, 7, **options, **more)
        return calls(lambda: pa.record_batch(next(it)))

    plain, large = outcomes(), outcomes(large_offsets=True)
    assert len(plain) == len(large) > 2
    for p, q in zip(plain, large):
        if isinstance(p, str):
            assert p == q
            continue
        assert all(t == pa.large_string() for t in q.schema.types) and q.num_columns == p.num_columns
        assert q.cast(p.schema).equals(p)


def test_read_pandas_backends(write_xml, monkeypatch):
    pd = pytest.importorskip("pandas", exc_type=ImportError)
    from kestrabel import tables

    path = write_xml(DOC)
    arrow_backed = tables.read_pandas(path, 2, dtype_backend="pyarrow")
    assert all(t == pd.ArrowDtype(pa.string()) for t in arrow_backed.dtypes)
    nullable = tables.read_pandas(path, 2)
    assert all(isinstance(t, pd.StringDtype) for t in nullable.dtypes)
    for frame in (arrow_backed, nullable):
        assert list(frame.columns) == list(WANT) and isinstance(frame.index, pd.RangeIndex)
        assert {n: [None if v is pd.NA else v for v in frame[n]] for n in frame.columns} == WANT
    with pytest.raises(ValueError, match="dtype_backend must be one of 'numpy_nullable', 'pyarrow', not 'numpy'"):
        tables.read_pandas(path, dtype_backend="numpy")
    # without pyarrow the default backend still works, from the lists
    monkeypatch.setitem(__import__("sys").modules, "pyarrow", None)
    assert tables.read_pandas(path, 2).equals(nullable)
    with pytest.raises(ImportError, match="pyarrow"):
        tables.read_pandas(path, dtype_backend="pyarrow")


@pytest.mark.parametrize("backend", ["numpy_nullable", "pyarrow"])
@pytest.mark.parametrize("doc, options", [
    (None, {}),  # a random document over several batches
    (b"<root></root>", {"columns": ["a", "b"]}),  # columns, no rows
])
def test_read_pandas_is_pyarrows_conversion(write_xml, backend, doc, options):
    # read_pandas converts the columns itself; pyarrow's to_pandas with the same dtypes is the reference
    pd = pytest.importorskip("pandas", exc_type=ImportError)
    from kestrabel import tables

    path = write_xml(doc or random_document(5, 120, errors=False))
    table = tables.read_arrow(path, 16, **options)
    string = pd.StringDtype()
    mapper = pd.ArrowDtype if backend == "pyarrow" else {pa.string(): string, pa.large_string(): string}.get
    want = table.to_pandas(types_mapper=mapper)
    want.index = pd.RangeIndex(table.num_rows)
    want.columns = pd.Index(table.column_names, dtype=object)
    got = tables.read_pandas(path, 16, dtype_backend=backend, **options)
    pd.testing.assert_frame_equal(got, want, check_exact=True)
    assert list(got.dtypes) == list(want.dtypes) and got.columns.dtype == want.columns.dtype

