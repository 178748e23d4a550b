"""Files cut into byte ranges read apart: together the ranges give the rows of one read."""

import pytest

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")

from kestrabel import _native, cli, convert, tables  # noqa: E402
from kestrabel.ranges import checked_ranges, read_range, read_range_arrow  # noqa: E402
from kestrabel.reading import reader_options  # noqa: E402


def rows(table):
    return [{k: v for k, v in row.items() if v is not None} for row in table.to_pylist()]


def read_ranges(path, blocksize, **options):
    """The rows of the ranges read apart, checked against each other in order."""
    checked = reader_options(options.get("record"), options.get("attributes", False), None)
    ranges = tables.byte_ranges(path, blocksize)
    reads = (read_range(path, start, end, 7, checked) for start, end in ranges)
    again = lambda i, previous: read_range(path, previous.stop, ranges[i][1], 7, checked, previous.handover)  # noqa: E731
    return [row for read in checked_ranges(reads, again) for row in rows(read.table)]


def dump(n, encoding="utf-8", declared=None):
    records = [f'<p:page xmlns:p="u" id="{i}"><t>Z\u00fcrich {"x" * (i * 7 % 41)}</t><r><n>{i}</n></r></p:page>'
               + ("\n" if i % 3 else "") for i in range(n)]
    head = f'<?xml version="1.0" encoding="{declared}"?>' if declared else ""
    # Records stand in two lists, with a comment and other elements around them.
    return (f"{head}<dump><!-- <x> --><head><t>h</t></head><pages>{''.join(records[: n // 2])}</pages>"
            f"<other><page/></other>{''.join(records[n // 2:])}<tail>t</tail></dump>").encode(encoding)


@pytest.mark.parametrize("blocksize", [1, 13, 200, 1000, "2KiB", 10**9])
@pytest.mark.parametrize("encoding, declared", [("utf-8", None), ("latin-1", "ISO-8859-1")])
def test_ranges_give_the_rows_of_one_read(write_xml, blocksize, encoding, declared):
    path = write_xml(dump(60, encoding, declared))
    whole = rows(tables.read_arrow(path, record="page", attributes=True))
    assert len(whole) == 61 and whole[1]["t"].startswith("Zürich")
    assert read_ranges(path, blocksize, record="page", attributes=True) == whole


def test_ranges_with_columns_and_without_records_in_them(write_xml):
    path = write_xml(b"<r>" + b" " * 5000 + b"<i><a>1</a></i>" + b" " * 5000 + b"</r>")
    ranges = tables.byte_ranges(path, 1000)
    assert len(ranges) == 11
    tables_ = [read_range_arrow(path, s, e, 5, reader_options("i", False, ["a", "b"])) for s, e in ranges]
    assert [t.num_rows for t in tables_] == [0] * 5 + [1] + [0] * 5
    assert all(t.column_names == ["a", "b"] for t in tables_)


def test_utf16_files_are_not_cut(write_xml):
    path = write_xml(b"\xff\xfe" + "<r><i>1</i><i>2</i></r>".encode("utf-16-le"))
    assert tables.byte_ranges(path, 4) == [(0, None)]


def test_ranges_need_a_record_name(write_xml):
    path = write_xml("<r><i>1</i></r>")
    with pytest.raises(ValueError, match="record"):
        read_range_arrow(path, 3, None, 5, {})
    with pytest.raises(ValueError, match="record"):
        _native.read_batches(path, 5, start=3)
    with pytest.raises(ValueError, match="blocksize"):
        tables.byte_ranges(path, "lots")


@pytest.mark.parametrize("fmt", ["csv", "jsonl", "parquet"])
def test_convert_jobs_gives_the_same_output(write_xml, tmp_path, monkeypatch, fmt):
    monkeypatch.setattr(convert, "MIN_JOB_BYTES", 256)
    one = write_xml(dump(40))
    two = write_xml("<r><page id='x'><extra>e</extra></page></r>")
    plain, parallel = tmp_path / f"plain.{fmt}", tmp_path / f"jobs.{fmt}"
    options = ["--record", "page", "--attributes"]
    assert cli.main(["convert", one, two, "-o", str(plain), *options]) == 0
    assert cli.main(["convert", one, two, "-o", str(parallel), "--jobs", "3", *options]) == 0
    if fmt == "parquet":
        assert pq.read_table(parallel).equals(pq.read_table(plain))
        assert pq.read_table(parallel).column_names[-1] == "extra"
    else:
        assert parallel.read_bytes() == plain.read_bytes()


