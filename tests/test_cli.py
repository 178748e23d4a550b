"""The kestrabel command: count, convert to CSV / JSON Lines / Parquet, errors and cleanup."""

import csv
import gzip
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import threading

import pytest

import kestrabel as kestrabel_package
from conftest import COMPRESSORS, run_cli
from kestrabel import cli, convert, tables, writers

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
BAD_REASON = "line 1, column 44: ill-formed document: expected `</a>`, but `</b>` was found"


run = run_cli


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


@pytest.mark.parametrize("fmt", ["csv", "jsonl", "parquet"])
def test_convert_keeps_special_characters_and_field_less_records(write_xml, tmp_path, fmt):
    # A lone CR, CRLF, quotes, delimiters and non-ASCII text survive the round trip; records
    # without fields stay rows, also when a whole batch (here the last) has none.
    src = write_xml('<root><r><v>a,"b"&#13;&#10;c &#xE9;</v></r><r/><r><v>x&#13;y</v></r><r/></root>')
    out = tmp_path / f"out.{fmt}"
    assert run(["convert", src, "-o", str(out), "--batch-rows", "1"]) == 0
    assert read_back(out, fmt) == (["v"], [['a,"b"\r\nc é'], [None], ["x\ry"], [None]])


@pytest.mark.parametrize("jobs", [None, 2])
@pytest.mark.parametrize("batch_rows", [1, 3])
def test_parquet_row_groups_are_full_however_the_batches_fall(write_xml, tmp_path, monkeypatch, jobs, batch_rows):
    pq = pytest.importorskip("pyarrow.parquet", exc_type=ImportError)
    monkeypatch.setattr(writers, "ROW_GROUP_ROWS", 4)
    monkeypatch.setattr(convert, "MIN_JOB_BYTES", 16)  # work for two processes
    # Batches with other columns, and without any, in the same row group.
    fields = ["<a>{}</a>", "<b>{}</b><a>{}</a>", "", "<a>{}</a>"]
    src = write_xml("<r>" + "".join(f"<i>{fields[k % 4].format(k, k)}</i>" for k in range(11)) + "</r>")
    out = tmp_path / "out.parquet"
    assert tables.convert_file(src, out, batch_rows=batch_rows, jobs=jobs) == 11
    meta = pq.read_metadata(out)
    assert [meta.row_group(g).num_rows for g in range(meta.num_row_groups)] == [4, 4, 3]
    table = pq.read_table(out)
    assert table.column_names == ["a", "b"]
    assert table.column("a").to_pylist() == [None if k % 4 == 2 else str(k) for k in range(11)]
    assert table.column("b").to_pylist() == [str(k) if k % 4 == 1 else None for k in range(11)]


def test_format_option_overrides_suffix(write_xml, tmp_path):
    src = write_xml(DOC)
    out = tmp_path / "records.txt"
    assert run(["convert", src, "-o", str(out), "--format", "jsonl"]) == 0
    assert [list(o) for o in read_jsonl(out)] == [COLUMNS] * 3


@pytest.mark.parametrize("fmt", ["csv", "jsonl", "parquet", "jsonl.gz"])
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
    write_csv = writers.WRITERS["csv"]

    def interrupted(out, union, batches, tick):
        write_csv(out, union, batches, tick)  # the whole file is written, then Ctrl-C
        out.flush()
        (partial,) = [p for p in tmp_path.iterdir() if p.name.endswith(".part")]
        assert partial.stat().st_size > 0
        raise KeyboardInterrupt

    monkeypatch.setitem(writers.WRITERS, "csv", interrupted)
    src = write_xml(DOC, name="doc.xml")
    assert run(["convert", src, "-o", str(tmp_path / "out.csv")]) == 130
    assert capsys.readouterr().err == "kestrabel: error: interrupted\n"
    assert os.listdir(tmp_path) == ["doc.xml"]


# The command in a child whose signals are as a shell leaves them. A line on standard output
# tells when it begins to read an input, or, with the writer of CSV made to stop half-way,
# when it has written part of the output.
SIGNALLED_CHILD = """
import signal, sys, time
from kestrabel import cli, inputs, writers
signal.signal(signal.SIGINT, signal.default_int_handler)
signal.signal(signal.SIGHUP, signal.SIG_IGN if sys.argv[1] == "nohup" else signal.SIG_DFL)
reading, write_csv = inputs.XmlSource.reading, writers.WRITERS["csv"]

def announced(source):
    print("reading", flush=True)
    return reading(source)

def stalled(out, union, batches, tick):
    write_csv(out, union, list(batches)[:1], tick)
    out.flush()
    print("writing", flush=True)
    time.sleep(60)

if sys.argv[2] == "writing":
    writers.WRITERS["csv"] = stalled
else:
    inputs.XmlSource.reading = announced
sys.exit(cli.main(sys.argv[3:]))
"""


