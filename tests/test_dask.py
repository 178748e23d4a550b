"""examples/dask_scaleout.py on a LocalCluster of two worker processes, on small inputs."""

import csv
import importlib.util
import os
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("dask.array", exc_type=ImportError)
pytest.importorskip("dask.distributed", exc_type=ImportError)

import kestrabel_kernels as kk
from conftest import reference_hashes, to_unit

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "dask_scaleout.py"


@pytest.fixture(scope="module")
def example():
    spec = importlib.util.spec_from_file_location("dask_scaleout", EXAMPLE)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def client(example):
    client, cluster = example.start_cluster()
    with cluster, client:
        yield client


def test_cluster_is_two_single_threaded_processes(client):
    pids = client.run(os.getpid)
    assert len(pids) == 2 and os.getpid() not in pids.values()
    assert [w["nthreads"] for w in client.scheduler_info()["workers"].values()] == [1, 1]


@pytest.mark.parametrize("fmt", ["parquet", "csv"])
def test_scaleout(example, client, tmp_path, fmt):
    if fmt == "parquet":
        pytest.importorskip("pyarrow", exc_type=ImportError)
    n_keys, n_files, records = 10_000, 3, 300  # 300 records make two batches of 256 and 44
    result = example.run(client, n_keys=n_keys, chunk=1_500, n_files=n_files, records=records,
                         fmt=fmt, out_dir=tmp_path)

    # Chunked, on other processes, yet bit for bit one call over all keys in this one.
    keys = np.arange(n_keys, dtype=np.uint64) * np.uint64(0x9E3779B97F4A7C15)
    local = kk.inv_norm_cdf(kk.keyed_uniforms(example.SEED, example.NAMESPACE, keys, example.DRAW))
    assert result["chunks"] == 7 and result["identical"]
    assert result["normals"].view(np.uint64).tolist() == local.view(np.uint64).tolist()
    # and the uniforms behind them are those of the reference chain
    reference = [to_unit(h) for h in reference_hashes(example.SEED, example.NAMESPACE, keys[:50], example.DRAW)]
    assert result["normals"][:50].tolist() == kk.inv_norm_cdf(np.array(reference)).tolist()

    assert result["counts"] == [records] * n_files
    assert result["written"] == [records] * n_files
    for f, out in enumerate(result["outputs"]):
        assert Path(out).suffix == "." + fmt
        columns, rows = read_back(out, fmt)
        # discount first occurs in record 0 and note (always empty) in record 4
        assert columns == ["sku", "qty", "discount", "note"]
        assert rows == [
            [f"{f}-{i}", str((i * 7 + f) % 50), f"{i % 10}%" if i % 3 == 0 else None, None]
            for i in range(records)
        ]


def read_back(path, fmt):
    if fmt == "csv":
        with open(path, newline="", encoding="utf-8") as f:
            header, *rows = csv.reader(f)
        return header, [[v or None for v in row] for row in rows]
    import pyarrow.parquet as pq

    table = pq.read_table(path)
    return table.column_names, [list(r.values()) for r in table.to_pylist()]


def test_example_runs_as_a_script(example, capsys):
    argv = ["--keys", "2000", "--chunk", "500", "--files", "2", "--records", "5", "--format", "csv"]
    assert example.main(argv) == 0
    out = capsys.readouterr().out
    assert "bit-identical to one local call: True" in out
    assert "total: 10 records in 2 files" in out
