"""stream_xml_file and XmlBatchIter: flattening, batches and the iterator, seen from Python."""
import gc
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import kestrabel_kernels as kk
from conftest import message, outcomes


def rows_of(batch):
    """The rows of one batch as dicts of the present values."""
    names, columns = batch
    assert len(names) == len(columns) == len(set(names))
    assert len({len(c) for c in columns}) <= 1
    return [{n: v for n, v in zip(names, row) if v is not None} for row in zip(*columns)]


# ---------------------------------------------------------------- flattening

ITEM_CHILDREN = {
    "code": "<code> A-1 </code>",
    "pcode": "<p:code>B-2</p:code>",
    "owner": "<owner><name>Ann</name><code>C-3</code></owner>",
    "maker": "<maker><name>Bo</name></maker>",
    "tags": "<tag>x</tag><tag>y</tag><tag>z</tag>",
    "note": "<note/>",
    "size": "<size>10<unit>cm</unit></size>",
}


@pytest.mark.parametrize(
    "order, expected",
    [
        (["code", "pcode", "owner", "maker", "tags", "note", "size"],
         [("code", "A-1"), ("item_code", "B-2"), ("name", "Ann"), ("owner_code", "C-3"), ("maker_name", "Bo"),
          ("tag", "x"), ("item_tag", "z"), ("note", None), ("unit", "cm")]),
        # collisions depend on order
        (["owner", "code", "pcode", "maker", "tags", "note", "size"],
         [("name", "Ann"), ("code", "C-3"), ("item_code", "B-2"), ("maker_name", "Bo"),
          ("tag", "x"), ("item_tag", "z"), ("note", None), ("unit", "cm")]),
    ],
)
def test_worked_flattening_example(write_xml, order, expected):
    body = "\n    ".join(ITEM_CHILDREN[k] for k in order)
    path = write_xml(f'<items>\n  <item id="7" xmlns:p="urn:p">\n    {body}\n  </item>\n</items>\n')
    names = [n for n, _ in expected]
    columns = [[v] for _, v in expected]
    assert outcomes(kk.stream_xml_file(path, 10)) == [(names, columns), "stop"]


@pytest.mark.parametrize(
    "record, fields",
    [
        ("<r><a>1</a><a>2</a><a>3</a></r>", [("a", "1"), ("r_a", "3")]),
        ("<r><a>1</a><a>2</a><r_a>3</r_a></r>", [("a", "1"), ("r_a", "2"), ("r_r_a", "3")]),
        ("<r><a>1</a><r_a>2</r_a><a>3</a></r>", [("a", "1"), ("r_a", "3")]),
        ("<r><p:a>1</p:a><q:a>2</q:a></r>", [("a", "1"), ("r_a", "2")]),
        ("<p:r><a>1</a><a>2</a></p:r>", [("a", "1"), ("r_a", "2")]),  # the prefix uses the local name
        ("<r><x><a>1</a></x><y><a>2</a></y><y><a>3</a></y></r>", [("a", "1"), ("y_a", "3")]),
        # inside a nested element collisions are settled first, then again at each level
        ("<r><x><a>1</a><a>2</a></x><x_a>3</x_a></r>", [("a", "1"), ("x_a", "2"), ("r_x_a", "3")]),
        ("<r><a>0</a><x><a>1</a><a>2</a></x></r>", [("a", "0"), ("x_a", "1"), ("x_x_a", "2")]),
        ("<r><x><y><z><a>deep</a></z></y></x></r>", [("a", "deep")]),
        ("<r><a:b:c>1</a:b:c><d:>2</d:></r>", [("c", "1"), ("", "2")]),
        ("<r><a x='1' y='2'/><b z='3'>v</b></r>", [("a", None), ("b", "v")]),
        ("<r><m>dropped<a>1</a>also dropped</m></r>", [("a", "1")]),
        ("<r>own text<a>1</a></r>", [("a", "1")]),
        ("<r/>", []),
        ("<r>only text</r>", []),
    ],
)
def test_flattening_rules(write_xml, record, fields):
    path = write_xml(f"<root xmlns:p='urn:p' xmlns:q='urn:q' xmlns:d='urn:d'>{record}</root>")
    names = [n for n, _ in fields]
    assert outcomes(kk.stream_xml_file(path, 10)) == [(names, [[v] for _, v in fields]), "stop"]


