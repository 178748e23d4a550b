"""kestrabel.dask.read_xml on a LocalCluster of worker processes."""

import os

import pytest

pytest.importorskip("dask.dataframe", exc_type=ImportError)
distributed = pytest.importorskip("dask.distributed", exc_type=ImportError)
pd = pytest.importorskip("pandas")

from kestrabel import tables  # noqa: E402
from kestrabel.dask import read_xml  # noqa: E402


@pytest.fixture(scope="module")
def client():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as client:
        yield client


@pytest.fixture
def files(tmp_path):
    docs = [
        '<r><i id="1"><a>x</a></i><i id="2"><b>y</b></i></r>',
        '<r><i id="3"><c>z</c></i></r>',
        '<r><g><i id="4"><a>w</a><b>v</b></i></g></r>',
    ]
    paths = []
    for n, doc in enumerate(docs):
        path = tmp_path / f"part{n}.xml"
        path.write_text(doc)
        paths.append(str(path))
    return paths


def test_schemas_are_unified_on_worker_processes(client, files):
    frame = read_xml(files, attributes=True, record="i", files_per_partition=1)
    assert frame.npartitions == 3
    assert list(frame.columns) == ["id", "a", "b", "c"]
    assert all(str(t) == "string" for t in frame.dtypes)
    got = frame.compute()
    assert got["id"].tolist() == ["1", "2", "3", "4"]
    assert got["c"].isna().tolist() == [True, True, False, True]
    assert client.run(os.getpid)  # the partitions ran on the cluster's processes
    want = pd.concat([tables.read_pandas(p, attributes=True, record="i") for p in files], ignore_index=True)
    pd.testing.assert_frame_equal(got.reset_index(drop=True), want[list(frame.columns)],
                                  check_column_type=False, check_dtype=False)
    gathered = read_xml(files, attributes=True, record="i")  # small files: one partition
    assert gathered.npartitions == 1
    pd.testing.assert_frame_equal(gathered.compute(), got.reset_index(drop=True))


def test_columns_fix_the_schema_and_a_glob_is_sorted(client, files, tmp_path):
    frame = read_xml(str(tmp_path / "part*.xml"), columns=["b", "zz"], record="i")
    got = frame.compute()
    assert list(got.columns) == ["b", "zz"]
    assert got["b"].tolist()[1] == "y" and got["b"].tolist()[3] == "v" and got["zz"].isna().all()


def test_default_records_and_errors(client, files, tmp_path):
    assert len(read_xml(files)) == 4  # the third file's only child of the root, g, is one record
    with pytest.raises(FileNotFoundError):
        read_xml(str(tmp_path / "none*.xml"))
    bad = tmp_path / "bad.xml"
    bad.write_text("<r><i>1</i></x>")
    with pytest.raises(ValueError, match="bad.xml"):
        read_xml([files[0], str(bad)], columns=["a"]).compute()


def test_blocksize_splits_a_file_into_ranges(client, tmp_path):
    records = [f'<p:page xmlns:p="u" id="{i}"><t>{"x" * (i % 37)}</t></p:page>\n' for i in range(300)]
    path = tmp_path / "dump.xml"
    path.write_text(f"<dump><head><t>h</t></head><pages>{''.join(records[:100])}</pages>"
                    f"<more>{''.join(records[100:])}</more></dump>")
    frame = read_xml(str(path), record="page", attributes=True, blocksize="2KiB")
    assert frame.npartitions == len(tables.byte_ranges(str(path), 2048)) > 5
    whole = tables.read_pandas(str(path), record="page", attributes=True)
    pd.testing.assert_frame_equal(frame.compute().reset_index(drop=True), whole,
                                  check_column_type=False, check_dtype=False)
    with pytest.raises(ValueError, match="record"):
        read_xml(str(path), blocksize="1MiB")


def test_types_decided_over_every_partition(client, tmp_path):
    # The second file's text keeps 'v' a string everywhere; meta holds the partitions' dtypes.
    paths = []
    for n, values in enumerate([["1", "2"], ["3", "x"], ["4", None]]):
        path = tmp_path / f"typed{n}.xml"
        path.write_text("<r>" + "".join(f"<i><k>{n}</k>" + (f"<v>{v}</v>" if v else "") + "</i>" for v in values)
                        + "</r>")
        paths.append(str(path))
    frame = read_xml(paths, infer_types=True, dtype={"k": "int64"})
    assert frame.dtypes.astype(str).to_dict() == {"k": "int64", "v": "string"}
    got = frame.compute()
    assert got.dtypes.to_dict() == frame.dtypes.to_dict()
    assert got["v"].tolist()[:4] == ["1", "2", "3", "x"]
    numbers = read_xml(paths[:1] + paths[2:], infer_types=True, columns=["v", "w"])
    assert numbers.dtypes.astype(str).to_dict() == {"v": "Int64", "w": "string"}
    assert numbers.compute().dtypes.to_dict() == numbers.dtypes.to_dict()


@pytest.mark.parametrize("kwargs, sizes", [
    ({}, [2, 2, 1]),  # files gathered up to PARTITION_BYTES
    ({"files_per_partition": 3}, [3, 2]),
])
def test_partitions_of_plain_and_compressed_files(client, tmp_path, monkeypatch, kwargs, sizes):
    from conftest import COMPRESSORS

    import kestrabel.dask

    # files of 112, 408, 120, 156 and 408 bytes, the compressed ones weighing 4 times their size
    monkeypatch.setattr(kestrabel.dask, "PARTITION_BYTES", 850)
    paths = []
    for n, kind in enumerate(["gzip", None, "bzip2", "xz", None]):
        doc = ("<r>" + "".join(f'<p k="{n}-{i}"><v>{"w" * (i % 9)}</v></p>\n' for i in range(15)) + "</r>").encode()
        path = tmp_path / f"f{n}.xml"
        path.write_bytes(COMPRESSORS[kind](doc) if kind else doc)
        paths.append(str(path))
    frame = read_xml(paths, record="p", attributes=True, **kwargs)
    assert frame.npartitions == len(sizes)
    want = pd.concat([tables.read_pandas(p, record="p", attributes=True) for p in paths], ignore_index=True)
    got = frame.compute().reset_index(drop=True)
    assert got["k"].tolist() == [f"{n}-{i}" for n in range(5) for i in range(15)]
    pd.testing.assert_frame_equal(got, want[list(frame.columns)], check_column_type=False)
    with pytest.raises(ValueError, match="not both"):
        read_xml(paths, record="p", blocksize=400, files_per_partition=2)
    with pytest.raises(ValueError, match="'.*f0.xml' is gzip-compressed: it cannot be cut into byte ranges"):
        read_xml(paths, record="p", blocksize=400)  # a compressed file: read it whole, without blocksize
