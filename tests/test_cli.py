"""The kestrabel command: count, convert to CSV / JSON Lines / Parquet, errors and cleanup."""

import csv
import json
import os
import shutil
import subprocess
import sys

import pytest

from kestrabel import cli, tables

# Batches of one record each have the columns (m, b), (b, c), (d, m): the file's columns
# are m, b, c, d in first-occurrence order (not sorted); c is white space only, so always absent.
DOC = """<root>
  <r><m>1</m><b>x</b></r>
  <r><b>y</b><c>  </c></r>
  <r><d>4</d><m>5</m></r>
</root>"""
COLUMNS = ["m", "b", "c", "d"]
ROWS = [["1", "x", None, None], [None, "y", None, None], ["5", None, None, "4"]]

# The third record closes with the wrong end tag.
BAD_DOC = "<root><r><a>1</a></r><r><a>2</a></r><r><a>3</b></r></root>"
BAD_REASON = "ill-formed document: expected `</a>`, but `</b>` was found"


def run(argv):
    """main() as the console script runs it: the status, also for argparse's exits."""
    try:
        return cli.main(argv)
    except SystemExit as exc:
        return exc.code


def read_csv(path):
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.reader(f))


def read_jsonl(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f]


def read_back(path, fmt):
    """(column names, rows) with None for absent values, whatever the format."""
    if fmt == "csv":
        header, *rows = read_csv(path)
        return header, [[v if v != "" else None for v in row] for row in rows]
    if fmt == "jsonl":
        objects = read_jsonl(path)
        return list(objects[0]), [list(o.values()) for o in objects]
    pq = pytest.importorskip("pyarrow.parquet", exc_type=ImportError)
    table = pq.read_table(path)
    assert all(str(t) == "string" for t in table.schema.types)
    return table.column_names, [list(r.values()) for r in table.to_pylist()]


@pytest.mark.parametrize("fmt", ["csv", "jsonl", "parquet"])
@pytest.mark.parametrize("batch_rows", [1, 2, 1000])
def test_convert_unions_columns_across_batches(write_xml, tmp_path, fmt, batch_rows):
    if fmt == "parquet":
        pytest.importorskip("pyarrow", exc_type=ImportError)
    src = write_xml(DOC)
    out = tmp_path / f"out.{fmt}"
    assert run(["convert", src, "-o", str(out), "--batch-rows", str(batch_rows)]) == 0
    assert read_back(out, fmt) == (COLUMNS, ROWS)
    assert sorted(os.listdir(tmp_path)) == sorted([os.path.basename(src), out.name])
    # Written through a private temporary file, yet the result has a new file's permissions.
    umask = os.umask(0)
    os.umask(umask)
    assert out.stat().st_mode & 0o777 == 0o666 & ~umask


@pytest.mark.parametrize("fmt", ["csv", "jsonl"])
def test_convert_keeps_special_characters_and_field_less_records(write_xml, tmp_path, fmt):
    # A lone CR, CRLF, quotes, delimiters and non-ASCII text survive the round trip; records
    # without fields stay rows, also when a whole batch (here the last) has none.
    src = write_xml('<root><r><v>a,"b"&#13;&#10;c &#xE9;</v></r><r/><r><v>x&#13;y</v></r><r/></root>')
    out = tmp_path / f"out.{fmt}"
    assert run(["convert", src, "-o", str(out), "--batch-rows", "1"]) == 0
    assert read_back(out, fmt) == (["v"], [['a,"b"\r\nc é'], [None], ["x\ry"], [None]])


def test_format_option_overrides_suffix(write_xml, tmp_path):
    src = write_xml(DOC)
    out = tmp_path / "records.txt"
    assert run(["convert", src, "-o", str(out), "--format", "jsonl"]) == 0
    assert [list(o) for o in read_jsonl(out)] == [COLUMNS] * 3


@pytest.mark.parametrize("fmt", ["csv", "jsonl", "parquet"])
def test_parse_error_leaves_nothing_behind(write_xml, tmp_path, capsys, fmt):
    if fmt == "parquet":
        pytest.importorskip("pyarrow", exc_type=ImportError)
    src = write_xml(BAD_DOC, name="bad.xml")
    out = tmp_path / f"out.{fmt}"
    assert run(["convert", src, "-o", str(out), "--batch-rows", "1"]) == 1
    err = capsys.readouterr().err
    assert err == f"kestrabel: error: failed to parse XML file '{src}': {BAD_REASON}\n"
    assert os.listdir(tmp_path) == ["bad.xml"]  # no output, no temporary file

    # An existing output is not touched by a failed conversion.
    out.write_text("previous")
    assert run(["convert", src, "-o", str(out)]) == 1
    assert out.read_text() == "previous"
    assert sorted(os.listdir(tmp_path)) == ["bad.xml", out.name]


