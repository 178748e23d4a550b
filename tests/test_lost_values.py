"""What the flattening rules drop is told: values of a repeated name past the second, and the
text of elements with child elements. Every door counts one read's losses once."""

from __future__ import annotations

import re
import warnings

import pytest

import kestrabel_kernels as kk
from kestrabel import _native, convert, parts, tables
from lxml_records import records as reference_records

from conftest import run_cli

RECORDS = 30

# One record's shape and what it loses: (values overwritten, texts dropped).
SHAPES = {
    "two repeated": ("<a>1</a><a>2</a>", (0, 0)),
    "three repeated": ("<a>1</a><a>2</a><a>3</a>", (1, 0)),
    "many repeated": ("".join(f"<a>{i}</a>" for i in range(51)), (49, 0)),
    "empty repeated": ("<a/><a/><a/><a/>", (2, 0)),
    "repeated in a nested element": ("<b><c>1</c><c>2</c><c>3</c></b>", (1, 0)),
    "repeated nested elements": ("<b><c>1</c></b><b><c>2</c></b><b><c>3</c></b><b><c>4</c></b>", (2, 0)),
    "repeated two levels down": ("<x><b><c>1</c></b><b><c>2</c></b><b><c>3</c></b></x>", (1, 0)),
    "mixed content": ("<p>one <i>x</i> two <i>y</i> three</p>", (0, 3)),
    "text after the record's first child": ("own<a>1</a>tail<b>2</b>", (0, 1)),
    "CDATA after a child": ("<a>1</a><![CDATA[kept?]]>", (0, 1)),
    "both": ("<p>t<i>1</i><i>2</i><i>3</i></p>", (1, 1)),
    "nothing lost": ("<a>1</a>\n  <b> 2 </b><c/>\n  <d><e>3</e>\n   </d>", (0, 0)),
}


def document(shape: str) -> str:
    body = SHAPES[shape][0]
    rows = "".join(f'\n <item n="{i}">{body}</item>' for i in range(RECORDS))
    return f'<?xml version="1.0"?>\n<root>{rows}\n</root>\n'


def lost_in(shape: str) -> tuple[int, int]:
    overwritten, dropped = SHAPES[shape][1]
    return overwritten * RECORDS, dropped * RECORDS


def _parquet_rows(path):
    import pyarrow.parquet as pq

    return pq.read_table(path).num_rows


def _dask_rows(path, **options):
    dd = pytest.importorskip("kestrabel.dask", exc_type=ImportError)
    return len(dd.read_xml(path, **options).compute())


DOORS = {
    "read_arrow threads": lambda path, out: tables.read_arrow(path, 4).num_rows,
    "read_arrow one thread": lambda path, out: tables.read_arrow(path, 4, use_threads=False).num_rows,
    "read_pandas": lambda path, out: len(tables.read_pandas(path, 4)),
    "iter_arrow_batches": lambda path, out: sum(t.num_rows for t in tables.iter_arrow_batches(path, 4)),
    "iter_batches": lambda path, out: sum(len(b.columns[0]) for b in tables.iter_batches(path, 4)),
    "convert_file": lambda path, out: (convert.convert_file(path, out / "x.csv"), len(
        (out / "x.csv").read_text().splitlines()) - 1)[1],
    "convert_file jobs": lambda path, out: (convert.convert_file(path, out / "x.parquet", record="item", jobs=3),
                                            _parquet_rows(out / "x.parquet"))[1],
    "convert_to_dataset jobs": lambda path, out: (
        convert.convert_to_dataset(path, out / "parts", record="item", jobs=3), _parquet_rows(out / "parts"))[1],
    "dask blocksize": lambda path, out: _dask_rows(path, record="item", blocksize=300),
    "dask": lambda path, out: _dask_rows(path),
}

WARNING = re.compile(r"(\d+) values? of repeated names overwritten and (\d+) texts? of elements with child elements "
                     r"dropped: a record keeps the first value of a name and the last of the rest")


def told(caught) -> list[tuple[int, int]]:
    """The counts of each loss warning among `caught`."""
    found = [WARNING.match(str(w.message)) for w in caught if issubclass(w.category, UserWarning)]
    return [(int(m[1]), int(m[2])) for m in found if m]


@pytest.fixture
def cut_small(monkeypatch):
    # several parts, runs and workers over these small files
    monkeypatch.setattr(parts, "PART_BYTES", 1)
    monkeypatch.setattr(convert, "MIN_JOB_BYTES", 200)


@pytest.mark.parametrize("door", DOORS.values(), ids=DOORS.keys())
@pytest.mark.parametrize("shape", SHAPES)
def test_every_door_warns_once_with_the_counts_of_one_read(write_xml, tmp_path, cut_small, door, shape):
    path = write_xml(document(shape))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert door(path, tmp_path) == RECORDS
    want = lost_in(shape)
    assert told(caught) == ([want] if any(want) else [])


def test_the_warning_names_the_way_to_read_repeated_values_as_rows(write_xml):
    with pytest.warns(UserWarning, match="record= on the repeated element reads its values as rows") as caught:
        tables.read_arrow(write_xml(document("many repeated")))
    assert not any("repeated=" in str(w.message) for w in caught)


@pytest.mark.parametrize("jobs", [[], ["--jobs", "3"]], ids=["one process", "jobs"])
@pytest.mark.parametrize("shape", ["three repeated", "mixed content", "both", "nothing lost"])
def test_the_command_prints_one_warning_line(write_xml, tmp_path, cut_small, capsys, jobs, shape):
    argv = ["convert", write_xml(document(shape)), "-o", str(tmp_path / "x.csv"), "--record", "item",
            "--no-progress", *jobs]
    assert run_cli(argv) == 0
    lines = [line for line in capsys.readouterr().err.splitlines() if "overwritten" in line]
    overwritten, dropped = lost_in(shape)
    if overwritten or dropped:
        assert len(lines) == 1
        assert lines[0].startswith(f"kestrabel: warning: {overwritten} values of repeated names overwritten and "
                                   f"{dropped} texts")
        assert "--record on the repeated element" in lines[0]
    else:
        assert lines == []


def test_the_native_iterator_counts_as_the_batches_are_read(write_xml):
    path = write_xml(document("both"))
    batches = _native.read_batches(path, 1)
    seen = [batches.losses for _ in batches]
    assert seen == [(i, i) for i in range(1, RECORDS + 1)]


def test_a_record_left_out_takes_its_losses_with_it(write_xml):
    body = "<a>1</a><a>2</a><a>3</a>"
    path = write_xml(f"<root><r>{body}</r><r>{body}&bad;</r><r>{body}t<b/>u</r></root>")
    batches = _native.read_batches(path, 10, skip_bad_records=True)
    assert sum(b.num_rows for b in batches) == 2
    assert batches.losses == (2, 2)


@pytest.mark.parametrize("shape", SHAPES)
def test_stream_xml_file_reads_by_the_rules_as_before(write_xml, shape):
    path = write_xml(document(shape))
    rows = []
    for names, columns in kk.stream_xml_file(path, 7):
        rows += [{n: v for n, v in zip(names, row) if v is not None} for row in zip(*columns)]
    want = [{k: v for k, v in r.items() if v is not None} for r in reference_records(path, own_text=False)]
    assert rows == want
