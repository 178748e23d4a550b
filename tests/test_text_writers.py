"""CSV and JSON Lines output, byte for byte: awkward values through every conversion path, and
the native cell and row encoders against Python's csv and json modules."""

import csv
import gzip
import io
import json
import sys

import pytest

from kestrabel import _native, cli, convert, writers

# Records whose values need quoting or escaping, records without fields (empty, or blank text),
# and batches (of one record) that lack columns. Cut in two for the runs over several inputs.
AWKWARD_PARTS = [
    '<root><r><a>say "hi"</a><b>x,y</b></r><r/><r><c>cr&#13;only</c><a>lf&#10;only</a></r>'
    "<r> <!-- no field --> </r></root>",
    "<root><r><b>crlf&#13;&#10;end</b><d>  two  words  </d></r>"
    '<r><d>Crème brûlée — 東京 🙂</d><a>back\\slash&#9;tab &#1; "q"</a></r><r><c>,</c><a>""</a></r></root>',
]

AWKWARD_CSV = (
    "a,b,c,d\r\n"
    '"say ""hi""","x,y",,\r\n'
    ",,,\r\n"
    '"lf\nonly",,"cr\ronly",\r\n'
    ",,,\r\n"
    ',"crlf\r\nend",,two  words\r\n'
    '"back\\slash\ttab \x01 ""q""",,,Crème brûlée — 東京 🙂\r\n'
    '"""""",,",",\r\n'
).encode()

AWKWARD_JSONL = (
    '{"a":"say \\"hi\\"","b":"x,y","c":null,"d":null}\n'
    '{"a":null,"b":null,"c":null,"d":null}\n'
    '{"a":"lf\\nonly","b":null,"c":"cr\\ronly","d":null}\n'
    '{"a":null,"b":null,"c":null,"d":null}\n'
    '{"a":null,"b":"crlf\\r\\nend","c":null,"d":"two  words"}\n'
    '{"a":"back\\\\slash\\ttab \\u0001 \\"q\\"","b":null,"c":null,"d":"Crème brûlée — 東京 🙂"}\n'
    '{"a":"\\"\\"","b":null,"c":",","d":null}\n'
).encode()

# --columns: a listed name that no record has, one that needs quoting, a field dropped (b, c).
COLUMNS = 'd,say "x",a'
COLUMNS_CSV = (
    'd,"say ""x""",a\r\n'
    ',,"say ""hi"""\r\n'
    ",,\r\n"
    ',,"lf\nonly"\r\n'
    ",,\r\n"
    "two  words,,\r\n"
    'Crème brûlée — 東京 🙂,,"back\\slash\ttab \x01 ""q"""\r\n'
    ',,""""""\r\n'
).encode()
COLUMNS_JSONL = (
    '{"d":null,"say \\"x\\"":null,"a":"say \\"hi\\""}\n'
    '{"d":null,"say \\"x\\"":null,"a":null}\n'
    '{"d":null,"say \\"x\\"":null,"a":"lf\\nonly"}\n'
    '{"d":null,"say \\"x\\"":null,"a":null}\n'
    '{"d":"two  words","say \\"x\\"":null,"a":null}\n'
    '{"d":"Crème brûlée — 東京 🙂","say \\"x\\"":null,"a":"back\\\\slash\\ttab \\u0001 \\"q\\""}\n'
    '{"d":null,"say \\"x\\"":null,"a":"\\"\\""}\n'
).encode()

# The ways a conversion runs: one input, several, and several on processes in byte ranges.
PATHS = ["one file", "several inputs", "jobs"]


@pytest.fixture
def convert_doc(write_xml, tmp_path, monkeypatch):
    """Converts the document given in parts along `path`; returns the bytes written."""
    monkeypatch.setattr(convert, "MIN_JOB_BYTES", 64)  # ranges of a few records each
    monkeypatch.setattr(writers, "TEXT_RUN_BYTES", 100)  # runs of one batch and of several

    def run(parts, path, suffix, *options):
        if path == "jobs":
            pytest.importorskip("pyarrow", exc_type=ImportError)
        if path == "one file":
            inputs = [write_xml("<root>" + "".join(p[len("<root>"):-len("</root>")] for p in parts) + "</root>")]
        else:
            inputs = [write_xml(part) for part in parts]
        extra = ["--jobs", "3", "--record", "r"] if path == "jobs" else []
        out = tmp_path / f"out.{suffix}"
        assert cli.main(["convert", *inputs, "-o", str(out), *options, *extra]) == 0
        data = out.read_bytes()
        return gzip.decompress(data) if suffix.endswith(".gz") else data

    return run


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("fmt, expected", [("csv", AWKWARD_CSV), ("jsonl", AWKWARD_JSONL)])
@pytest.mark.parametrize("gz", ["", ".gz"])
@pytest.mark.parametrize("batch_rows", ["1", "1000"])
def test_awkward_values(convert_doc, path, fmt, expected, gz, batch_rows):
    assert convert_doc(AWKWARD_PARTS, path, fmt + gz, "--batch-rows", batch_rows) == expected


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("fmt, expected", [("csv", COLUMNS_CSV), ("jsonl", COLUMNS_JSONL)])
def test_awkward_values_in_given_columns(convert_doc, path, fmt, expected):
    assert convert_doc(AWKWARD_PARTS, path, fmt, "--columns", COLUMNS, "--batch-rows", "1") == expected


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize(
    "parts, fmt, expected",
    [
        # No column at all: CSV has an empty header line, every row is an empty line.
        (["<root><r/><r> <!-- no field --> </r></root>", "<root><r/></root>"], "csv", b"\r\n" + b"\r\n" * 3),
        (["<root><r/><r> <!-- no field --> </r></root>", "<root><r/></root>"], "jsonl", b"{}\n" * 3),
        # One column: an absent value is "" (an empty line would read as no field).
        (["<root><r><a>1</a></r><r/></root>", "<root><r><a>2</a></r></root>"], "csv", b'a\r\n1\r\n""\r\n2\r\n'),
        (["<root><r><a>1</a></r><r/></root>", "<root><r><a>2</a></r></root>"], "jsonl",
         b'{"a":"1"}\n{"a":null}\n{"a":"2"}\n'),
    ],
    ids=["no columns csv", "no columns jsonl", "one column csv", "one column jsonl"],
)
def test_few_columns(convert_doc, path, parts, fmt, expected):
    assert convert_doc(parts, path, fmt, "--batch-rows", "1") == expected


