"""Bad records that cost one record (on_bad_records), errors that say where, and iterators
that go on after an error, through the package's readers."""
import random
import re
import warnings

import pytest

from conftest import run_cli
from kestrabel import _native, convert, tables
from kestrabel.bad_records import METADATA_KEY, BadRecordWarning

pa = pytest.importorskip("pyarrow", exc_type=ImportError)

# Faults that cost one record, each written inside a record's value, tag or structure.
FAULTS = {
    "unknown entity": "<v>a &bogus; b</v>",
    "bare ampersand": "<v>a & b</v>",
    "malformed attribute": "<v k=1>x</v>",
    "repeated attribute": '<v k="1" k="2">x</v>',
    "mismatched end tag": "<v>x</w>",
    "undecodable text": "<v>\xff</v>",
    "bad character reference": "<v>&#0;</v>",
}


def document(bad, n=30, fault="<v>a &bogus; b</v>"):
    """`n` records, those numbered in `bad` holding `fault`; and the same without them."""
    records = [f'<item><n>{i}</n>{fault if i in bad else "<v>ok</v>"}</item>\n' for i in range(n)]
    good = [r for i, r in enumerate(records) if i not in bad]
    return "<root>\n" + "".join(records) + "</root>\n", "<root>\n" + "".join(good) + "</root>\n"


def write(write_xml, text):
    return write_xml(text.encode("utf-8", "surrogateescape").replace("\xff".encode(), b"\xff"))


READS = {
    "read_arrow": lambda path, **o: tables.read_arrow(path, 4, attributes=True, **o).to_pydict(),
    "read_arrow one thread": lambda path, **o: tables.read_arrow(path, 4, attributes=True, use_threads=False,
                                                                 **o).to_pydict(),
    "iter_arrow_batches": lambda path, **o: pa.concat_tables(
        list(tables.iter_arrow_batches(path, 4, attributes=True, **o)), promote_options="default").to_pydict(),
    "iter_batches": lambda path, **o: [row for b in tables.iter_batches(path, 4, attributes=True, **o)
                                       for row in zip(*b.columns)],
    "read_pandas": lambda path, **o: tables.read_pandas(path, 4, attributes=True, **o).to_dict("list"),
}


@pytest.fixture
def cut_small(monkeypatch):
    # read_arrow on threads cuts even these small files into parts
    from kestrabel import parts

    monkeypatch.setattr(parts, "PART_BYTES", 1)


@pytest.mark.parametrize("read", READS.values(), ids=READS.keys())
@pytest.mark.parametrize("fault", FAULTS.values(), ids=FAULTS.keys())
@pytest.mark.parametrize("bad", [{0}, {3, 4}, {7, 8, 9}, {29}, {0, 3, 11, 12, 29}], ids=str)
def test_only_the_bad_records_are_left_out(write_xml, cut_small, read, fault, bad):
    with_bad, without = document(bad, fault=fault)
    want = read(write(write_xml, without))
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # "skip" warns of nothing
        assert read(write(write_xml, with_bad), on_bad_records="skip") == want


def test_warnings_tell_each_record_left_out_with_its_line_and_column(write_xml):
    with_bad, _ = document({2, 5})
    path = write_xml(with_bad)
    with pytest.warns(BadRecordWarning) as caught:
        table = tables.read_arrow(path, on_bad_records="warn", use_threads=False)
    assert [str(w.message) for w in caught] == [
        f"failed to parse XML file '{path}': line {line}, column 20: at 3..8: unrecognized entity `bogus`"
        for line in (4, 7)]
    assert table.schema.metadata[METADATA_KEY] == b"2" and table.num_rows == 28


def test_more_than_twenty_bad_records_end_in_a_summary(write_xml):
    with_bad, _ = document(set(range(0, 60, 2)), n=60)
    with pytest.warns(BadRecordWarning) as caught:
        table = tables.read_arrow(write_xml(with_bad), on_bad_records="warn")
    assert len(caught) == 21 and str(caught[-1].message).startswith("30 records were left out")
    assert table.schema.metadata[METADATA_KEY] == b"30"


def test_a_record_past_the_limits_is_a_bad_record(write_xml):
    wide = "<item>" + "".join(f"<f{i}>x</f{i}>" for i in range(100_001)) + "</item>"
    path = write_xml(f"<root><item><n>1</n></item>{wide}<item><n>2</n></item></root>")
    table = tables.read_arrow(path, on_bad_records="skip", use_threads=False)
    assert table.column("n").to_pylist() == ["1", "2"] and table.schema.metadata[METADATA_KEY] == b"1"


