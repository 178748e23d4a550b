"""A record's own text as its first field: the same table through every reader of the package,
while kestrabel_kernels keeps dropping it."""
import warnings

import pytest

pytest.importorskip("lxml")
pa = pytest.importorskip("pyarrow")

import kestrabel_kernels as kk  # noqa: E402
from kestrabel import tables  # noqa: E402
from kestrabel.ranges import checked_ranges, read_range  # noqa: E402
from kestrabel.reading import reader_options  # noqa: E402

import lxml_records  # noqa: E402
from test_read_in_parts import parts  # noqa: E402, F401


def document(n=40):
    """Records with and without own text, with attributes, children, CDATA, references, blank
    text and names that collide with the record's."""
    shapes = [
        '<item id="{i}">apple {i}</item>',
        '<item id="{i}"> <![CDATA[<pear>]]> &amp; {i} <name>n{i}</name>tail</item>',
        '<item id="{i}">\n  <name>blank {i}</name>\n</item>',
        '<item item="a{i}">own {i}<item>child {i}</item></item>',
        '<item>  &#32; </item>',
        '<item><g>dropped<v>{i}</v></g></item>',
    ]
    items = [shapes[i % len(shapes)].format(i=i) + "\n" for i in range(n)]
    return f"<root>{''.join(items)}</root>"


def rows(table):
    return table.column_names, [{k: v for k, v in row.items() if v is not None} for row in table.to_pylist()]


def from_batches(batches):
    names, out = {}, []
    for batch in batches:
        names.update(dict.fromkeys(batch.names))
        out += [{k: c[r] for k, c in zip(batch.names, batch.columns) if c[r] is not None} for r in range(batch.num_rows)]
    return list(names), out


def from_ranges(path, options, blocksize):
    """The ranges read apart, each checked against the one before it (a cut at a nested record
    name is read again from where that one stopped)."""
    checked = reader_options(options.get("record"), options.get("attributes", False), None)
    ranges = tables.byte_ranges(path, blocksize)
    reads = (read_range(path, start, end, 3, checked) for start, end in ranges)
    again = lambda i, previous: read_range(path, previous.stop, ranges[i][1], 3, checked, previous.handover)  # noqa: E731
    pieces = [read.table for read in checked_ranges(reads, again)]
    assert len(pieces) > 2
    return rows(pa.concat_tables(pieces, promote_options="default"))


def from_dask(path, options):
    dd = pytest.importorskip("kestrabel.dask")
    frame = dd.read_xml(path, **options).compute()
    return list(frame.columns), [{k: v for k, v in row.items() if isinstance(v, str)} for row in frame.to_dict("records")]


def reference(path, options):
    return lxml_records.table(lxml_records.records(path, options.get("record"), options.get("attributes", False)))


DOORS = {
    "read_arrow one thread": lambda path, o: rows(tables.read_arrow(path, 3, use_threads=False, **o)),
    "read_arrow batch of one": lambda path, o: rows(tables.read_arrow(path, 1, use_threads=False, **o)),
    "iter_batches": lambda path, o: from_batches(tables.iter_batches(path, 2, **o)),
    "byte ranges": lambda path, o: from_ranges(path, {"record": "item", **o}, 97),
    "dask": from_dask,
}
OPTIONS = [{}, {"attributes": True}, {"record": "item"}, {"record": "item", "attributes": True}]


@pytest.mark.parametrize("options", OPTIONS, ids=["no option", "attributes", "record", "record attributes"])
@pytest.mark.parametrize("door", DOORS.values(), ids=DOORS.keys())
def test_every_reader_gives_the_record_text(write_xml, door, options):
    path = write_xml(document())
    names, expected = reference(path, options)
    assert names[0] == "item" and expected[0]["item"] == "apple 0"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # a compressed file's or Dask's notes, none here
        assert door(path, options) == (names, expected)


def test_parts_on_threads_give_the_record_text(write_xml, parts):
    path = write_xml(document(120))
    for options in OPTIONS:
        parts.read.clear()
        assert rows(tables.read_arrow(path, 3, **options)) == reference(path, options)
        assert len(parts.read) > 1


def test_columns_select_the_record_text(write_xml):
    path = write_xml(document(6))
    table = tables.read_arrow(path, 2, record="item", attributes=True, columns=["id", "item"])
    assert table.column_names == ["id", "item"]
    assert table.column("item").to_pylist()[:4] == ["apple 0", "<pear> & 1", None, "own 3"]


def test_kestrabel_kernels_keeps_dropping_the_record_text(write_xml):
    path = write_xml(document(12))
    dropped = lxml_records.table(lxml_records.records(path, own_text=False))
    kept = lxml_records.table(lxml_records.records(path))
    assert dropped != kept
    assert from_batches(tables.SizedBatch(n, c, len(c[0]) if c else 0) for n, c in kk.stream_xml_file(path, 5)) == dropped
    assert rows(tables.read_arrow(path, 5)) == kept


def test_records_with_only_own_text_are_no_fieldless_records(write_xml):
    path = write_xml('<root><item id="1">apple</item><item id="2">pear</item></root>')
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)  # "the records have no fields" was false here
        assert tables.read_arrow(path).to_pydict() == {"item": ["apple", "pear"]}


@pytest.mark.parametrize("record", [None, "rec"])
def test_own_text_past_the_field_limit_abandons_the_record(write_xml, record):
    attributes = " ".join(f'a{i}="1"' for i in range(100_000))
    path = write_xml(f"<r><rec {attributes}>text</rec><rec><a>ok</a></rec></r>")
    it = tables.iter_batches(path, 10, record=record, attributes=True)
    with pytest.raises(ValueError, match=r"record at byte 3: more than 100000 fields \(the limit for one record\)"):
        next(it)
    assert next(it)[:2] == (["a"], [["ok"]])
