"""Native helpers of the kestrabel package (private: use the kestrabel package's functions)."""

from collections.abc import Iterator, Sequence
from typing import SupportsIndex, final

@final
class ArrowBatch:
    """One batch of records in Arrow buffers (string columns, null where absent)."""

    @property
    def num_rows(self) -> int: ...
    @property
    def column_names(self) -> list[str]: ...
    def __arrow_c_schema__(self) -> object: ...
    def __arrow_c_array__(self, requested_schema: object | None = None) -> tuple[object, object]: ...
    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object: ...
    def to_lists(self) -> tuple[list[str], list[list[str | None]]]: ...

@final
class ArrowBatchIter(Iterator[ArrowBatch]):
    """The batches of one XML file as ArrowBatch objects."""

    def __iter__(self) -> ArrowBatchIter: ...
    def __next__(self) -> ArrowBatch: ...

def read_batches(
    path: str,
    batch_rows: SupportsIndex,
    *,
    record: str | None = None,
    attributes: object = False,
    columns: Sequence[str] | None = None,
) -> ArrowBatchIter: ...
def count_records(path: str, record: str) -> int: ...
