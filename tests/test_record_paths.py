"""record= as a path of local names ('languages/language'): the outermost elements of the last
name whose nearest ancestors have the names before it, through every reader and cut the same,
other XPath syntax refused, and a warning where such a path matches nothing."""
import contextlib
import warnings

import pytest

pa = pytest.importorskip("pyarrow", exc_type=ImportError)
pytest.importorskip("lxml", exc_type=ImportError)

import lxml_records  # noqa: E402
from conftest import run_cli  # noqa: E402
from kestrabel import _native, convert, tables  # noqa: E402
from kestrabel.reading import reader_options  # noqa: E402
from test_byte_ranges import read_ranges  # noqa: E402

# The same local names under different parents, a record inside a record, a prefixed name, and
# a name repeated along the path.
CLDR = """<ldml xmlns:x="urn:x">
 <identity><language type="de"/><version number="1"/></identity>
 <localeDisplayNames>
  <languages><language type="aa">Afar</language><x:language type="ab">Abchasisch</x:language></languages>
  <territories><territory type="AT">Österreich</territory></territories>
 </localeDisplayNames>
 <languages><language type="zz"><languages><language type="in">inner</language></languages></language></languages>
 <wrap><languages><group><language type="no">deeper</language></group></languages></wrap>
 <a><a><b><t>aab</t></b></a><b><t>ab</t></b></a>
</ldml>"""

CHOSEN = {
    "language": ["de", "aa", "ab", "zz", "no"],
    "languages/language": ["aa", "ab", "zz"],  # the inner one is inside the record zz
    "//languages/language": ["aa", "ab", "zz"],
    "identity/language": ["de"],
    "localeDisplayNames/languages/language": ["aa", "ab"],
    "ldml/languages/language": ["zz"],
    "language/languages/language": ["in"],
    "languages/group/language": ["no"],
    "//ldml/identity/language": ["de"],
    "wrap/language": [],
    "territories/language": [],
}


@pytest.mark.parametrize("record, types", CHOSEN.items(), ids=CHOSEN.keys())
def test_a_path_chooses_by_the_nearest_ancestors(write_xml, record, types):
    path = write_xml(CLDR)
    with pytest.warns(UserWarning, match="matches no element") if not types else contextlib.nullcontext():
        table = tables.read_arrow(path, record=record, attributes=True, use_threads=False)
    assert table.to_pylist() == [
        {name: row.get(name) for name in table.column_names} for row in lxml_records.records(path, record, True)
    ]
    assert (table.column("type").to_pylist() if types else []) == types


@pytest.mark.parametrize("record, texts", [("a/b", ["aab", "ab"]), ("a/a/b", ["aab"]), ("ldml/a/b", ["ab"]),
                                           ("a/a", ["aab"]), ("ldml/a/a/b", ["aab"])])
def test_a_name_repeated_along_the_path(write_xml, record, texts):
    path = write_xml(CLDR)
    table = tables.read_arrow(path, record=record, use_threads=False)
    assert len(table) == len(texts)
    assert [row.get("t") for row in table.to_pylist()] == texts


@pytest.mark.parametrize("record", [*CHOSEN, "a/b", "a/a/b", "a/a"])
def test_every_count_agrees_with_the_readers(write_xml, capsys, record):
    path = write_xml(CLDR)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # of the paths that match nothing
        rows = tables.read_arrow(path, record=record, attributes=True, use_threads=False).num_rows
    assert tables.count_records(path, record=record) == rows
    assert _native.count_records(path, record) == (rows, 0)
    capsys.readouterr()
    assert run_cli(["count", "--record", record, path]) == 0
    assert capsys.readouterr().out == f"{rows}\t{path}\n"


def test_a_count_tells_a_record_cut_off_by_the_end(write_xml):
    path = write_xml("<r><g><i>1</i></g><h><i>2</i></h><g><i><v>3")
    assert _native.count_records(path, "g/i") == (1, 2)
    assert _native.count_records(path, "h/i") == (1, 1)


REFUSED = ["a[@x]", "a[1]", "@type", "a/@type", "*", "a/*", "text()", "(a)", "..", "a/../b", ".",
           "a|b", "a/", "a//b", "/a", "//", "", "a:b", "x:language", "a b", "1a", "a/" * 64 + "b"]


@pytest.mark.parametrize("record", REFUSED)
def test_other_xpath_syntax_is_refused_through_every_door(write_xml, capsys, record):
    path = write_xml(CLDR)
    said = "a local name or a path of local names separated by '/'"
    calls = [lambda: reader_options(record, False, None), lambda: tables.read_arrow(path, record=record),
             lambda: tables.count_records(path, record=record), lambda: _native.read_batches(path, 1, record=record),
             lambda: _native.count_records(path, record), lambda: _native.part_starts(path, [10], record=record)]
    for call in calls:
        with pytest.raises(ValueError, match=said):
            call()
    for command in (["count", "--record", record, path], ["convert", "--record", record, path, "-o", "-"]):
        assert run_cli(command) == 2
        assert said in capsys.readouterr().err


@pytest.mark.parametrize("record", ["a-b.c_d", "_x", "língua", "f/língua", "x" * 300, "a/" * 63 + "b"])
def test_names_a_document_may_hold_are_accepted(write_xml, record):
    local = record.rsplit("/", 1)[-1]
    outer = "".join(f"<{name}>" for name in record.split("/")[:-1])
    closing = "".join(f"</{name}>" for name in reversed(record.split("/")[:-1]))
    path = write_xml(f"<root>{outer}<{local}><v>1</v></{local}>{closing}</root>")
    assert tables.read_arrow(path, record=record).to_pylist() == [{"v": "1"}]
    assert tables.count_records(path, record=record) == 1