@pytest.mark.parametrize("raw", [b"a\xffb", b"a\xe2\x82b", b"\xf0\x9f\x98", b"x\xc3\xa9\xc0\xafy"])
def test_invalid_utf8_in_names_is_replaced(write_xml, raw):
    path = write_xml(b"<r><rec><" + raw + b">1</" + raw + b"></rec></r>")
    assert outcomes(kk.stream_xml_file(path, 10)) == [([raw.decode("utf-8", "replace")], [["1"]]), "stop"]


def test_names_ignore_the_document_encoding_but_text_does_not(write_xml):
    path = write_xml(b'<?xml version="1.0" encoding="ISO-8859-1"?><r><rec><gr\xfc\xdf>gr\xfc\xdf</gr\xfc\xdf></rec></r>')
    assert outcomes(kk.stream_xml_file(path, 10)) == [(["gr\ufffd\ufffd"], [["grüß"]]), "stop"]


WHITE_SPACE = "\t\n\x0b\x0c\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B))) + "\u2028\u2029\u202f\u205f\u3000"


@pytest.mark.parametrize(
    "text, value",
    [
        ("\xa0x\u3000", "x"),
        ("\x85x\u2028\u2029", "x"),
        (WHITE_SPACE + "a b" + WHITE_SPACE, "a b"),
        (WHITE_SPACE, None),
        ("", None),
        ("<!-- only a comment -->", None),
        ("  <![CDATA[ \xa0 ]]>  ", None),
        ("a\xa0\u3000 \tb", "a\xa0\u3000 \tb"),
        # not White_Space: zero-width space, word joiner, BOM, Mongolian vowel separator, info separators
        ("\u200bx\u2060\ufeff\u180e", "\u200bx\u2060\ufeff\u180e"),
        ("\x1cx\x1f", "\x1cx\x1f"),
        # line ends are not normalised
        ("\r\n line\r\nend \r\n", "line\r\nend"),
        ("&#32;&#xA0;x&#x3000;", "x"),
    ],
)
def test_trimming(write_xml, text, value):
    path = write_xml(f"<r><rec><v>{text}</v></rec></r>")
    assert outcomes(kk.stream_xml_file(path, 10)) == [(["v"], [[value]]), "stop"]


@pytest.mark.parametrize(
    "leaf, value",
    [
        ("1<!-- c -->2", "12"),
        (" 1<![CDATA[2]]>3<?pi?>4 ", "1234"),
        ("<![CDATA[a&b]]>", "a&b"),
        ("<![CDATA[&amp;<x>]]>", "&amp;<x>"),
        ("a&amp;<![CDATA[&amp;]]>", "a&&amp;"),
    ],
)
def test_pieces_are_joined(write_xml, leaf, value):
    path = write_xml(f"<r><rec><v>{leaf}</v></rec></r>")
    assert outcomes(kk.stream_xml_file(path, 10)) == [(["v"], [[value]]), "stop"]


# ---------------------------------------------------------------- batches


# Short values are made once per column and shared, longer ones each time; non-ASCII text of
# every width (Latin-1, two-byte and four-byte characters, mixed) must come out as it was.
VALUES = ["é", "Käse", "ÿ ß", "Ā", "ł", "東京", "a🙂", "\U0010ffff", "ñandú " * 3, "東京 orchid brûlée " * 3,
          "x" * 30 + "🙂", "é" * 40, "plain"]


def test_values_of_every_width(write_xml):
    doc = "<root>" + "".join(f"<r><v>{v}</v><w>{v}</w></r>" for v in VALUES + VALUES[::-1]) + "</root>"
    ((names, (v, w)),) = list(kk.stream_xml_file(write_xml(doc), 100))
    assert names == ["v", "w"] and v == w == [t.strip() for t in VALUES + VALUES[::-1]]


