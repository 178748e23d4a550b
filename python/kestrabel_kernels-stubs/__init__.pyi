"""Type information for the kestrabel_kernels extension module."""

from typing import SupportsIndex, TypeAlias, final

import numpy as np
from numpy.typing import NDArray

__all__ = [
    "keyed_hash",
    "keyed_uniforms",
    "inv_norm_cdf",
    "stream_xml_file",
    "count_xml_records",
    "XmlBatchIter",
]

# One batch: the column names, and for each name one value per record (None where absent).
# Exists only for type checkers; kestrabel.XmlBatch is the same alias at run time.
_XmlBatch: TypeAlias = tuple[list[str], list[list[str | None]]]

def keyed_hash(
    seed: int | SupportsIndex,
    namespace: str,
    keys: NDArray[np.uint64],
    draw: int | SupportsIndex,
) -> NDArray[np.uint64]: ...
def keyed_uniforms(
    seed: int | SupportsIndex,
    namespace: str,
    keys: NDArray[np.uint64],
    draw: int | SupportsIndex,
) -> NDArray[np.float64]: ...
def inv_norm_cdf(u: NDArray[np.float64]) -> NDArray[np.float64]: ...
def stream_xml_file(path: str, batch_rows: int | SupportsIndex) -> XmlBatchIter: ...
def count_xml_records(path: str) -> int: ...
@final
class XmlBatchIter:
    def __iter__(self) -> XmlBatchIter: ...
    def __next__(self) -> _XmlBatch: ...