@pytest.mark.parametrize("tail, message", [
    ("<!-- open", "syntax error: comment not closed: `-->` not found before end of input"),
    ("<", "syntax error: tag not closed: `>` not found before end of input"),
])
def test_errors_that_end_the_input_still_raise(write_xml, tail, message):
    with_bad, _ = document({1})
    path = write_xml(with_bad[: -len("</root>\n")] + tail)
    with pytest.raises(ValueError, match=re.escape(message)):
        tables.read_arrow(path, on_bad_records="skip", use_threads=False)
    # the records before it are read
    it = tables.iter_arrow_batches(path, 1000, on_bad_records="skip")
    assert next(it).num_rows == 29
    with pytest.raises(ValueError, match=re.escape(message)):
        next(it)


def test_unknown_modes_are_refused(write_xml):
    with pytest.raises(ValueError, match="on_bad_records must be one of 'error', 'warn', 'skip'"):
        tables.read_arrow(write_xml("<r/>"), on_bad_records="ignore")


PLACES = {
    # fault, line, column: where the failing construct begins
    "reference": ("<r>\n<i><v>x &bad; y</v></i>\n</r>", 2, 9),
    "end tag": ("<r>\n<i>\n  <v>x</w></i></r>", 3, 7),
    "attribute": ("<r><i>\n<v a='1' a='2'/></i></r>", 2, 10),
    "undecodable": ("<r><i><v>\n\n  \xff</v></i></r>", 3, 3),
    "after non-ASCII": ("<r><i><v>é東𝄞 &bad;</v></i></r>", 1, 14),
}


@pytest.mark.parametrize("encoding", ["utf-8", "utf-16"])
@pytest.mark.parametrize("doc, line, column", PLACES.values(), ids=PLACES.keys())
def test_errors_say_where_in_utf8_and_utf16(write_xml, encoding, doc, line, column):
    if "\xff" in doc and encoding == "utf-16":
        pytest.skip("UTF-16 has no undecodable byte in a value")
    raw = doc.encode("utf-8").replace("\xff".encode(), b"\xff") if encoding == "utf-8" else doc.encode("utf-16")
    path = write_xml(raw)
    with pytest.raises(ValueError) as info:
        tables.read_arrow(path, attributes=True, use_threads=False)
    assert f"'{path}': line {line}, column {column}: " in str(info.value)


def test_errors_say_where_in_byte_ranges_and_parts(write_xml, cut_small):
    from kestrabel.ranges import read_range, checked_ranges
    from kestrabel.reading import reader_options

    with_bad, _ = document({17})
    path = write_xml(with_bad)
    options = reader_options("item", False, None)
    ranges = tables.byte_ranges(path, 50)
    reads = (read_range(path, s, e, 7, options) for s, e in ranges)
    with pytest.raises(ValueError, match=r"line 19, column 21: at 3\.\.8"):
        list(checked_ranges(reads, lambda i, previous: read_range(path, previous.stop, ranges[i][1], 7, options,
                                                                 previous.handover)))
    with pytest.raises(ValueError, match=r"line 19, column 21: at 3\.\.8"):
        tables.read_arrow(path)


def outcomes(it):
    """Each call's outcome: a batch's rows, or "error"."""
    got = []
    while True:
        try:
            got.append(next(it).num_rows)
        except StopIteration:
            return got
        except ValueError:
            got.append("error")


@pytest.mark.parametrize("iterate", [
    lambda path: tables.iter_arrow_batches(path, 3),
    lambda path: tables.iter_batches(path, 3),
], ids=["iter_arrow_batches", "iter_batches"])
def test_iterators_go_on_after_an_error(write_xml, iterate):
    with_bad, _ = document({4, 13})
    path = write_xml(with_bad)
    it = iterate(path)
    got = outcomes(it)
    # as the native iterator: each error loses its batch, and reading goes on to the end
    assert got == outcomes(_native.read_batches(path, 3)) and got.count("error") == 2
    assert sum(n for n in got if n != "error") > 20
    with pytest.raises(StopIteration):
        next(it)


