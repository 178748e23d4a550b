"""kestrabel inspect and kestrabel.tables.inspect: the elements of a file as a tree of local names,
checked against a count made with lxml, and the warnings that name what a read probably missed."""

import glob
import subprocess
import sys
import warnings

import pytest

from kestrabel import cli, tables

pa = pytest.importorskip("pyarrow", exc_type=ImportError)
etree = pytest.importorskip("lxml.etree")

XML_BLANK = " \t\r\n"


def _local(tag):
    return tag.rsplit("}", 1)[-1]


def lxml_tree(path):
    """{path of local names: [count, most under one parent, with attributes, with text]}, by lxml."""
    root = etree.parse(path, etree.XMLParser(resolve_entities=False, huge_tree=True)).getroot()
    found = {}

    def visit(node, prefix):
        here = f"{prefix}/{_local(node.tag)}" if prefix else _local(node.tag)
        entry = found.setdefault(here, [0, 0, 0, 0])
        entry[0] += 1
        entry[2] += bool(node.attrib)  # lxml keeps namespace declarations out of attrib
        own = [node.text or ""] + [child.tail or "" for child in node]
        entry[3] += any(piece.strip(XML_BLANK) for piece in own)
        under = {}
        for child in node:
            if isinstance(child.tag, str):
                name = f"{here}/{_local(child.tag)}"
                under[name] = under.get(name, 0) + 1
                visit(child, here)
        for name, n in under.items():
            found[name][1] = max(found[name][1], n)

    visit(root, "")
    found[_local(root.tag)][1] = 1
    return found


DEBIAN = [
    "/usr/share/xml/iso-codes/iso_3166-1.xml",
    "/usr/share/xml/iso-codes/iso_639-3.xml",
    "/usr/share/mime/packages/freedesktop.org.xml",
    "/usr/share/X11/xkb/rules/base.xml",
    "/usr/share/X11/xkb/rules/evdev.extras.xml",
    *sorted(glob.glob("/usr/share/unicode/cldr/common/main/[dfj]?.xml"))[:3],
    *sorted(glob.glob("/usr/share/unicode/cldr/common/supplemental/[a-m]*.xml"))[:4],
]


def debian_files():
    import os

    found = [path for path in DEBIAN if os.path.exists(path)]
    return found or [pytest.param(None, marks=pytest.mark.skip(reason="no iso-codes, shared-mime-info, xkb-data or CLDR"))]


@pytest.mark.parametrize("path", debian_files())
def test_tree_of_debian_files_matches_lxml(path):
    table = tables.inspect(path, columns=3)
    got = {row["path"]: [row["count"], row["repeats"], row["attributes"], row["text"]] for row in table.to_pylist()}
    expected = {name: [n, most > 1, attrs, text] for name, (n, most, attrs, text) in lxml_tree(path).items()}
    assert got == expected
    assert table.column("path").to_pylist() == list(dict.fromkeys(table.column("path").to_pylist()))
    for row in table.to_pylist():
        if row["records"] is None:
            continue
        record = None if row["depth"] == 1 else row["name"]
        assert row["records"] == tables.count_records(path, record=record)
        read = tables.read_arrow(path, record=record, attributes=True)
        assert [c["name"] for c in row["attribute_columns"]] == read.column_names[:3]
        assert [c["records"] for c in row["attribute_columns"]] == [
            read.num_rows - read.column(i).null_count for i in range(min(3, read.num_columns))]


CASES = {
    # A name that stands once under each of two parents does not repeat; one that stands twice under one does.
    "repeats per parent": ("<r><a><x/></a><a><x/><x/></a><b><x/></b></r>",
                           {"r": [1, False, 0, 0], "r/a": [2, True, 0, 0], "r/a/x": [3, True, 0, 0],
                            "r/b": [1, False, 0, 0], "r/b/x": [1, False, 0, 0]}),
    # Namespace declarations are no attributes; prefixed names go by their local name.
    "namespaces": ("<p:r xmlns:p='u' xmlns='v'><p:i xml:lang='en'>t</p:i><i xmlns:q='w' q:k='1'/></p:r>",
                   {"r": [1, False, 0, 0], "r/i": [2, True, 2, 1]}),
    # Text of its own: between children, in CDATA; white space alone is none.
    "text": ("<r><i> <c/> </i><i><c/>tail</i><i><![CDATA[x]]></i><i>&amp;</i></r>",
             {"r": [1, False, 0, 0], "r/i": [4, True, 0, 3], "r/i/c": [2, False, 0, 0]}),
    # An element inside one of its own name is a path of its own.
    "nested names": ("<r><n><n><n/></n></n><n/></r>",
                     {"r": [1, False, 0, 0], "r/n": [2, True, 0, 0], "r/n/n": [1, False, 0, 0],
                      "r/n/n/n": [1, False, 0, 0]}),
}


