"""How the command writes: compressed outputs by their names, the format and the name agreeing,
standard output, Parquet's codec and row groups, CSV's delimiter, --limit, and the messages for
optional packages that are missing."""

import bz2
import csv
import gzip
import io
import lzma
import subprocess
import sys

import pytest

from conftest import run_cli
from kestrabel import tables

DOC = "<root>" + "".join(f"<r><id>{k}</id><v>a\tb,{k}</v></r>" for k in range(7)) + "<r><id>7</id></r></root>"
ROWS = [[str(k), f"a\tb,{k}"] for k in range(7)] + [["7", ""]]


run = run_cli


def _zstd_decompress(data):
    zstandard = pytest.importorskip("zstandard")
    return zstandard.ZstdDecompressor().stream_reader(io.BytesIO(data)).read()


DECOMPRESS = {"gz": gzip.decompress, "bz2": bz2.decompress, "xz": lzma.decompress, "zst": _zstd_decompress}


def csv_text(rows, delimiter=","):
    out = io.StringIO(newline="")
    csv.writer(out, delimiter=delimiter, lineterminator="\r\n").writerows(rows)
    return out.getvalue().encode()


@pytest.mark.parametrize("suffix", list(DECOMPRESS))
@pytest.mark.parametrize("fmt", ["csv", "jsonl"])
@pytest.mark.parametrize("typed", [False, True], ids=["strings", "typed"])
def test_compressed_output_by_name_reads_back(write_xml, tmp_path, suffix, fmt, typed):
    if typed:
        pytest.importorskip("pyarrow", exc_type=ImportError)
    src = write_xml(DOC)
    extra = ["--infer-types"] if typed else []
    plain, packed = tmp_path / f"plain.{fmt}", tmp_path / f"packed.{fmt}.{suffix}"
    assert run(["convert", src, "-o", str(plain), *extra]) == 0
    assert run(["convert", src, "-o", str(packed), "--format", fmt, *extra]) == 0
    assert DECOMPRESS[suffix](packed.read_bytes()) == plain.read_bytes()


def test_python_compression_agrees_with_the_name(write_xml, tmp_path):
    src = write_xml(DOC)
    # A name without a compression suffix is compressed as asked; pandas' names are taken.
    assert tables.convert_file(src, tmp_path / "t.csv", compression="bz2") == 8
    assert bz2.decompress((tmp_path / "t.csv").read_bytes()).startswith(b"id,v\r\n")
    with pytest.raises(ValueError, match="asks for gzip, not xz compression"):
        tables.convert_file(src, tmp_path / "t.csv.gz", compression="xz")
    with pytest.raises(ValueError, match="names Parquet output, not CSV"):
        tables.convert_file(src, tmp_path / "t.parquet", format="csv")
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([src.rsplit("/", 1)[1], "t.csv"])


@pytest.mark.parametrize("argv, expected", [
    (["-o", "-"], "csv"),  # CSV is the default on standard output
    (["-o", "-", "--format", "jsonl"], "jsonl"),
    (["-o", "-", "--delimiter", "\\t"], "tsv"),
])
def test_standard_output_defaults_to_csv(write_xml, argv, expected):
    src = write_xml(DOC)
    done = subprocess.run([sys.executable, "-m", "kestrabel", "convert", src, *argv], capture_output=True, timeout=60)
    assert (done.returncode, done.stderr) == (0, b"")
    header = [["id", "v"]]
    if expected == "jsonl":
        assert done.stdout.startswith(b'{"id":"0","v":"a\\tb,0"}\n')
    else:
        assert done.stdout == csv_text(header + ROWS, "\t" if expected == "tsv" else ",")


@pytest.mark.parametrize("typed", [False, True], ids=["strings", "typed"])
@pytest.mark.parametrize("argv, name, delimiter", [
    (["--delimiter", "\\t"], "out.csv", "\t"),
    ([], "out.tsv", "\t"),
    ([], "out.tsv.gz", "\t"),
    (["--delimiter", ";"], "out.tsv", ";"),  # the option wins over the name's default
    (["--delimiter", "|"], "out.csv", "|"),
])
def test_delimiter_writes_what_the_csv_module_writes(write_xml, tmp_path, typed, argv, name, delimiter):
    if typed:
        pytest.importorskip("pyarrow", exc_type=ImportError)
    out = tmp_path / name
    assert run(["convert", write_xml(DOC), "-o", str(out), "--batch-rows", "3", *argv,
                *(["--dtype", "id=Int64"] if typed else [])]) == 0
    data = out.read_bytes()
    if name.endswith(".gz"):
        data = gzip.decompress(data)
    # A value holding the delimiter is quoted, one holding only the other separators is not.
    assert data == csv_text([["id", "v"]] + ROWS, delimiter)


