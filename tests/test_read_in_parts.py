"""kestrabel.tables.read_arrow on threads: a file read in parts gives the table of one read."""
import pytest

from kestrabel import _native, tables
from kestrabel.parts import read_part
from test_arrow_reader import random_document

pa = pytest.importorskip("pyarrow", exc_type=ImportError)


@pytest.fixture
def parts(monkeypatch):
    """Cuts every file into up to `parts.count` parts, however small, and records the parts
    read: their (start, end) in `parts.read`."""

    class Parts:
        count = 16
        read = []

    monkeypatch.setattr("kestrabel.parts.PART_BYTES", 1)
    monkeypatch.setattr(pa, "cpu_count", lambda: Parts.count)
    original = _native.read_batches

    def read_batches(path, batch_rows, **options):
        if "part_start" in options:
            Parts.read.append((options["part_start"], options["part_end"]))
        return original(path, batch_rows, **options)

    monkeypatch.setattr(_native, "read_batches", read_batches)
    return Parts


def outcome(path, **options):
    """The table as a dict of columns in order, or the text of the ValueError raised."""
    try:
        table = tables.read_arrow(path, 3, **options)
    except ValueError as exc:
        return str(exc)
    return list(table.column_names), table.to_pydict()


def assert_parts_agree(path, parts, **options):
    one = outcome(path, use_threads=False, **options)
    parts.read.clear()
    assert outcome(path, **options) == one
    return one


@pytest.mark.parametrize("count", [2, 3, 16])
@pytest.mark.parametrize("seed", range(12))
def test_random_documents(write_xml, parts, seed, count):
    parts.count = count
    path = write_xml(random_document(seed, 60, errors=seed % 3 == 2))
    assert_parts_agree(path, parts)
    assert parts.read  # the file was cut


NOISE = [
    # record start tag texts where no record starts
    "<!-- <r><a>in a comment</a></r> -->",
    "<![CDATA[<r><a>in a section</a></r>]]>",
    "<?pi <r>in an instruction</r>?>",
    # an element of the record's name inside a record
    "<r><a>1</a><r><a>nested</a></r></r>",
    # records of other names
    "<s><b>other</b></s>",
    "<p:r><a>prefixed</a></p:r>",
    # text and empty records between records
    "loose text <r/>",
]


@pytest.mark.parametrize("noise", NOISE)
def test_tag_texts_that_are_no_record_start_do_not_mislead_the_cut(write_xml, parts, noise):
    records = "".join(f"<r><a>{i}</a>{noise if i % 4 == 1 else ''}</r>{noise if i % 4 == 3 else ''}" for i in range(40))
    path = write_xml(f"<root>{records}</root>")
    _, table = assert_parts_agree(path, parts)
    assert table["a"][:3] == ["0", "1", "2"]
    assert len(parts.read) > 1


@pytest.mark.parametrize(
    "doc",
    [
        # a second document element, of another name, with records of the first's name
        "<root>" + "<r><a>1</a></r>" * 20 + "</root><other>" + "<r><a>2</a></r>" * 20 + "</other>",
        # a declaration inside the document changes the decoder of what follows
        "<root>" + "<r><a>é</a></r>" * 20 + "<?xml version='1.0' encoding='ISO-8859-1'?>" + "<r><a>é</a></r>" * 20
        + "</root>",
        # the document element ends early; later records are at another depth
        "<root>" + "<r><a>1</a></r>" * 20 + "</root>" + "<r><a>2</a></r>" * 20,
    ],
    ids=["second-root", "late-declaration", "records-outside"],
)
def test_a_changed_reading_state_is_not_handed_over(write_xml, parts, doc):
    assert_parts_agree(write_xml(doc.encode("utf-8")), parts)


def test_parts_begin_after_a_long_prolog(write_xml, parts):
    prolog = "<?xml version='1.0' encoding='ISO-8859-1'?><!--" + "p" * 20000 + "--><!DOCTYPE root>"
    doc = prolog + "<root>" + "<r><a>\xe9</a></r>" * 40 + "</root>"
    _, table = assert_parts_agree(write_xml(doc.encode("latin-1")), parts)
    assert table["a"] == ["é"] * 40 and len(parts.read) > 1