def test_random_documents_keep_the_good_records(write_xml):
    rng = random.Random(7)
    for _ in range(20):
        bad = {rng.randrange(40) for _ in range(rng.randrange(8))}
        fault = rng.choice(list(FAULTS.values()))
        with_bad, without = document(bad, n=40, fault=fault)
        got = tables.read_arrow(write(write_xml, with_bad), rng.choice([1, 3, 40]), attributes=True,
                                on_bad_records="skip", use_threads=False)
        assert got.to_pydict() == tables.read_arrow(write(write_xml, without), attributes=True).to_pydict()
        assert got.schema.metadata[METADATA_KEY] == str(len(bad)).encode()


def _parquet_rows(path):
    import pyarrow.parquet as pq

    return pq.read_table(path).to_pydict()


# Every door that converts or partitions, given on_bad_records: the rows it keeps, read back.
CONVERSIONS = {
    "convert_file": lambda path, out, **o: (convert.convert_file(path, out / "x.parquet", record="item", **o),
                                            _parquet_rows(out / "x.parquet"))[1],
    "convert_file jobs": lambda path, out, **o: (
        convert.convert_file(path, out / "x.parquet", record="item", jobs=3, **o), _parquet_rows(out / "x.parquet"))[1],
    "convert_file csv jobs": lambda path, out, **o: (
        convert.convert_file(path, out / "x.csv", record="item", jobs=3, **o),
        (out / "x.csv").read_text())[1],
    "convert_to_dataset": lambda path, out, **o: (
        convert.convert_to_dataset(path, out / "parts", record="item", jobs=3, **o), _parquet_rows(out / "parts"))[1],
    "dask blocksize": lambda path, out, **o: _dask().read_xml(path, record="item", blocksize=200, **o)
    .compute().to_dict("list"),
}


def _dask():
    pytest.importorskip("dask.dataframe", exc_type=ImportError)
    import kestrabel.dask

    return kestrabel.dask


@pytest.mark.parametrize("door", CONVERSIONS.values(), ids=CONVERSIONS.keys())
def test_conversions_leave_out_the_bad_records_in_order(write_xml, tmp_path, monkeypatch, door):
    monkeypatch.setattr(convert, "MIN_JOB_BYTES", 100)  # several workers and runs over this small file
    bad = {0, 3, 11, 12, 29}
    with_bad, without = document(bad)
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    want = door(write_xml(without), tmp_path / "a")
    path = write_xml(with_bad)
    with pytest.warns(BadRecordWarning) as caught:
        assert door(path, tmp_path / "b", on_bad_records="warn") == want
    lines = [int(re.search(r"line (\d+)", str(w.message))[1]) for w in caught]
    assert lines == [i + 2 for i in sorted(bad)]  # each once, in input order
    (tmp_path / "c").mkdir()
    with pytest.raises(ValueError, match="unrecognized entity"):
        door(path, tmp_path / "c")


@pytest.mark.parametrize("jobs", [[], ["--jobs", "3"]], ids=["one process", "jobs"])
def test_the_command_prints_the_records_left_out(write_xml, tmp_path, monkeypatch, capsys, jobs):
    monkeypatch.setattr(convert, "MIN_JOB_BYTES", 100)
    path = write_xml(document({3, 11})[0])
    out = tmp_path / "x.csv"
    argv = ["convert", path, "-o", str(out), "--record", "item", "--no-progress", *jobs]
    assert run_cli([*argv, "--on-bad-records", "warn"]) == 0
    err = capsys.readouterr().err.splitlines()
    assert [line.split(": line ")[1].split(",")[0] for line in err[:2]] == ["5", "13"]
    assert err[2] == "kestrabel: warning: 2 records left out for errors in them (--on-bad-records warn)"
    assert len(out.read_text().splitlines()) == 1 + 28
    assert run_cli([*argv, "--on-bad-records", "skip"]) == 0
    assert capsys.readouterr().err.splitlines() == [
        "kestrabel: warning: 2 records left out for errors in them (--on-bad-records skip)"]
    assert run_cli(argv) == 1
    assert "unrecognized entity" in capsys.readouterr().err


@pytest.mark.parametrize("pad", [0, 300_000], ids=["in the buffer", "spilled"])
def test_errors_in_long_cdata_say_where(write_xml, pad):
    # a section longer than the reader's buffer is gathered apart: its offsets still count
    # from the file, past "<![CDATA["
    path = write_xml(b"<r>\n<i><v><![CDATA[" + b"a" * pad + b"\xff]]></v></i>\n</r>")
    with pytest.raises(ValueError) as info:
        tables.read_arrow(path, use_threads=False)
    assert f"line 2, column {16 + pad}: cannot decode input using UTF-8" in str(info.value)  # at the byte