def test_worked_batch_example(write_xml):
    path = write_xml("<r><x><a>1</a><b>2</b></x><x><b>3</b><c/></x><x><d>4</d><a>5</a></x></r>")
    expected = (["a", "b", "c", "d"], [["1", None, "5"], ["2", "3", None], [None, None, None], [None, None, "4"]])
    assert outcomes(kk.stream_xml_file(path, 3)) == [expected, "stop"]


def numbered(n):
    # record i has the common field k and a field of its own, so every batch has its own columns
    return "<r>" + "".join(f"<x><k>{i}</k><f{i}>v{i}</f{i}></x>" for i in range(n)) + "</r>"


def expected_batches(n, size):
    out = []
    for start in range(0, n, size):
        ids = range(start, min(n, start + size))
        names = ["k"] + [f"f{i}" for i in ids]
        columns = [[str(i) for i in ids]] + [[f"v{i}" if j == i else None for j in ids] for i in ids]
        out.append((names, columns))
    return out


@pytest.mark.parametrize(
    "n, batch_rows, sizes",
    [
        (5, 2, [2, 2, 1]),
        (4, 2, [2, 2]),
        (3, 0, [1, 1, 1]),
        (3, 1, [1, 1, 1]),
        (7, 3, [3, 3, 1]),
        (6, 2**64 - 1, [6]),
        (6, 6, [6]),
    ],
)
def test_batch_boundaries(write_xml, n, batch_rows, sizes):
    path = write_xml(numbered(n))
    got = outcomes(kk.stream_xml_file(path, batch_rows))
    assert got == expected_batches(n, max(1, min(batch_rows, n))) + ["stop"]
    assert [len(b[1][0]) for b in got[:-1]] == sizes


def test_batch_rows_takes_any_index(write_xml):
    class Two:
        def __index__(self):
            return 2

    path = write_xml(numbered(3))
    assert [len(b[1][0]) for b in kk.stream_xml_file(path=path, batch_rows=Two())] == [2, 1]


def test_column_order_follows_first_occurrence_within_the_batch(write_xml):
    path = write_xml("<r><x><b>1</b><a>2</a></x><x><a>3</a><c>4</c><b>5</b></x><x><c>6</c></x></r>")
    assert outcomes(kk.stream_xml_file(path, 2)) == [
        (["b", "a", "c"], [["1", "5"], ["2", "3"], [None, "4"]]),
        (["c"], [["6"]]),
        "stop",
    ]


def test_stop_iteration_repeats_and_nothing_is_read_after_the_end(write_xml):
    path = write_xml("<r><x><a>1</a></x></r>")
    it = kk.stream_xml_file(path, 10)
    assert next(it) == (["a"], [["1"]])
    with open(path, "a") as f:
        f.write("<r><x><a>2</a></x></r>")
    for _ in range(3):
        with pytest.raises(StopIteration):
            next(it)


@pytest.mark.parametrize(
    "doc",
    ["", "\n \t", '<?xml version="1.0"?><!-- c --><?pi?>', "<r></r>", "<r/>", "<r>text &amp; more</r>",
     "<r/><s></s>"],
)
def test_no_records(write_xml, doc):
    assert outcomes(kk.stream_xml_file(write_xml(doc), 10)) == ["stop"]