@pytest.mark.parametrize("phase", ["reading", "writing"])
@pytest.mark.parametrize("signum, status, text", [
    (signal.SIGINT, 130, "interrupted"),
    (signal.SIGTERM, 143, "terminated"),
    (signal.SIGHUP, 129, "hung up"),
], ids=["SIGINT", "SIGTERM", "SIGHUP"])
def test_signals_remove_partial_output(tmp_path, phase, signum, status, text):
    out = tmp_path / "out.csv"
    argv = [sys.executable, "-c", SIGNALLED_CHILD, "-", phase, "convert", "-", "-o", str(out), "--batch-rows", "1"]
    with subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as child:
        child.stdin.write(b"<root><r><a>1</a></r><r><a>2</a></r>")
        if phase == "writing":
            child.stdin.write(b"</root>")
            child.stdin.close()
            assert child.stdout.readline() == b"writing\n"
            (partial,) = tmp_path.iterdir()
            assert partial.name.endswith(".part") and partial.stat().st_size > 0
        else:  # the input stays open: the child waits for more
            child.stdin.flush()
            assert child.stdout.readline() == b"reading\n"
        child.send_signal(signum)
        if not child.stdin.closed:
            child.stdin.close()
        assert (child.wait(60), child.stderr.read().decode()) == (status, f"kestrabel: error: {text}\n")
    assert list(tmp_path.iterdir()) == []


def test_ignored_hangup_stays_ignored(tmp_path):
    # nohup: the conversion goes on and ends as if nothing had come.
    out = tmp_path / "out.csv"
    argv = [sys.executable, "-c", SIGNALLED_CHILD, "nohup", "reading", "convert", "-", "-o", str(out)]
    with subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as child:
        child.stdin.write(b"<root><r><a>1</a></r>")
        child.stdin.flush()
        assert child.stdout.readline() == b"reading\n"
        child.send_signal(signal.SIGHUP)
        child.stdin.write(b"</root>")
        child.stdin.close()
        assert (child.wait(60), child.stderr.read()) == (0, b"")
    assert read_csv(out) == [["a"], ["1"]]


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
    # What to install, as the README installs it.
    assert capsys.readouterr().err == "kestrabel: error: this needs pyarrow, which is not installed: pip install pyarrow\n"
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
        ["convert", "in.xml", "-o", "out.csv", "--columns", "id,id"],
        ["convert", "in.xml", "-o", "out.csv", "--format", "parquet"],
        ["convert", "in.xml", "-o", "out.jsonl.gz", "--format", "csv"],
        ["convert", "in.xml", "-o", "out.parquet.gz"],
        ["convert", "in.xml", "-o", "out.csv", "--compression", "zstd"],
        ["convert", "in.xml", "-o", "out.parquet", "--compression", "lzo"],
        ["convert", "in.xml", "-o", "out.csv", "--row-group-size", "10"],
        ["convert", "in.xml", "-o", "out.jsonl", "--delimiter", ";"],
        ["convert", "in.xml", "-o", "out.csv", "--delimiter", ";;"],
        ["convert", "in.xml", "-o", "out.csv", "--delimiter", '"'],
        ["convert", "in.xml", "-o", "out.csv", "--limit", "0"],
        ["convert", "in.xml", "-o", "out.csv", "--limit", "5", "--jobs", "2"],
        ["convert", "in.xml", "-o", "parts/", "--compression", "zstd"],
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
    done = subprocess.run([*commands[0], "--version"], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, f"kestrabel {kestrabel_package.__version__}\n")


# --- Records without fields, pipes, and what the tool reports -----------------------------

FIELDLESS = "<root>" + "<r/>" * 5 + "</root>"


def kestrabel(*argv, input=None, timeout=60):
    """The command in a fresh process: (status, standard output, standard error)."""
    done = subprocess.run([sys.executable, "-m", "kestrabel", *argv], input=input, capture_output=True, timeout=timeout)
    return done.returncode, done.stdout, done.stderr.decode()