@pytest.mark.parametrize("case", list(CASES))
def test_tree_of_small_documents(write_xml, case):
    doc, expected = CASES[case]
    path = write_xml(doc)
    rows = tables.inspect(path).to_pylist()
    assert {r["path"]: [r["count"], r["repeats"], r["attributes"], r["text"]] for r in rows} == expected
    assert {r["path"]: [r["count"], r["repeats"], r["attributes"], r["text"]] for r in rows} == {
        name: [n, most > 1, a, t] for name, (n, most, a, t) in lxml_tree(path).items()}


def test_command_prints_the_tree_with_the_records_each_name_gives(write_xml, capsys):
    path = write_xml("<lib><book id='1'><t>A</t></book><book id='2'><t>B</t><y>1999</y></book><note>x</note></lib>")
    assert cli.main(["inspect", path]) == 0
    assert capsys.readouterr().out.splitlines() == [
        "lib  1",
        "  | 3 records (the root's children)",
        "  | columns: t (2), y (1), note (1)",
        "  | with --attributes: id (2), t (2), y (1), note (1)",
        "  book  2  repeats  attributes 2",
        "    | 2 records with --record book",
        "    | columns: t (2), y (1)",
        "    | with --attributes: id (2), t (2), y (1)",
        "    t  2  text 2",
        "    y  1  text 1",
        "  note  1  text 1",
    ]


def test_command_inspects_standard_input_without_columns_and_reports_errors(write_xml, tmp_path):
    doc = b"<lib><book><t>A</t></book><book/></lib>"
    done = subprocess.run([sys.executable, "-m", "kestrabel", "inspect", "-"], input=doc, capture_output=True,
                          timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, b"lib  1\n  book  2  repeats\n    t  1  text 1\n", b"")
    bad = write_xml("<lib><book></lib>")
    done = subprocess.run([sys.executable, "-m", "kestrabel", "inspect", bad], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.startswith(f"kestrabel: error: failed to parse XML file '{bad}': ill-formed document")


ATTRIBUTES_ONLY = "<r><i a='1' b='2'/><i a='3'/></r>"


@pytest.mark.parametrize("call, expected", [
    (lambda p: tables.read_pandas(p),
     "the 2 records have no fields (they hold neither elements nor text); they carry attributes (a, b): use attributes=True"),
    (lambda p: tables.read_arrow(p, record="i"),
     "the 2 records have no fields (they hold neither elements nor text); they carry attributes (a, b): use attributes=True"),
    (lambda p: tables.read_arrow(open(p, "rb")),
     "the 2 records have no fields (they hold neither elements nor text); if they carry attributes, use attributes=True"),
    (lambda p: tables.read_arrow(p, attributes=True, columns=["a", "bb"]),
     "no record has the column 'bb' that columns= names, which is null throughout (the first records' fields: a, b)"),
    (lambda p: tables.convert_file(p, p + ".csv", attributes=True, columns=["c", "a", "d"]),
     "no record has the columns 'c', 'd' that columns= names, which are null throughout "
     "(the first records' fields: a, b)"),
])
def test_python_readers_warn_about_probable_mistakes(write_xml, call, expected):
    path = write_xml(ATTRIBUTES_ONLY)
    with pytest.warns(UserWarning) as caught:
        call(path)
    assert [str(w.message) for w in caught if w.category is UserWarning] == [expected]


@pytest.mark.parametrize("call", [
    lambda p: tables.read_arrow(p, attributes=True),
    lambda p: tables.read_pandas(p, attributes=True, columns=["b", "a"]),
    lambda p: tables.convert_file(p, p + ".csv", attributes=True, columns=["a"]),
])
def test_reads_that_give_what_was_meant_do_not_warn(write_xml, call):
    path = write_xml(ATTRIBUTES_ONLY)
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        call(path)


def test_command_warns_with_its_options(write_xml, tmp_path, capsys):
    path = write_xml(ATTRIBUTES_ONLY)
    assert cli.main(["convert", path, "-o", str(tmp_path / "a.csv")]) == 0
    assert capsys.readouterr().err == (
        "kestrabel: warning: the 2 records have no fields (they hold neither elements nor text): the output has no "
        "columns; they carry attributes (a, b): use --attributes\n")
    assert cli.main(["convert", path, "-o", str(tmp_path / "b.csv"), "--attributes", "--columns", "a,idd"]) == 0
    assert capsys.readouterr().err == (
        "kestrabel: warning: no record has the column 'idd' that --columns names, which is null throughout "
        "(the first records' fields: a, b)\n")