@pytest.mark.parametrize(
    "doc, batches",
    [
        ("<r><a/><b>text</b><c x='1'></c></r>", [([], [])]),
        ("<r><a/><b><c>1</c></b><d/></r>", [(["c"], [[None, "1", None]])]),
        # text in the root is never decoded: bad references and bytes there are no error
        (b"<r>&foo; \xff &#0;<a><v>1</v></a>x & y<![CDATA[\xfe]]></r>", [(["v"], [["1"]])]),
        # a record cut off by the end of the file is dropped; an unclosed root is fine
        ("<r><a><v>1</v></a><a><v>2</v>", [(["v"], [["1"]])]),
        ("<r><a><v>1</v></a>", [(["v"], [["1"]])]),
        # two top-level elements: the children of both are records
        ("<r><a><v>1</v></a></r>\n<s><b><w>2</w></b></s>", [(["v", "w"], [["1", None], [None, "2"]])]),
    ],
)
def test_record_shapes(write_xml, doc, batches):
    assert outcomes(kk.stream_xml_file(write_xml(doc), 10)) == batches + ["stop"]


# ---------------------------------------------------------------- errors and what follows them


@pytest.mark.parametrize(
    "doc, batch_rows, expected",
    [
        # decoding error: the bad piece is left out and the record comes in the next batch
        (b"<r><a><v>x\xffy</v><w>2</w></a><a><v>3</v></a></r>", 10,
         [("error", "cannot decode input using UTF-8"), (["v", "w"], [[None, "3"], ["2", None]])]),
        # reference error after a first record: that record is lost, the failed piece left out
        ("<r><a><v>1</v></a><a><v>p<!--c-->&bad;<!--c-->q</v></a></r>", 10,
         [("error", "at 1..4: unrecognized entity `bad`"), (["v"], [["pq"]])]),
        ("<r><a><v>1</v></a><a><v>p<!--c-->&bad;<!--c-->q</v></a></r>", 1,
         [(["v"], [["1"]]), ("error", "at 1..4: unrecognized entity `bad`"), (["v"], [["pq"]])]),
        # the record's own text is decoded too, although flattening drops it
        ("<r><a>&bad;<v>1</v></a></r>", 10, [("error", "at 1..4: unrecognized entity `bad`"), (["v"], [["1"]])]),
        # mismatched end tag in the third record: the two records before are lost; afterwards the
        # parser counts v as closed while the record tree still has it open, so the rest of the
        # document is read one level deeper and the third record swallows the fourth
        ("<r><a><v>1</v></a><a><v>2</v></a><a><v>3</b><w>4</w></a><a><v>5</v></a></r>", 10,
         [("error", "ill-formed document: expected `</v>`, but `</b>` was found"), (["w", "v"], [["4"], ["5"]])]),
        # syntax error: only the end of input is left
        ("<r><a><v>1</v></a><a><v>2</v></a><!-- open", 10,
         [("error", "syntax error: comment not closed: `-->` not found before end of input")]),
        ("<r><a><v>1</v></a><a><v>2</v></a><!-- open", 1,
         [(["v"], [["1"]]), (["v"], [["2"]]),
          ("error", "syntax error: comment not closed: `-->` not found before end of input")]),
    ],
)
def test_error_and_continue(write_xml, doc, batch_rows, expected):
    path = write_xml(doc)
    want = [("error", message(path, e[1])) if e[0] == "error" else e for e in expected] + ["stop"]
    assert outcomes(kk.stream_xml_file(path, batch_rows)) == want


# ---------------------------------------------------------------- the iterator object


def test_iterator_protocol(write_xml):
    it = kk.stream_xml_file(write_xml(numbered(3)), 2)
    assert type(it) is kk.XmlBatchIter
    assert iter(it) is it
    assert [len(b[1][0]) for b in it] == [2, 1]
    with pytest.raises(TypeError) as info:
        kk.XmlBatchIter()
    assert info.value.args == ("No constructor defined for XmlBatchIter",)