def test_interrupt_removes_partial_output(write_xml, tmp_path, capsys, monkeypatch):
    write_csv = tables._WRITERS["csv"]

    def interrupted(out, union, batches, tick):
        write_csv(out, union, batches, tick)  # the whole file is written, then Ctrl-C
        out.flush()
        (partial,) = [p for p in tmp_path.iterdir() if p.name.endswith(".part")]
        assert partial.stat().st_size > 0
        raise KeyboardInterrupt

    monkeypatch.setitem(tables._WRITERS, "csv", interrupted)
    src = write_xml(DOC, name="doc.xml")
    assert run(["convert", src, "-o", str(tmp_path / "out.csv")]) == 130
    assert capsys.readouterr().err == "kestrabel: error: interrupted\n"
    assert os.listdir(tmp_path) == ["doc.xml"]


def test_unwritable_output_is_an_error(write_xml, tmp_path, capsys):
    src = write_xml(DOC)
    assert run(["convert", src, "-o", str(tmp_path / "missing" / "out.csv")]) == 1
    assert capsys.readouterr().err.startswith(f"kestrabel: error: cannot write '{tmp_path / 'missing' / 'out.csv'}': ")


def test_missing_input_is_an_error(tmp_path, capsys):
    missing = str(tmp_path / "nope.xml")
    assert run(["convert", missing, "-o", str(tmp_path / "out.csv")]) == 1
    assert capsys.readouterr().err == f"kestrabel: error: cannot read '{missing}': No such file or directory\n"
    assert os.listdir(tmp_path) == []


def test_parquet_without_pyarrow_is_a_clear_error(write_xml, tmp_path, capsys, monkeypatch):
    monkeypatch.setitem(sys.modules, "pyarrow", None)  # makes `import pyarrow` fail
    src = write_xml(DOC, name="doc.xml")
    assert run(["convert", src, "-o", str(tmp_path / "out.parquet")]) == 1
    err = capsys.readouterr().err
    assert err.startswith("kestrabel: error: ") and "pyarrow" in err and "kestrabel_kernels[parquet]" in err
    assert os.listdir(tmp_path) == ["doc.xml"]


@pytest.mark.parametrize(
    "argv",
    [
        [],
        ["frobnicate"],
        ["count"],
        ["convert", "in.xml"],
        ["convert", "in.xml", "-o", "out.unknown"],
        ["convert", "in.xml", "-o", "out.csv", "--format", "xlsx"],
        ["convert", "in.xml", "-o", "out.csv", "--batch-rows", "0"],
        ["convert", "in.xml", "-o", "out.csv", "--batch-rows", "many"],
        ["convert", "in.xml", "-o", "out.csv", "--progress", "--no-progress"],
    ],
)
def test_usage_errors_exit_2(tmp_path, monkeypatch, capsys, argv):
    monkeypatch.chdir(tmp_path)
    assert run(argv) == 2
    assert "error: " in capsys.readouterr().err
    assert os.listdir(tmp_path) == []


def test_count_prints_one_line_per_file_and_reports_failures(write_xml, tmp_path, capsys):
    three = write_xml(DOC)
    empty_root = write_xml("<root/>")
    missing = str(tmp_path / "nope.xml")
    assert run(["count", three, missing, empty_root]) == 1
    out, err = capsys.readouterr()
    assert out == f"3\t{three}\n0\t{empty_root}\n"
    assert err.splitlines() == [
        f"kestrabel: error: cannot read '{missing}': No such file or directory",
        f"kestrabel: warning: no records in '{empty_root}'",
    ]
    assert run(["count", three]) == 0


def test_progress_bar_only_on_request_when_not_a_terminal(write_xml, tmp_path, capsys):
    pytest.importorskip("tqdm", exc_type=ImportError)
    src = write_xml(DOC)
    assert run(["convert", src, "-o", str(tmp_path / "a.csv")]) == 0
    assert capsys.readouterr() == ("", "")  # standard error is no terminal here
    assert run(["convert", src, "-o", str(tmp_path / "b.csv"), "--progress", "--batch-rows", "1"]) == 0
    out, err = capsys.readouterr()
    assert out == ""
    assert "read" in err and "write" in err and "3/3" in err  # sized by the record count


def test_entry_points(write_xml):
    src = write_xml(DOC)
    commands = [[sys.executable, "-m", "kestrabel"]]
    script = shutil.which("kestrabel", path=os.path.dirname(sys.executable))
    if script:
        commands.append([script])
    for command in commands:
        done = subprocess.run([*command, "count", src], capture_output=True, text=True, timeout=60)
        assert (done.returncode, done.stdout, done.stderr) == (0, f"3\t{src}\n", "")
    done = subprocess.run([*commands[0], "convert", src], capture_output=True, text=True, timeout=60)
    assert done.returncode == 2 and done.stderr.splitlines()[-1].startswith("kestrabel convert: error: ")
