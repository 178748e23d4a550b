"""The reader's options record, attributes and columns, against a reference built on lxml."""

import glob
import os

import pytest

pytest.importorskip("lxml")
pa = pytest.importorskip("pyarrow")

from kestrabel import _native, cli, tables  # noqa: E402

import lxml_records  # noqa: E402


def kestrabel_table(path, batch_rows=3, **options):
    t = tables.read_arrow(path, batch_rows, **options)
    return t.column_names, [{k: v for k, v in row.items() if v is not None} for row in t.to_pylist()]


CASES = [
    # (document, record, attributes, expected rows)
    ('<r><item id="7"><price currency="EUR"> 9 </price><name>x</name></item></r>', None, True,
     [{"id": "7", "price": "9", "currency": "EUR", "name": "x"}]),
    ('<r><item code="A"><code>B</code></item></r>', None, True, [{"code": "A", "item_code": "B"}]),
    # A leaf's attribute that collides takes the leaf's name; one of a nested element, that element's.
    ('<r><item><a>1</a><b a="2"/><o a="3"><a>4</a></o></item></r>', None, True,
     [{"a": "1", "b_a": "2", "o_a": "3", "o_o_a": "4"}]),
    # Local names; namespace declarations are no fields; empty and blank values are absent.
    ('<r xmlns:p="urn:p"><item xml:lang="de" p:id=" 5 " xmlns="urn:d" e="" w=" &#xA0; "/></r>', None, True,
     [{"lang": "de", "id": "5"}]),
    # References are resolved, in attributes as in text.
    ('<r><item t="a &amp; b&#x21;" q=\'say "hi"\'>x &lt; y</item></r>', None, True,
     [{"item": "x < y", "t": "a & b!", "q": 'say "hi"'}]),
    # Records by name wherever they stand, outermost ones only, written either way.
    ('<r><g><m><n>1</n><m><n>2</n></m></m></g><m n="3"/><x><p:m xmlns:p="u"><k>4</k></p:m></x></r>', "m", True,
     [{"n": "1", "m_n": "2"}, {"n": "3"}, {"k": "4"}]),
    ('<r><g><m><n>1</n></m></g><m n="3"/></r>', "m", False, [{"n": "1"}, {}]),
    # Without attributes, record alone keeps the flattening rules.
    ('<m><n>1</n></m>', "m", False, [{"n": "1"}]),
    ('<r><item a="1"><b>2</b></item><item/></r>', None, False, [{"b": "2"}, {}]),
    # Tabs and line ends written in a value are spaces (a CR LF pair one), a reference to one stays.
    ('<r><item t="a\tb\nc\r\nd\re" u="x&#10;y&#9;z"/></r>', None, True, [{"t": "a b c d e", "u": "x\ny\tz"}]),
    # Attributes come before child elements, and after the leaf's own value.
    ('<r><item><x k="1">v</x><k>2</k></item></r>', None, True, [{"x": "v", "k": "1", "item_k": "2"}]),
    # A record's own text, up to its first child element, is its first field, under its name.
    ('<root><item id="1">apple</item><item id="2">pear</item></root>', None, True,
     [{"item": "apple", "id": "1"}, {"item": "pear", "id": "2"}]),
    ('<root><item id="1">apple</item><item id="2">pear</item></root>', "item", False, [{"item": "apple"}, {"item": "pear"}]),
    ('<r><item id="1"> a &amp; <![CDATA[<b>]]>&#x21;<!-- c -->c <n>x</n>after</item></r>', None, True,
     [{"item": "a & <b>!c", "id": "1", "n": "x"}]),
    # Blank own text is no field; a nested element's text stays dropped.
    ('<r><item a="1">\n  &#32;&#xA0;<g>lost<v>2</v></g></item><item> <![CDATA[ ]]> </item></r>', None, True,
     [{"a": "1", "v": "2"}, {}]),
    # A child or an attribute of the record's name collides with its text.
    ('<r><item>own<item>child</item></item><item item="attr">own</item></r>', None, True,
     [{"item": "own", "item_item": "child"}, {"item": "own", "item_item": "attr"}]),
    ('<r><item item="attr"><item>child</item></item></r>', None, True, [{"item": "attr", "item_item": "child"}]),
    # Columns in first-occurrence order: the text's column follows those it comes after.
    ('<r><item id="1"><b>2</b></item><item id="3" c="4">t</item><item c="5">u</item></r>', None, True,
     [{"id": "1", "b": "2"}, {"item": "t", "id": "3", "c": "4"}, {"item": "u", "c": "5"}]),
    ('<r><g><m k="1">text<n>1</n></m></g><m>only</m></r>', "m", True, [{"m": "text", "k": "1", "n": "1"}, {"m": "only"}]),
]


