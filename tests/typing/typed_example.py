"""Type-checks the installed stubs of kestrabel_kernels and the typed kestrabel package.

Run with the package installed (``pip install .``): ``mypy --strict tests/typing/typed_example.py``.
mypy must find the installed ``kestrabel_kernels-stubs``; an unresolved import fails under
``--strict``, and every ``assert_type`` fails if a stub's type is wrong. It also runs as a script.
"""

from __future__ import annotations

import sys

import numpy as np
from numpy.typing import NDArray

import kestrabel
import kestrabel_kernels as kk
from kestrabel import XmlBatch
from kestrabel.tables import DEFAULT_BATCH_ROWS, SizedBatch, convert_file, iter_batches

if sys.version_info >= (3, 11):
    from typing import assert_type
else:
    from typing_extensions import assert_type


class Index:
    """Anything with __index__ is accepted where an integer is."""

    def __index__(self) -> int:
        return 7


def numeric() -> None:
    keys: NDArray[np.uint64] = np.arange(4, dtype=np.uint64)
    h = kk.keyed_hash(42, "users", keys, 7)
    assert_type(h, NDArray[np.uint64])
    u = kk.keyed_uniforms(seed=Index(), namespace="users", keys=keys, draw=np.uint64(7))
    assert_type(u, NDArray[np.float64])
    z = kk.inv_norm_cdf(u=u)
    assert_type(z, NDArray[np.float64])
    # The kestrabel layer's fast path: out= and threads= are keyword-only.
    kestrabel.keyed_hash(42, "users", keys, 7, out=np.empty(4, dtype=np.uint64), threads=0)
    kestrabel.keyed_uniforms(42, "users", [1, 2], Index(), threads=Index())
    kestrabel.inv_norm_cdf(u, out=z)


def streaming(path: str) -> int:
    n = kk.count_xml_records(path)
    assert_type(n, int)
    it = kk.stream_xml_file(path, batch_rows=1000)
    assert_type(it, kk.XmlBatchIter)
    assert_type(iter(it), kk.XmlBatchIter)
    rows = 0
    for batch in it:
        assert_type(batch, tuple[list[str], list[list[str | None]]])
        names, columns = batch
        for name, column in zip(names, columns):
            assert_type(name, str)
            assert_type(column, list[str | None])
            rows += len(column) if name else 0
    first: XmlBatch = next(kk.stream_xml_file(path, DEFAULT_BATCH_ROWS))
    assert_type(first[1][0][0], str | None)
    for sized in iter_batches(path, 10):
        assert_type(sized, SizedBatch)
        assert_type(sized.num_rows, int)
    return rows + n


def converting(path: str, out: str) -> int:
    written = convert_file(path, out, format="csv", batch_rows=100)
    assert_type(written, int)
    return written


assert set(kk.__all__) == {
    "keyed_hash", "keyed_uniforms", "inv_norm_cdf", "stream_xml_file", "count_xml_records", "XmlBatchIter"
}

if __name__ == "__main__":
    numeric()
    if len(sys.argv) > 1:
        print(streaming(sys.argv[1]))