@pytest.mark.parametrize("where", [0.1, 0.5, 0.95])
def test_the_first_error_in_the_file_is_raised(write_xml, parts, where):
    records = ["<r><a>ok</a></r>"] * 50
    records[int(len(records) * where)] = "<r><a>&bad;</a></r>"
    records[-1] = "<r><a>&worse;</a></r>"
    result = assert_parts_agree(write_xml("<root>" + "".join(records) + "</root>"), parts)
    assert "bad" in result


def test_columns_are_projected_in_every_part(write_xml, parts):
    path = write_xml(random_document(5, 60, errors=False))
    names, _ = assert_parts_agree(path, parts, columns=["b", "zz", "a"])
    assert names == ["b", "zz", "a"]
    assert parts.read


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("options", [{"record": "a"}, {"attributes": True}, {"record": "b", "attributes": True},
                                     {"record": "a", "columns": ["a", "b", "zz"]}])
def test_every_option_is_read_in_parts(write_xml, parts, options, seed):
    assert_parts_agree(write_xml(random_document(seed, 60, errors=seed % 3 == 2)), parts, **options)
    assert parts.read


def test_records_in_other_groups_than_the_first_are_read_exactly(write_xml, parts):
    # A part guesses the state at the first record (inside <g1>); the parts that begin in the
    # other groups do not follow, and the read goes on from where the part before stopped.
    groups = "".join(f"<g{k}>" + "".join(f"<item><v>{k}.{i}</v></item>" for i in range(20)) + f"</g{k}>"
                     for k in range(1, 5))
    path = write_xml(f"<root>{groups}</root>")
    _, table = assert_parts_agree(path, parts, record="item")
    assert len(table["v"]) == 80 and len(parts.read) > 4


def test_a_pipe_is_read_in_one_go(tmp_path, parts):
    import kestrabel.inputs

    path = tmp_path / "doc.xml"
    path.write_bytes(random_document(4, 60, errors=False))
    want = tables.read_arrow(str(path), use_threads=False)
    fifo = tmp_path / "fifo"
    import os
    import threading

    os.mkfifo(fifo)
    writer = threading.Thread(target=lambda: fifo.write_bytes(path.read_bytes()))
    writer.start()
    with kestrabel.inputs.open_source(str(fifo)) as source:
        got = tables.read_arrow(source)
    writer.join()
    assert got.equals(want) and not parts.read


def test_parts_begin_at_record_starts_in_the_state_after_the_document_element(write_xml):
    doc = "<?xml version='1.0' encoding='ISO-8859-1'?><root>" + "<r><a>\xe9</a></r>" * 10 + "</root>"
    path = write_xml(doc.encode("latin-1"))
    starts = _native.part_starts(path, [0, 60, len(doc) - 5])
    assert starts[0] == doc.index("<r>") and starts[1] == doc.index("<r>", 60) and starts[2] is None
    first = _native.read_batches(path, 100, part_end=starts[1])
    second = _native.read_batches(path, 100, part_start=starts[1])
    rows = [pa.record_batch(b).column(0).to_pylist() for it in (first, second) for b in it]
    assert sum(rows, []) == ["é"] * 10
    assert first.part_stop == starts[1] and second.part_stop is None
    assert second.follows(first) and not first.follows(second)
    # a part begun at another record start tag does not follow
    third = _native.read_batches(path, 100, part_start=starts[1] + 1)
    list(third)
    assert not third.follows(first)
    # going on where a part stopped, in its state, reads on as one read
    after = _native.read_batches(path, 100, part_after=first)
    assert after.follows(first) and [pa.record_batch(b).num_rows for b in after] == [10 - len(rows[0])]


def test_a_part_is_no_byte_range(write_xml):
    with pytest.raises(ValueError, match="a byte range and a part cannot be combined"):
        _native.read_batches(write_xml("<root><r/></root>"), 1, part_start=6, record="r", start=5)


def test_a_cancelled_part_stops_after_its_current_batch(write_xml):
    import threading

    path = write_xml("<root>" + "<r><a>1</a></r>" * 50 + "</root>")
    cancel = threading.Event()
    assert len(read_part(pa, path, 4, {}, 0, None, cancel).tables) == 13
    cancel.set()
    part = read_part(pa, path, 4, {}, 0, None, cancel)
    assert len(part.tables) == 1 and part.error is None