def test_iterators_on_one_file_are_independent(write_xml):
    path = write_xml(numbered(4))
    first, second = kk.stream_xml_file(path, 1), kk.stream_xml_file(path, 3)
    assert rows_of(next(first)) == [{"k": "0", "f0": "v0"}]
    assert [r["k"] for r in rows_of(next(second))] == ["0", "1", "2"]
    assert rows_of(next(first)) == [{"k": "1", "f1": "v1"}]


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs /proc/self/fd")
def test_file_is_closed_when_the_iterator_dies(write_xml, tmp_path):
    path = write_xml(numbered(2))
    gc.collect()
    before = open_descriptors()
    it = kk.stream_xml_file(path, 10)
    assert open_descriptors() == before + 1
    list(it)
    assert open_descriptors() == before + 1  # exhausted, but still open
    del it
    assert open_descriptors() == before
    # an iterator dropped in the middle of a record, and failed calls, leak nothing either
    it = kk.stream_xml_file(write_xml("<r><a><b>" + "<c>1</c>" * 1000), 10)
    next(it, None)
    del it
    for _ in range(3):
        with pytest.raises(ValueError):
            kk.stream_xml_file(str(tmp_path / "missing.xml"), 1)
        kk.count_xml_records(path)
    assert open_descriptors() == before


# ---------------------------------------------------------------- size limits


def run_python(code, timeout=300):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout)


def test_very_deep_record(tmp_path):
    depth = 300_000
    doc = tmp_path / "deep.xml"
    doc.write_text("<r><a>" + "<n>" * depth + "<v>deep</v>" + "</n>" * depth + "<s>1</s></a>"
                   "<a>" + "<n>" * depth)
    # in a child process, so that a stack overflow shows up as a failure and not as a dead test run
    proc = run_python(f"""
        import kestrabel_kernels as kk
        path = {str(doc)!r}
        print(kk.count_xml_records(path))
        it = kk.stream_xml_file(path, 10)
        print(next(it))
        print(next(it, "stop"))
        # and an iterator dropped while a deep record is open (the file ends inside it)
        it = kk.stream_xml_file(path, 10)
        next(it)
        del it
        print("done")
    """)
    assert proc.returncode == 0, proc.stderr[-2000:]
    assert proc.stdout.splitlines() == ["1", "(['v', 's'], [['deep'], ['1']])", "stop", "done"]


def test_large_text_node(write_xml):
    n = 25_000_000
    path = write_xml(b"<r><a><v> " + b"\xc3\xa9x" * n + b"&amp; </v><w>1</w></a></r>")
    names, columns = next(kk.stream_xml_file(path, 10))
    assert names == ["v", "w"] and columns[1] == ["1"]
    value = columns[0][0]
    assert len(value) == 2 * n + 1
    assert value[:4] == "éxéx" and value[-3:] == "éx&"
    assert value.count("é") == n


# ---------------------------------------------------------------- concurrent use


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")
def test_concurrent_use_is_refused_while_a_call_reads(tmp_path, write_xml):
    fifo = str(tmp_path / "pipe.xml")
    os.mkfifo(fifo)
    # holding a read-write descriptor keeps the pipe open without a blocking open on either side
    writer = os.open(fifo, os.O_RDWR)
    closed = False
    try:
        it = kk.stream_xml_file(fifo, 10)
        os.write(writer, b"<r><a><v>1</v></a>")
        result = []
        reader = threading.Thread(target=lambda: result.append(outcomes(it)))
        reader.start()
        # once iter() is refused, the reading thread holds the iterator and waits for more input
        deadline = time.monotonic() + 30
        while True:
            try:
                assert iter(it) is it
            except RuntimeError as e:
                assert e.args == ("Already mutably borrowed",)
                break
            assert time.monotonic() < deadline, "the reading thread never took the iterator"
            time.sleep(0.001)
        with pytest.raises(RuntimeError) as info:
            next(it)
        assert info.value.args == ("Already borrowed",)
        # the interpreter lock is free meanwhile: other iterators and counts proceed
        other = write_xml(numbered(2))
        assert len(next(kk.stream_xml_file(other, 10))[1][0]) == 2
        assert kk.count_xml_records(other) == 2
        assert reader.is_alive()
        os.write(writer, b"<a><v>2</v></a></r>")
        os.close(writer)
        closed = True
        reader.join(30)
        assert not reader.is_alive()
        assert result == [[(["v"], [["1", "2"]]), "stop"]]
        assert iter(it) is it
    finally:
        if not closed:
            os.close(writer)