@pytest.mark.parametrize("doc, record, attributes, expected", CASES)
def test_options_match_lxml(write_xml, doc, record, attributes, expected):
    path = write_xml(doc)
    reference = lxml_records.table(lxml_records.records(path, record, attributes))
    assert reference[1] == expected
    assert kestrabel_table(path, record=record, attributes=attributes) == reference
    assert tables.count_records(path, record=record) == len(expected)


def test_no_option_is_the_default_read(write_xml):
    path = write_xml('<r><item a="1"><b>2</b><b>3</b></item><item><c/></item></r>')
    assert tables.read_arrow(path).equals(tables.read_arrow(path, record=None, attributes=False, columns=None))
    assert list(tables.iter_batches(path, 1, record="item")) == list(tables.iter_batches(path, 1))


def test_columns_fix_every_batch(write_xml):
    path = write_xml('<r><i a="1"><b>2</b></i><i><c>3</c></i><i/><i><b>4</b></i></r>')
    wanted = ["c", "zz", "b", "a"]
    for batch in tables.iter_arrow_batches(path, 1, attributes=True, columns=wanted):
        assert batch.column_names == wanted
    assert tables.read_arrow(path, 2, attributes=True, columns=wanted).to_pydict() == {
        "c": [None, "3", None, None], "zz": [None] * 4, "b": ["2", None, None, "4"], "a": ["1", None, None, None]}
    assert [b.names for b in tables.iter_batches(path, 2, columns=["b"])] == [["b"], ["b"]]
    frame = tables.read_pandas(path, record="b", columns=["b"])
    assert list(frame.columns) == ["b"] and len(frame) == 2
    with pytest.warns(UserWarning, match="record='none' matches no element"):
        empty = tables.read_arrow(path, record="none", columns=["x", "y"])
    assert empty.column_names == ["x", "y"] and empty.num_rows == 0
    assert tables.read_arrow(path, columns=[]).shape == (4, 0)


@pytest.mark.parametrize("tag, column, detail", [
    ('<i a=1/>', 22, "value of attribute `a` is not quoted"),
    ('<i a="x<y"/>', 22, "value of attribute `a` contains `<`"),
    ('<i a/>', 22, "attribute `a` has no value: expected `=` after its name"),
    ('<i b="1" a "2"/>', 28, "attribute `a` has no value: expected `=` after its name"),
    ('<i ="2"/>', 22, "attribute without a name before `=`"),
    ('<i a="1" a="2"/>', 28, "attribute `a` is given more than once"),
    ('<i a="1"b="2"/>', 22, "attribute `a` is not followed by white space"),
    ('<i 1a="1"/>', 22, "`1a` is not a valid attribute name"),
    ('<i b="" a&amp;b="1"/>', 27, "`a&amp;b` is not a valid attribute name"),
])
def test_malformed_attributes_fail_and_reading_goes_on(write_xml, tag, column, detail):
    path = write_xml(f"<r><i><v>1</v></i>{tag}<i><v>3</v></i></r>")
    batches = _native.read_batches(path, 1, attributes=True)
    assert next(batches).to_lists() == (["v"], [["1"]])
    with pytest.raises(ValueError) as info:
        next(batches)
    # the message says where the attribute's name begins
    assert str(info.value) == f"failed to parse XML file '{path}': line 1, column {column}: ill-formed document: {detail}"
    assert next(batches).to_lists() == (["v"], [["3"]])
    assert next(batches, None) is None
    # Without attributes, the tag's attributes are not looked at.
    assert tables.read_arrow(path).num_rows == 3


def test_attribute_reference_error_names_the_file(write_xml):
    path = write_xml('<r><i a="&nope;"/></r>')
    with pytest.raises(ValueError, match="failed to parse XML file .*unrecognized entity `nope`"):
        tables.read_arrow(path, attributes=True)
    assert tables.read_arrow(path).num_rows == 1