def groups(k, identity_text):
    """A group in which the same name is a record under <languages> and none under <identity>,
    nor deeper under <x><languages><w>: parts are cut at every such start tag."""
    return (f'<identity><language type="i{k}"/><language type="j{k}"><v>{identity_text}</v></language></identity>'
            + "<languages>" + "".join(f'<language type="l{k}.{i}"><v>{i}</v></language>' for i in range(4))
            + f'</languages><x><languages><w><language type="w{k}"/></w></languages></x>')


# Outside records text is not decoded: a part that took <identity>'s language for a record
# would fail where one read does not.
@pytest.fixture(params=["j", "&undeclared;"], ids=["text", "reference outside records"])
def grouped(write_xml, request):
    path = write_xml("<ldml>" + "".join(groups(k, request.param) for k in range(6)) + "</ldml>")
    whole = tables.read_arrow(path, record="languages/language", attributes=True, use_threads=False)
    assert whole.column("type").to_pylist() == [f"l{k}.{i}" for k in range(6) for i in range(4)]
    return path, whole.to_pylist()


@pytest.mark.parametrize("count", [2, 5, 16])
def test_parts_on_threads_give_one_read(grouped, monkeypatch, count):
    path, whole = grouped
    monkeypatch.setattr("kestrabel.parts.PART_BYTES", 1)
    monkeypatch.setattr(pa, "cpu_count", lambda: count)
    assert tables.read_arrow(path, 2, record="languages/language", attributes=True).to_pylist() == whole


@pytest.mark.parametrize("blocksize", [1, 13, 60, 200, 10**6])
def test_byte_ranges_give_one_read(grouped, blocksize):
    path, whole = grouped
    assert len(tables.byte_ranges(path, blocksize)) > (blocksize < 10**6)
    got = read_ranges(path, blocksize, record="languages/language", attributes=True)
    assert got == [{k: v for k, v in row.items() if v is not None} for row in whole]


@pytest.mark.parametrize("jobs", [2, 4])
def test_conversions_on_worker_processes_give_one_read(grouped, tmp_path, monkeypatch, jobs):
    pq = pytest.importorskip("pyarrow.parquet", exc_type=ImportError)
    path, whole = grouped
    monkeypatch.setattr(convert, "MIN_JOB_BYTES", 64)
    options = reader_options("languages/language", True, None)
    convert.convert_sources([path], str(tmp_path / "one.parquet"), format=None, batch_rows=3, progress=None,
                            options=options, jobs=jobs)
    assert pq.read_table(tmp_path / "one.parquet").to_pylist() == whole
    convert.convert_dataset([path], str(tmp_path / "parts"), jobs=jobs, batch_rows=3, progress=None, options=options)
    assert sorted(pq.read_table(tmp_path / "parts").column("type").to_pylist()) == sorted(r["type"] for r in whole)
    assert run_cli(["convert", "--record", "languages/language", "--attributes", "--jobs", str(jobs), path,
                    "-o", str(tmp_path / "cli.parquet")]) == 0
    assert pq.read_table(tmp_path / "cli.parquet").to_pylist() == whole


@pytest.mark.parametrize("blocksize", [40, 150, 500])
def test_dask_partitions_give_one_read(grouped, blocksize):
    pytest.importorskip("dask.dataframe", exc_type=ImportError)
    import kestrabel.dask

    path, whole = grouped
    frame = kestrabel.dask.read_xml(path, record="languages/language", attributes=True, blocksize=blocksize)
    assert frame.npartitions > 1
    assert frame.compute()["type"].tolist() == [row["type"] for row in whole]


# The root's children by frequency: item 3, meta 2, then one each, in document order.
CHILDREN = "<root><a/><item/><meta/><item/><b/><meta/><item/><c/><d/><e/><f/></root>"
NAMED = "item, meta, a, b, c"


def hints_of(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call()
    return [str(w.message) for w in caught if "matches no element" in str(w.message)]


def test_a_path_that_matches_nothing_names_the_default_records(write_xml, tmp_path):
    path = write_xml(CHILDREN)
    doors = {
        "read_arrow": lambda: tables.read_arrow(path, record="root/item/x"),
        "read_pandas": lambda: tables.read_pandas(path, record="meta/item"),
        "convert_file": lambda: tables.convert_file(path, str(tmp_path / "out.csv"), record="nothing"),
    }
    for name, door in doors.items():
        hints = hints_of(door)
        assert len(hints) == 1, name
        assert hints[0].endswith(f"the most frequent are named {NAMED}"), (name, hints)


@pytest.mark.parametrize("command", ["count", "convert"])
def test_the_command_prints_the_hint_on_a_warning_line(write_xml, capsys, command):
    path = write_xml(CHILDREN)
    extra = ["-o", "-"] if command == "convert" else []
    assert run_cli([command, "--record", "item/x", path, *extra]) == 0
    lines = [line for line in capsys.readouterr().err.splitlines() if "matches no element" in line]
    assert lines == [f"kestrabel: warning: --record 'item/x' matches no element; without it the records are "
                     f"the root's children, of which the most frequent are named {NAMED}"]


@pytest.mark.parametrize("doc, record, options", [
    (CHILDREN, "root/item", {}),  # it matches
    (CHILDREN, "item", {}),
    ("<root/>", "item", {}),  # an empty document has no record to name
    ("", "item", {}),
    # every record left out for an error in it: the path matched
    ("<root><g><item><v>&bad;</v></item></g><x/></root>", "g/item", {"on_bad_records": "skip"}),
])
def test_no_hint_where_the_path_matches_or_the_document_is_empty(write_xml, doc, record, options):
    path = write_xml(doc)
    assert hints_of(lambda: tables.read_arrow(path, record=record, **options)) == []