@pytest.mark.parametrize("fmt, expected", [("csv", AWKWARD_CSV), ("jsonl", AWKWARD_JSONL)])
def test_text_needs_no_pyarrow(convert_doc, monkeypatch, fmt, expected):
    monkeypatch.setitem(sys.modules, "pyarrow", None)  # makes `import pyarrow` fail
    assert convert_doc(AWKWARD_PARTS, "several inputs", fmt) == expected


# --- The native encoders against Python's csv and json modules ------------------------------

# Every ASCII character alone and amid text, at each place of an eight-byte step, and the
# values around it: empty, white space at the ends, non-ASCII (also U+2028, which JSON keeps).
VALUES = (
    [chr(c) for c in range(128)]
    + [f"{'x' * k}{chr(c)}{'y' * (15 - k)}" for c in (0, 9, 10, 13, 31, 34, 44, 92, 127) for k in range(16)]
    + ["", " lead", "trail ", "é", "東京 🙂", "\u2028\u2029", "a" * 300 + '"']
)


def python_text(fmt, names, rows):
    """The bytes Python's csv module (CRLF row ends) or json module (compact, non-ASCII kept) writes."""
    if fmt == "csv":
        text = io.StringIO(newline="")
        writer = csv.writer(text, lineterminator="\r\n")
        writer.writerow(names)
        writer.writerows(rows)
        return text.getvalue().encode()
    dumps = json.JSONEncoder(ensure_ascii=False, separators=(",", ":")).encode
    return "".join(dumps(dict(zip(names, row))) + "\n" for row in rows).encode()


def batch_variants(pa):
    """(record batch, its rows as Python values in the output's columns) in the forms a batch can
    come: string and large_string columns, null values, and a slice (buffers read from an offset)."""
    n = len(VALUES)
    plain = [f"v{i}" for i in range(n)]
    holes = [None if i % 3 == 0 else v for i, v in enumerate(VALUES)]
    whole = pa.record_batch([pa.array(VALUES), pa.array(holes, pa.large_string()), pa.array(plain)],
                            names=["odd", "holes", "plain"])
    sliced = whole.slice(5, n - 9)
    variants = {
        "strings": (whole, list(zip([None] * n, VALUES, holes, plain))),
        "slice": (sliced, list(zip([None] * (n - 9), VALUES[5:-4], holes[5:-4], plain[5:-4]))),
        "all null": (pa.record_batch([pa.nulls(4, pa.string())], names=["holes"]), [(None,) * 4] * 4),
        "no columns": (whole.select([]), [(None,) * 4] * n),
    }
    return variants


@pytest.mark.parametrize("fmt", ["csv", "jsonl"])
@pytest.mark.parametrize("variant", ["strings", "slice", "all null", "no columns"])
def test_cells_and_rows_write_what_python_writes(fmt, variant):
    pa = pytest.importorskip("pyarrow", exc_type=ImportError)
    batch, rows = batch_variants(pa)[variant]
    names = ["absent", "odd", "holes", "plain"]  # another order than the batch's, one it lacks
    encoder = _native.text_rows(fmt, names)
    cells = _native.text_cells(batch, fmt)
    text, n = encoder.rows(cells + cells)  # a run of two batches
    header = encoder.header()
    assert (header + text, n) == (python_text(fmt, names, rows + rows), 2 * len(rows))


@pytest.mark.parametrize("names", [[], [""], ["a,b", 'q"', "c\r\nd", "é"], ["", ""]])
def test_csv_header_is_what_python_writes(names):
    assert _native.text_rows("csv", names).header() == python_text("csv", names, [])
    assert _native.text_rows("jsonl", names).header() == b""


def test_cells_and_rows_refuse_what_they_cannot_write():
    pa = pytest.importorskip("pyarrow", exc_type=ImportError)
    cells = _native.text_cells(pa.record_batch({"a": ["1", None]}), "csv")
    with pytest.raises(ValueError, match="another format"):
        _native.text_rows("jsonl", ["a"]).rows(cells)
    with pytest.raises(ValueError, match="not one of the output's"):
        _native.text_rows("csv", ["b"]).rows(cells)
    for cut in (1, 30, len(cells) - 1):
        with pytest.raises(ValueError, match="end before"):
            _native.text_rows("csv", ["a"]).rows(cells[:cut])
    with pytest.raises(TypeError, match="Arrow type 'l'"):
        _native.text_cells(pa.record_batch({"n": [1]}), "csv")
    with pytest.raises(TypeError, match="Arrow record batch"):
        _native.text_cells(["1"], "csv")
    with pytest.raises(ValueError, match="'csv' or 'jsonl'"):
        _native.text_rows("parquet", ["a"])