def row_count(path, fmt):
    if fmt == "parquet":
        pq = pytest.importorskip("pyarrow.parquet", exc_type=ImportError)
        assert pq.read_table(path).num_rows == pq.read_metadata(path).num_rows
        return pq.read_metadata(path).num_rows
    lines = open(path, "rb").read().splitlines()
    return len(lines) - (fmt == "csv")


@pytest.mark.parametrize("fmt", ["csv", "jsonl", "parquet"])
@pytest.mark.parametrize("batch_rows", ["2", "10000"])
def test_records_without_fields_keep_their_rows_in_every_format(write_xml, tmp_path, capsys, fmt, batch_rows):
    if fmt == "parquet":
        pytest.importorskip("pyarrow", exc_type=ImportError)
    out = tmp_path / f"out.{fmt}"
    assert run(["convert", write_xml(FIELDLESS), "-o", str(out), "--batch-rows", batch_rows]) == 0
    assert row_count(out, fmt) == 5
    assert capsys.readouterr().err == (
        "kestrabel: warning: the 5 records have no fields (they hold neither elements nor text): the output has no columns\n"
    )


@pytest.mark.parametrize("doc, rows", [(DOC, 3), (FIELDLESS, 5)], ids=["fields", "no fields"])
@pytest.mark.parametrize("name", ["/dev/stdin", "-"])
@pytest.mark.parametrize("progress", ["--progress", "--no-progress"])
def test_piped_input_is_read_once(tmp_path, doc, rows, name, progress):
    pytest.importorskip("tqdm", exc_type=ImportError)
    out = tmp_path / "out.jsonl"
    # The bar's record count used to drain the pipe before the conversion read it.
    # Five field-less records in batches of 3: the last batch's size must come from a count.
    status, _, err = kestrabel("convert", name, "-o", str(out), progress, "--batch-rows", "3", input=doc.encode())
    assert status == 0, err
    assert row_count(out, "jsonl") == rows
    if progress == "--progress":
        assert f"wrote {rows} records" in err and "read" in err


def test_compressed_input_and_output(write_xml, tmp_path):
    src = tmp_path / "doc.xml.gz"
    src.write_bytes(gzip.compress(DOC.encode()))
    for suffix in ["csv.gz", "jsonl.gz"]:
        out = tmp_path / f"out.{suffix}"
        assert run(["convert", str(src), "-o", str(out)]) == 0
        plain = tmp_path / f"plain.{suffix[:-3]}"
        assert run(["convert", write_xml(DOC), "-o", str(plain)]) == 0
        assert gzip.decompress(out.read_bytes()) == plain.read_bytes()
    assert run(["convert", str(src), "-o", str(tmp_path / "t.parquet.gz")]) == 2  # a usage error


def test_several_inputs_and_globs(write_xml, tmp_path, capsys, monkeypatch):
    monkeypatch.chdir(tmp_path)
    write_xml("<root><r><a>1</a></r></root>", name="part1.xml")
    write_xml("<root><r><b>2</b></r><r><a>3</a></r></root>", name="part2.xml")
    assert run(["count", "part*.xml"]) == 0
    assert capsys.readouterr().out == "1\tpart1.xml\n2\tpart2.xml\n"
    assert run(["convert", "part*.xml", "-o", "all.csv"]) == 0
    assert read_csv(tmp_path / "all.csv") == [["a", "b"], ["1", ""], ["", "2"], ["3", ""]]
    assert run(["convert", "part1.xml", "nothing*.xml", "-o", "none.csv"]) == 1
    assert capsys.readouterr().err == "kestrabel: error: cannot read 'nothing*.xml': No such file or directory\n"
    assert not (tmp_path / "none.csv").exists()


@pytest.mark.parametrize(
    "content, warning",
    [
        (b"", "no records in '{src}'"),
        (b"code,title\nA-1,Kettle\n", "no records in '{src}'"),
        (b"<root><r><a>1</a></r><r><a>2", "'{src}' ends inside a record: the record cut off at the end is missing"),
        (b"<root><r><a>1</a></r>", "'{src}' ends inside its root element: the input may be cut short"),
    ],
    ids=["empty", "csv", "record cut off", "root open"],
)
@pytest.mark.parametrize("command", ["count", "convert"])
@pytest.mark.parametrize("piped", [False, True], ids=["file", "stdin"])
def test_probable_mistakes_are_warned_about(write_xml, tmp_path, content, warning, command, piped):
    src = write_xml(content)
    argv = [command, "-" if piped else src] + (["-o", str(tmp_path / "out.csv")] if command == "convert" else [])
    status, _, err = kestrabel(*argv, input=content if piped else None)
    assert status == 0
    assert warning.format(src="<stdin>" if piped else src) in err