def test_convert_to_a_folder_dataset(write_xml, tmp_path, monkeypatch):
    monkeypatch.setattr(convert, "MIN_JOB_BYTES", 256)
    one = write_xml(dump(40))
    two = write_xml("<r><page id='x'><extra>e</extra></page></r>")
    folder = tmp_path / "ds"
    args = ["convert", one, two, "-o", f"{folder}/", "--record", "page", "--attributes", "--jobs", "2"]
    assert cli.main(args) == 0
    parts = sorted(p.name for p in folder.iterdir())
    assert len(parts) > 2 and parts[0] == "part-00000.parquet"
    schemas = {pq.read_schema(folder / p) for p in parts}
    assert len(schemas) == 1 and list(schemas.pop().names)[-1] == "extra"
    whole = pa.concat_tables([tables.read_arrow(one, record="page", attributes=True),
                              tables.read_arrow(two, record="page", attributes=True)], promote_options="default")
    assert pq.read_table(folder).to_pylist() == whole.to_pylist()
    assert cli.main(args) == 1  # a folder that is not empty is not replaced
    assert sorted(p.name for p in folder.iterdir()) == parts


@pytest.mark.parametrize("with_fields", [False, True])
def test_records_without_fields_stay_rows_in_a_dataset(write_xml, tmp_path, monkeypatch, with_fields):
    monkeypatch.setattr(convert, "MIN_JOB_BYTES", 8)  # a part per file, on two processes
    bare = write_xml("<r><page/><page/><page/></r>")
    inputs = [bare, write_xml("<r><page><a>1</a></page></r>")] if with_fields else [bare]
    folder = tmp_path / "ds"
    assert tables.convert_to_dataset(inputs, folder, jobs=2) == 3 + with_fields
    expected = [{"a": None}] * 3 + [{"a": "1"}] if with_fields else [{}] * 3
    assert pq.read_table(folder).to_pylist() == expected


def test_a_utf16_file_is_not_read_from_an_offset(write_xml):
    path = write_xml(b"\xff\xfe" + "<r><i>1</i><i>2</i></r>".encode("utf-16-le"))
    with pytest.raises(ValueError, match="a UTF-16 document cannot be read from a byte offset"):
        _native.read_batches(path, 5, record="i", start=8)
    assert [b.num_rows for b in _native.read_batches(path, 5, record="i", start=0)] == [2]


MISLEADING = {
    "instruction": "<?pi <item><v>X</v></item> ?>",
    "comment": "<!-- <item><v>X</v></item> -->",
    "CDATA section": "<![CDATA[<item><v>X</v></item>]]>",
}


@pytest.mark.parametrize("markup", MISLEADING.values(), ids=MISLEADING.keys())
def test_markup_that_holds_a_record_tag_text_does_not_mislead_a_cut_before_it(write_xml, markup):
    items = "".join(f"<item><v>{i}</v></item>{markup if i % 3 == 1 else ''}" for i in range(12))
    doc = f"<r>{markup}{items}</r>"
    path = write_xml(doc)
    whole = rows(tables.read_arrow(path, record="item", use_threads=False))
    assert [row["v"] for row in whole] == [str(i) for i in range(12)]
    options = reader_options("item", False, None)
    cut = doc.index(markup)
    while cut >= 0:  # a range that begins right before each such markup
        parts = [rows(read_range_arrow(path, s, e, 7, options)) for s, e in ((0, cut), (cut, None))]
        assert parts[0] + parts[1] == whole, cut
        cut = doc.find(markup, cut + 1)


@pytest.mark.parametrize("blocksize", [1, 9, 30])
def test_no_range_begins_before_the_document_element(write_xml, blocksize):
    # a range that begins inside the DOCTYPE would find the entity's record tag text
    path = write_xml('<?xml version="1.0"?><!DOCTYPE r [<!ENTITY e "<item><v>X</v></item>">]>'
                     "<r><item><v>1</v></item><item><v>2</v></item></r>")
    assert read_ranges(path, blocksize, record="item") == [{"v": "1"}, {"v": "2"}]


def test_cuts_skip_markup_that_straddles_the_search_chunks(write_xml):
    # the search reads 64 KiB at a time: an instruction whose opening or closing falls on a
    # chunk's edge is still skipped whole
    for pad in range(65_520, 65_545, 3):
        doc = "<r>" + " " * pad + "<?pi <item><v>X</v></item> ?><item><v>1</v></item></r>"
        path = write_xml(doc)
        assert _native.part_starts(path, [1], record="item") == [doc.index("<item><v>1")], pad


