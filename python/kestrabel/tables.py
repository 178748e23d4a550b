"""XML records as pyarrow Tables, pandas DataFrames, CSV, JSON Lines and Parquet.

The public face of the readers and converters; each stage lives in a module of its own:

- ``kestrabel.reading``: the batch readers (``iter_batches``, ``iter_arrow_batches``,
  ``read_arrow``, ``read_pandas``, ``count_records``) and the batch converters;
- ``kestrabel.parts``: one read of a regular file cut into parts read on threads;
- ``kestrabel.ranges``: files cut into byte ranges read apart (``byte_ranges``);
- ``kestrabel.spool``: the spool file that keeps the batches between a conversion's passes;
- ``kestrabel.writers``: the CSV, JSON Lines and Parquet writers (``infer_format``);
- ``kestrabel.element_tree``: ``inspect``, the elements of a file as a tree of local names;
- ``kestrabel.convert``: ``convert_file``, ``convert_files`` and ``convert_to_dataset``,
  also on a pool of local processes.

The whole-file readers and the converters match the batches' columns by name: the result
has the union of all batches' columns in the order in which each name first occurs (or
exactly ``columns``), a record without a field has a null there, and every column holds
strings. Paths, ``pathlib`` paths, binary file objects, fsspec URLs (with
``storage_options=``) and inputs opened with ``kestrabel.inputs.open_source`` are read, so
standard input, pipes and compressed files too; a file cut into byte ranges
(``byte_ranges``) must be a path or URL of an uncompressed file, and ``jobs`` needs regular
files. pandas, pyarrow and fsspec are imported only by the functions that need them.
"""

from __future__ import annotations

from .convert import Progress, convert_file, convert_files, convert_to_dataset
from .element_tree import inspect
from .ranges import byte_ranges
from .reading import (
    DEFAULT_BATCH_ROWS,
    SizedBatch,
    Source,
    XmlBatch,
    batch_to_arrow,
    batch_to_pandas,
    count_records,
    iter_arrow_batches,
    iter_batches,
    read_arrow,
    read_pandas,
)
from .writers import FORMATS, infer_format

__all__ = [
    "DEFAULT_BATCH_ROWS",
    "FORMATS",
    "XmlBatch",
    "SizedBatch",
    "batch_to_arrow",
    "batch_to_pandas",
    "iter_batches",
    "iter_arrow_batches",
    "read_arrow",
    "read_pandas",
    "count_records",
    "byte_ranges",
    "inspect",
    "infer_format",
    "convert_file",
    "convert_files",
    "convert_to_dataset",
]