@pytest.mark.parametrize("content", [
    b"<root><r><a>1</a></r></root>",
    b"<?xml version='1.0'?>\n<!-- c -->\n<!DOCTYPE root [<!ENTITY x 'y'>]>\n<root><r/></root>\n<!-- end -->\n",
    b"<root/>",
    b"<ns:root xmlns:ns='u'><r/></ns:root >",
    b"<r><a>1</a></r><r2/>",  # a second top-level element after the first closed
])
@pytest.mark.parametrize("command", ["count", "convert"])
def test_complete_documents_are_not_warned_about(write_xml, tmp_path, content, command):
    argv = [command, write_xml(content)] + (["-o", str(tmp_path / "out.csv")] if command == "convert" else [])
    status, _, err = kestrabel(*argv)
    assert status == 0 and "ends inside" not in err


@pytest.mark.parametrize("command", ["count", "convert"])
@pytest.mark.parametrize("compression", list(COMPRESSORS))
@pytest.mark.parametrize("piped", [False, True], ids=["file", "stdin"])
def test_cut_compressed_input_is_an_error(tmp_path, command, compression, piped):
    data = COMPRESSORS[compression](("<root>" + "<r><a>1</a></r>" * 20_000 + "</root>").encode())
    src = tmp_path / "doc.xml.compressed"
    src.write_bytes(data[: len(data) // 2])
    argv = [command, "-" if piped else str(src)] + (["-o", str(tmp_path / "out.csv")] if command == "convert" else [])
    status, out, err = kestrabel(*argv, input=src.read_bytes() if piped else None)
    name = "<stdin>" if piped else str(src)
    assert (status, out, err) == (1, b"", f"kestrabel: error: cannot read the {compression}-compressed input "
                                          f"'{name}': Compressed file ended before the end-of-stream marker was reached\n")
    assert os.listdir(tmp_path) == [src.name]


@pytest.mark.parametrize("command", ["count", "convert"])
def test_corrupt_compressed_input_is_reported_as_such(corrupt_gzip, tmp_path, capsys, command):
    argv = [command, str(corrupt_gzip)] + (["-o", str(tmp_path / "out.csv")] if command == "convert" else [])
    assert run(argv) == 1
    out, err = capsys.readouterr()
    assert out == "" and err.startswith(f"kestrabel: error: cannot read the gzip-compressed input '{corrupt_gzip}': "
                                        "CRC check failed")
    assert os.listdir(tmp_path) == [corrupt_gzip.name]


def test_closed_output_pipe_ends_quietly(write_xml, tmp_path):
    src = write_xml(DOC, name="d.xml")
    # Far more than a pipe holds, so that the writes after the reader left must fail.
    argv = [sys.executable, "-m", "kestrabel", "count", *["d.xml"] * 20_000]
    with subprocess.Popen(argv, cwd=tmp_path, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as proc:
        assert proc.stdout.readline() == b"3\td.xml\n"
        proc.stdout.close()
        err = proc.stderr.read().decode()
        assert (proc.wait(60), err) == (0, "")
    assert os.path.exists(src)


# --- Outputs -------------------------------------------------------------------------------


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="no /dev/full")
@pytest.mark.parametrize(
    "argv, what",
    [
        (["count", "{src}", "{src}"], "standard output"),  # once: the command stops there
        (["convert", "{src}", "-o", "-", "--format", "csv"], "standard output"),
        (["convert", "{src}", "-o", "-", "--format", "parquet"], "standard output"),
        (["convert", "{src}", "-o", "/dev/full", "--format", "jsonl"], "'/dev/full'"),
    ],
    ids=["count", "csv to -", "parquet to -", "device"],
)
def test_full_output_is_an_error_that_says_what_could_not_be_written(write_xml, argv, what):
    if "parquet" in argv:
        pytest.importorskip("pyarrow", exc_type=ImportError)
    src = write_xml(DOC)
    with open("/dev/full", "wb") as full:
        done = subprocess.run([sys.executable, "-m", "kestrabel", *(a.format(src=src) for a in argv)],
                              stdout=full, stderr=subprocess.PIPE, timeout=60)
    assert (done.returncode, done.stderr.decode()) == (1, f"kestrabel: error: cannot write {what}: No space left on device\n")



def test_existing_output_keeps_its_mode_and_umask_is_left_alone(write_xml, tmp_path, monkeypatch):
    out = tmp_path / "out.csv"
    out.write_text("old")
    out.chmod(0o604)

    def no_umask(mask):
        raise AssertionError("os.umask changes the mask of every thread")

    monkeypatch.setattr(os, "umask", no_umask)
    assert run(["convert", write_xml(DOC), "-o", str(out)]) == 0
    assert out.stat().st_mode & 0o7777 == 0o604
    assert read_back(out, "csv") == (COLUMNS, ROWS)


def test_symlink_output_writes_its_target(write_xml, tmp_path):
    target = tmp_path / "target.csv"
    target.write_text("old")
    link = tmp_path / "link.csv"
    link.symlink_to(target.name)
    assert run(["convert", write_xml(DOC), "-o", str(link)]) == 0
    assert link.is_symlink() and os.readlink(link) == target.name
    assert read_back(target, "csv") == (COLUMNS, ROWS)


def test_fifo_output_is_written_directly(write_xml, tmp_path):
    fifo = tmp_path / "out.fifo"
    os.mkfifo(fifo)
    received = []
    reader = threading.Thread(target=lambda: received.append(fifo.read_bytes()), daemon=True)
    reader.start()
    assert run(["convert", write_xml(DOC), "-o", str(fifo), "--format", "csv"]) == 0
    reader.join(10)
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    assert received and received[0].startswith(b"m,b,c,d\r\n1,x,,\r\n")


# /dev/fd/1 rather than /dev/stdout: a faulty replace of /proc/self/fd/1 fails harmlessly,
# where one of /dev/stdout would break the machine's /dev.
@pytest.mark.parametrize("out", ["-", "/dev/fd/1"])
@pytest.mark.parametrize("fmt", ["csv", "parquet"])
def test_standard_output(write_xml, tmp_path, monkeypatch, out, fmt):
    monkeypatch.chdir(tmp_path)  # where a file named '-' would appear
    if fmt == "parquet":
        pa = pytest.importorskip("pyarrow", exc_type=ImportError)
    src = write_xml(DOC)
    status, data, err = kestrabel("convert", src, "-o", out, "--format", fmt)
    assert (status, err) == (0, "")
    if fmt == "csv":
        assert data.startswith(b"m,b,c,d\r\n1,x,,\r\n")
    else:
        import pyarrow.parquet as pq

        assert pq.read_table(pa.BufferReader(data)).column_names == COLUMNS
    assert os.listdir(tmp_path) == [os.path.basename(src)]


def test_device_output_stays_a_device(write_xml, tmp_path):
    device = os.devnull
    if os.geteuid() == 0:
        # root could replace the real /dev/null: use a null device node of our own
        device = str(tmp_path / "null")
        os.mknod(device, stat.S_IFCHR | 0o666, os.makedev(1, 3))
    before = os.stat(device)
    assert run(["convert", write_xml(DOC), "-o", device, "--format", "csv"]) == 0
    after = os.stat(device)
    assert stat.S_ISCHR(after.st_mode) and after.st_rdev == before.st_rdev


@pytest.mark.parametrize("how", ["same name", "symlink", "hard link"])
def test_output_that_is_the_input_is_refused(write_xml, tmp_path, capsys, how):
    src = tmp_path / "a.xml"
    src.write_text(DOC)
    out = {"same name": src, "symlink": tmp_path / "b.csv", "hard link": tmp_path / "c.csv"}[how]
    if how == "symlink":
        out.symlink_to(src)
    elif how == "hard link":
        os.link(src, out)
    assert run(["convert", str(src), "-o", str(out), "--format", "csv"]) == 1
    assert capsys.readouterr().err == f"kestrabel: error: the output '{out}' is one of the inputs; choose another name\n"
    assert src.read_text() == DOC
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted({"a.xml", out.name})


def test_start_up_imports_only_what_the_command_needs(write_xml):
    # The tool starts fast when it loads neither NumPy nor the table libraries.
    src = write_xml(DOC)
    script = (
        "import sys\n"
        "from kestrabel import cli\n"
        f"cli.main(['count', {src!r}])\n"
        "try:\n"
        "    cli.main(['--help'])\n"
        "except SystemExit:\n"
        "    pass\n"
        "heavy = ['numpy', 'pandas', 'pyarrow', 'tqdm', 'importlib.metadata', 'kestrabel.tables']\n"
        "print([m for m in heavy if m in sys.modules], file=sys.stderr)\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and done.stderr == "[]\n"
