# The private extension module of the kestrabel package; use kestrabel.keyed and kestrabel.tables
# instead.
from collections.abc import Iterator, Sequence
from typing import SupportsIndex, final

import numpy as np
from numpy.typing import NDArray

def keyed_hash(
    seed: int | SupportsIndex,
    namespace: str,
    keys: NDArray[np.uint64],
    draw: int | SupportsIndex,
    out: NDArray[np.uint64] | None,
    threads: int,
) -> NDArray[np.uint64]: ...
def keyed_uniforms(
    seed: int | SupportsIndex,
    namespace: str,
    keys: NDArray[np.uint64],
    draw: int | SupportsIndex,
    out: NDArray[np.float64] | None,
    threads: int,
) -> NDArray[np.float64]: ...
def inv_norm_cdf(u: NDArray[np.float64], out: NDArray[np.float64] | None, threads: int) -> NDArray[np.float64]: ...
@final
class ArrowBatch:
    """One batch of records in Arrow buffers (string columns, null where absent)."""

    @property
    def num_rows(self) -> int: ...
    @property
    def column_names(self) -> list[str]: ...
    def to_lists(self) -> tuple[list[str], list[list[str | None]]]: ...
    def __arrow_c_schema__(self) -> object: ...
    def __arrow_c_array__(self, requested_schema: object | None = None) -> tuple[object, object]: ...
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object: ...

@final
class ArrowBatchIter(Iterator[ArrowBatch]):
    """The batches of one XML file as ArrowBatch objects."""

    def __iter__(self) -> ArrowBatchIter: ...
    def __next__(self) -> ArrowBatch: ...
    @property
    def part_stop(self) -> int | None: ...
    @property
    def input_end(self) -> int | None: ...
    def follows(self, previous: ArrowBatchIter, /) -> bool: ...

def read_batches(
    path: str,
    batch_rows: SupportsIndex,
    *,
    record: str | None = None,
    attributes: object = False,
    columns: Sequence[str] | None = None,
    start: SupportsIndex = 0,
    end: SupportsIndex | None = None,
    part_start: SupportsIndex = 0,
    part_end: SupportsIndex | None = None,
    large_offsets: object = False,
    name: str | None = None,
    part_after: ArrowBatchIter | None = None,
) -> ArrowBatchIter: ...
def part_starts(path: str, offsets: Sequence[SupportsIndex], *, record: str | None = None) -> list[int | None]: ...
def count_records(path: str, record: str | None = None, *, name: str | None = None) -> int: ...
def element_tree(path: str, *, name: str | None = None) -> list[tuple[int, int, str, int, int, int, int]]: ...
def text_cells(batch: object, format: str, *, delimiter: str | None = None, rows: int | None = None) -> bytes: ...
@final
class TextRows:
    """The rows of one CSV or JSON Lines output, with its columns."""

    def header(self) -> bytes: ...
    def rows(self, cells: bytes) -> tuple[bytes, int]: ...

def text_rows(format: str, names: Sequence[str], *, delimiter: str | None = None) -> TextRows: ...