def test_parquet_compression_and_row_groups(write_xml, tmp_path):
    pq = pytest.importorskip("pyarrow.parquet", exc_type=ImportError)
    src = write_xml(DOC)
    for codec, expected in [(None, "SNAPPY"), ("zstd", "ZSTD"), ("gzip", "GZIP"), ("none", "UNCOMPRESSED")]:
        out = tmp_path / f"{codec}.parquet"
        argv = ["convert", src, "-o", str(out), "--row-group-size", "3", "--batch-rows", "2"]
        assert run(argv + (["--compression", codec] if codec else [])) == 0
        meta = pq.read_metadata(out)
        assert [meta.row_group(g).num_rows for g in range(meta.num_row_groups)] == [3, 3, 2]
        assert {meta.row_group(g).column(c).compression for g in range(3) for c in range(2)} == {expected}
        assert pq.read_table(out).column("id").to_pylist() == [str(k) for k in range(8)]


@pytest.mark.parametrize("fmt", ["csv", "parquet"])
@pytest.mark.parametrize("limit, batch_rows", [(1, 3), (5, 2), (6, 3), (100, 3)])
def test_limit_keeps_the_first_records_of_all_inputs(write_xml, tmp_path, fmt, limit, batch_rows):
    if fmt == "parquet":
        pytest.importorskip("pyarrow", exc_type=ImportError)
    first, second = write_xml(DOC), write_xml(DOC.replace("<id>", "<id>x"))
    out, whole = tmp_path / f"out.{fmt}", tmp_path / f"whole.{fmt}"
    common = ["--batch-rows", str(batch_rows)]
    assert run(["convert", first, second, "-o", str(out), "--limit", str(limit), *common]) == 0
    assert run(["convert", first, second, "-o", str(whole), *common]) == 0
    assert tables.read_arrow(first).num_rows == 8
    if fmt == "csv":
        got, full = out.read_bytes().split(b"\r\n"), whole.read_bytes().split(b"\r\n")
        assert got[:-1] == full[: 1 + min(limit, 16)]
    else:
        import pyarrow.parquet as pq

        assert pq.read_table(out).to_pylist() == pq.read_table(whole).to_pylist()[:limit]


def test_limit_stops_reading_an_endless_input(tmp_path):
    # The input never ends: the command ends only if it stops reading after the records it keeps.
    out = tmp_path / "out.csv"
    argv = [sys.executable, "-m", "kestrabel", "convert", "-", "-o", str(out), "--limit", "3", "--batch-rows", "2"]
    with subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as child:
        child.stdin.write(b"<root>" + b"<r><a>1</a></r>" * 100)
        child.stdin.flush()
        assert child.wait(60) == 0
        child.stdin.close()
    assert out.read_bytes() == b"a\r\n1\r\n1\r\n1\r\n"


MISSING = {
    "pyarrow": ("this needs pyarrow, which is not installed: pip install pyarrow",
                lambda src, tmp: tables.convert_file(src, tmp / "t.parquet")),
    "pandas": ("this needs pandas, which is not installed: pip install pandas",
               lambda src, tmp: tables.read_pandas(src)),
    "dask": ('this needs dask.dataframe, which is not installed: pip install "dask[dataframe]"',
             lambda src, tmp: __import__("kestrabel.dask").dask.read_xml(src)),
    "zstandard": ("writing zstd needs the zstandard package, which is not installed: pip install zstandard",
                  lambda src, tmp: tables.convert_file(src, tmp / "t.csv.zst")),
}


@pytest.mark.parametrize("package", list(MISSING))
def test_missing_optional_packages_say_what_to_install(write_xml, tmp_path, monkeypatch, package):
    src = write_xml(DOC)
    for name in list(sys.modules):
        if name == package or name.startswith(package + "."):
            monkeypatch.setitem(sys.modules, name, None)
    monkeypatch.setitem(sys.modules, package, None)  # makes `import package` fail
    text, call = MISSING[package]
    with pytest.raises(ImportError) as caught:
        call(src, tmp_path)
    assert str(caught.value) == text
    assert [p.name for p in tmp_path.iterdir()] == [src.rsplit("/", 1)[1]]