def test_attributes_use_the_document_encoding(write_xml):
    path = write_xml('<?xml version="1.0" encoding="ISO-8859-1"?><r><i n="Z\xfcrich"/></r>'.encode("latin-1"))
    assert tables.read_arrow(path, attributes=True).to_pydict() == {"n": ["Zürich"]}


@pytest.mark.parametrize("bad, exc", [("", ValueError), ("a:b", ValueError), (3, TypeError)])
def test_record_must_be_a_local_name(write_xml, bad, exc):
    with pytest.raises(exc):
        tables.read_arrow(write_xml("<r/>"), record=bad)


@pytest.mark.parametrize("bad, exc", [("ab", TypeError), (["a", "a"], ValueError), ([1], TypeError)])
def test_columns_are_distinct_names(write_xml, bad, exc):
    with pytest.raises(exc):
        tables.read_arrow(write_xml("<r/>"), columns=bad)


def test_cli_options(write_xml, tmp_path, capsys):
    one = write_xml('<r><g><m id="1"><n>a</n></m></g></r>')
    two = write_xml('<r><m id="2"/><m id="3"><k>b</k></m></r>')
    assert cli.main(["count", "--record", "m", one, two]) == 0
    assert capsys.readouterr().out == f"1\t{one}\n2\t{two}\n"
    out = tmp_path / "out.csv"
    argv = ["convert", one, two, "-o", str(out), "--record", "m", "--attributes", "--columns", "id,k,zz"]
    assert cli.main(argv) == 0
    assert out.read_text().splitlines() == ["id,k,zz", "1,,", "2,,", "3,b,"]
    out = tmp_path / "out.parquet"
    assert cli.main(["convert", one, two, "-o", str(out), "--record", "m", "--attributes"]) == 0
    import pyarrow.parquet as pq
    assert pq.read_table(out).to_pydict() == {"id": ["1", "2", "3"], "n": ["a", None, None], "k": [None, None, "b"]}


REAL_FILES = [
    ("/usr/share/xml/iso-codes/iso_3166-1.xml", "iso_3166_entry"),
    ("/usr/share/mime/packages/freedesktop.org.xml", "mime-type"),
    ("/usr/share/X11/xkb/rules/base.xml", "model"),
    ("/usr/share/X11/xkb/rules/base.xml", "layout"),
    ("/usr/share/unicode/cldr/common/main/de.xml", None),
    ("/usr/share/unicode/cldr/common/main/de.xml", "language"),
]


@pytest.mark.parametrize("path, record", REAL_FILES)
@pytest.mark.parametrize("attributes", [False, True])
def test_real_files_match_lxml(path, record, attributes):
    if not os.path.exists(path):
        pytest.skip(f"{path} is not installed")
    reference = lxml_records.table(lxml_records.records(path, record, attributes))
    assert kestrabel_table(path, 1000, record=record, attributes=attributes) == reference
    assert tables.count_records(path, record=record) == len(reference[1])


def test_real_files_give_what_they_hold():
    iso = "/usr/share/xml/iso-codes/iso_3166-1.xml"
    xkb = "/usr/share/X11/xkb/rules/base.xml"
    if not (os.path.exists(iso) and os.path.exists(xkb)):
        pytest.skip("iso-codes or xkb-data is not installed")
    assert tables.read_arrow(iso).num_columns == 0
    countries = tables.read_arrow(iso, attributes=True)
    assert {"alpha_2_code", "name"} <= set(countries.column_names)
    assert "DE" in countries["alpha_2_code"].to_pylist()
    assert tables.read_arrow(xkb, record="model").num_rows > tables.read_arrow(xkb).num_rows


def test_cldr_files_share_one_schema_with_columns():
    files = sorted(glob.glob("/usr/share/unicode/cldr/common/main/[a-c]?.xml"))[:12]
    if len(files) < 2:
        pytest.skip("CLDR is not installed")
    union: dict[str, None] = {}
    for path in files:
        union.update(dict.fromkeys(tables.read_arrow(path).column_names))
    names = list(union)
    schemas = {tuple(tables.read_arrow(path, columns=names).column_names) for path in files}
    assert schemas == {tuple(names)}