ILL_FORMED = {
    "mismatched end tag": "<root><item><v>1</v></item><item><v>2</v></item><grp></bad><item><v>3</v></item></root>",
    "between groups": "<root><g1><item><v>1</v></item></g1><item><v>2</v></item></g2><item><v>3</v></item></root>",
    "after the document": "<root><item><v>1</v></item><item><v>2</v></item></root></x><item><v>3</v></item>",
    "inside a record": "<root><item><v>1</v></item><item><v>2</w></item><item><v>3</v></item></root>",
}


def one_read_error(path):
    with pytest.raises(ValueError) as info:
        tables.read_arrow(path, record="item", use_threads=False)
    return str(info.value)


@pytest.mark.parametrize("doc", ILL_FORMED.values(), ids=ILL_FORMED.keys())
@pytest.mark.parametrize("blocksize", [1, 5, 13, 27, 40])
def test_ranges_raise_the_error_of_one_read(write_xml, doc, blocksize):
    path = write_xml(doc)
    error = one_read_error(path)
    with pytest.raises(ValueError) as info:
        read_ranges(path, blocksize, record="item")
    assert str(info.value) == error


@pytest.mark.parametrize("doc", ILL_FORMED.values(), ids=ILL_FORMED.keys())
def test_dask_and_jobs_raise_the_error_of_one_read(write_xml, tmp_path, monkeypatch, doc):
    pytest.importorskip("dask.dataframe", exc_type=ImportError)
    import kestrabel.dask

    path = write_xml(doc)
    error = one_read_error(path)
    with pytest.raises(ValueError) as info:
        kestrabel.dask.read_xml(path, record="item", blocksize=27).compute()
    assert str(info.value) == error
    monkeypatch.setattr(convert, "MIN_JOB_BYTES", 8)
    options = reader_options("item", False, None)
    with pytest.raises(ValueError) as info:
        convert.convert_sources([path], str(tmp_path / "one.csv"), format=None, batch_rows=7, progress=None,
                                options=options, jobs=4)
    assert str(info.value) == error
    with pytest.raises(ValueError) as info:
        convert.convert_dataset([path], str(tmp_path / "parts"), jobs=4, batch_rows=7, progress=None, options=options)
    assert str(info.value) == error


def test_records_in_other_groups_are_read_exactly_through_ranges(write_xml):
    # each range guesses the reading state at the first record (inside <g1>): those that begin in
    # another group do not follow, and are read again from where the range before stopped
    groups = "".join(f"<g{k}>" + "".join(f"<item><v>{k}.{i}</v></item>" for i in range(5)) + f"</g{k}>"
                     for k in range(1, 5))
    path = write_xml(f"<root>{groups}</root>")
    whole = rows(tables.read_arrow(path, record="item", use_threads=False))
    assert len(whole) == 20
    for blocksize in (1, 7, 30, 100):
        assert read_ranges(path, blocksize, record="item") == whole


def test_records_in_other_groups_are_read_exactly_by_dask_and_jobs(write_xml, tmp_path, monkeypatch):
    # the same document through the doors that read ranges apart: Dask's partitions and the
    # runs of a conversion's worker processes (a run per range or two)
    pytest.importorskip("dask.dataframe", exc_type=ImportError)
    import pyarrow.parquet as pq

    import kestrabel.dask

    groups = "".join(f"<g{k}>" + "".join(f"<item><v>{k}.{i}</v></item>" for i in range(5)) + f"</g{k}>"
                     for k in range(1, 5))
    path = write_xml(f"<root>{groups}</root>")
    whole = [row["v"] for row in rows(tables.read_arrow(path, record="item", use_threads=False))]
    frame = kestrabel.dask.read_xml(path, record="item", blocksize=30).compute()
    assert list(frame["v"]) == whole
    monkeypatch.setattr(convert, "MIN_JOB_BYTES", 30)
    options = reader_options("item", False, None)
    convert.convert_dataset([path], str(tmp_path / "parts"), jobs=4, batch_rows=3, progress=None, options=options)
    assert pq.read_table(tmp_path / "parts").column("v").to_pylist() == whole
    convert.convert_sources([path], str(tmp_path / "one.parquet"), format=None, batch_rows=3, progress=None,
                            options=options, jobs=4)
    assert pq.read_table(tmp_path / "one.parquet").column("v").to_pylist() == whole
