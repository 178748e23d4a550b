"""Scale-out with Dask: the keyed kernels over a chunked array, and XML files one task each.

    python -m pip install ".[dask,parquet]"
    python examples/dask_scaleout.py                 # defaults: 2,000,000 keys, 8 files
    python examples/dask_scaleout.py --keys 100000 --files 4 --format csv --out converted/

It starts a dask.distributed LocalCluster of two worker processes with one thread each
(every kernel releases the interpreter lock, but separate processes show that nothing
depends on being in one process), and then

1. computes keyed_uniforms and then inv_norm_cdf over a chunked dask.array of uint64 keys
   with map_blocks, and checks that the result is bit for bit what one call on the whole
   array in this process gives: a key's value depends on the key, the seed, the namespace
   and the draw only, never on the chunk it lies in or on the machine;
2. writes a few small XML catalogues, counts their records with one task per file
   (client.map over the files), and converts each file to Parquet or CSV on the workers
   with kestrabel.tables.convert_file, again one task per file.
"""

from __future__ import annotations

import argparse
import logging
import os
import tempfile
from functools import partial
from pathlib import Path
from typing import Any

import numpy as np

import kestrabel_kernels as kk
from kestrabel.tables import convert_file

SEED = 20261220
NAMESPACE = "scale-out"
DRAW = 0
# Keys spread over the whole uint64 range: i * an odd constant, wrapping modulo 2**64.
KEY_STEP = np.uint64(0x9E3779B97F4A7C15)


def make_keys(n: int) -> np.ndarray:
    return np.arange(n, dtype=np.uint64) * KEY_STEP


def keyed_normals(keys: Any, seed: int = SEED, namespace: str = NAMESPACE, draw: int = DRAW) -> Any:
    """Standard normal draws for a chunked dask array of uint64 keys, chunk by chunk.

    The kernels are the module's builtins, bound with functools.partial, so that the
    workers receive them by reference. ``meta`` tells dask the block type, so it does not
    call the kernels on a made-up block to find out.
    """
    uniforms = keys.map_blocks(
        partial(kk.keyed_uniforms, seed, namespace, draw=draw),
        dtype=np.float64,
        meta=np.empty((0,), dtype=np.float64),
    )
    return uniforms.map_blocks(kk.inv_norm_cdf, dtype=np.float64, meta=np.empty((0,), dtype=np.float64))


def write_catalogues(directory: Path, n_files: int, records: int) -> list[str]:
    """Small catalogue files whose records do not all have the same fields."""
    paths = []
    for f in range(n_files):
        lines = ['<?xml version="1.0" encoding="UTF-8"?>', f'<catalogue part="{f}">']
        for i in range(records):
            fields = [f"<sku>{f}-{i}</sku>", f"<qty>{(i * 7 + f) % 50}</qty>"]
            if i % 3 == 0:
                fields.append(f"<discount>{i % 10}%</discount>")
            if i % 5 == 4:
                fields.append("<note/>")
            lines.append(f"  <item>{''.join(fields)}</item>")
        lines.append("</catalogue>")
        path = directory / f"catalogue-{f:03d}.xml"
        path.write_text("\n".join(lines) + "\n", encoding="utf-8")
        paths.append(str(path))
    return paths


def run(
    client: Any,
    *,
    n_keys: int = 2_000_000,
    chunk: int = 250_000,
    n_files: int = 8,
    records: int = 1_000,
    fmt: str = "parquet",
    out_dir: Path,
) -> dict[str, Any]:
    import dask.array as da

    # 1. Keyed draws over a chunked array, checked against one local call.
    keys = da.arange(n_keys, chunks=chunk, dtype=np.uint64) * KEY_STEP  # built on the workers
    normals = keyed_normals(keys).compute()
    local = kk.inv_norm_cdf(kk.keyed_uniforms(SEED, NAMESPACE, make_keys(n_keys), DRAW))
    identical = normals.dtype == np.float64 and np.array_equal(normals.view(np.uint64), local.view(np.uint64))

    # 2. XML files, one task per file.
    xml_dir = out_dir / "xml"
    xml_dir.mkdir(parents=True, exist_ok=True)
    files = write_catalogues(xml_dir, n_files, records)
    counts = client.gather(client.map(kk.count_xml_records, files))
    outputs = [str(out_dir / (Path(p).stem + "." + fmt)) for p in files]
    written = client.gather(client.map(partial(convert_file, format=fmt, batch_rows=256), files, outputs))
    return {
        "workers": len(client.scheduler_info()["workers"]),
        "chunks": keys.numblocks[0],
        "normals": normals,
        "identical": bool(identical),
        "files": files,
        "counts": counts,
        "outputs": outputs,
        "written": written,
    }


def start_cluster() -> Any:
    from dask.distributed import Client, LocalCluster

    cluster = LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address="127.0.0.1:0",  # loopback only, any free port
        silence_logs=logging.ERROR,
    )
    return Client(cluster), cluster


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keys", type=int, default=2_000_000, help="number of keys (default: 2,000,000)")
    parser.add_argument("--chunk", type=int, default=250_000, help="keys per chunk (default: 250,000)")
    parser.add_argument("--files", type=int, default=8, help="number of XML files (default: 8)")
    parser.add_argument("--records", type=int, default=1_000, help="records per file (default: 1,000)")
    parser.add_argument("--format", choices=("parquet", "csv"), default="parquet")
    parser.add_argument("--out", type=Path, help="folder for the XML files and the tables (default: a temporary one)")
    args = parser.parse_args(argv)

    client, cluster = start_cluster()
    with cluster, client, tempfile.TemporaryDirectory() as scratch:
        out_dir = args.out or Path(scratch)
        result = run(client, n_keys=args.keys, chunk=args.chunk, n_files=args.files,
                     records=args.records, fmt=args.format, out_dir=out_dir)
        pids = set(client.run(os.getpid).values())
        print(f"cluster: {result['workers']} worker processes {sorted(pids)} (this process: {os.getpid()})")
        print(f"keyed normals: {args.keys} keys in {result['chunks']} chunks; "
              f"bit-identical to one local call: {result['identical']}")
        print(f"  first values: {result['normals'][:3].tolist()}")
        for path, count, written, output in zip(result["files"], result["counts"], result["written"], result["outputs"]):
            print(f"  {Path(path).name}: {count} records counted, {written} written to {Path(output).name}")
        print(f"total: {sum(result['counts'])} records in {len(result['files'])} files")
        if args.out is None:
            print("(the files were written to a temporary folder; keep them with --out DIR)")
    return 0 if result["identical"] and result["counts"] == result["written"] else 1


if __name__ == "__main__":
    raise SystemExit(main())
