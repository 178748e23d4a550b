"""The batch readers: XML records as lists, pyarrow Tables and pandas DataFrames.

The batches come from the native reader (``kestrabel._native``): as Arrow buffers that
pyarrow adopts without a copy, or as lists of str and None. Each batch has its own columns,
so the whole-file readers match columns by name: the result has the union of all batches'
columns in the order in which each name first occurs in the file (or exactly ``columns``),
a record without a field has a null there, and every column holds strings unless
``dtype`` or ``infer_types`` asks for types (``kestrabel.typed``). The options
``record``, ``attributes`` and ``columns`` are checked here once for every reader.
pandas and pyarrow are imported only by the functions that need them.
"""

from __future__ import annotations

import operator
import os
import re
from collections.abc import Iterator, Sequence
from contextlib import ExitStack, contextmanager
from typing import IO, TYPE_CHECKING, Any, NamedTuple, SupportsIndex, Union

from . import _native
from .bad_records import METADATA_KEY, BadRecords, bad_records
from .dtypes import DtypeArg, TypeRequest, pandas_column, type_request
from .hints import note_losses, warn_about_table, warning_of_losses
from .inputs import XmlSource, open_source
from .parts import read_in_parts
from .path_column import check_path_column, path_column_name, with_path

if TYPE_CHECKING:
    import pandas
    import pyarrow

__all__ = [
    "DEFAULT_BATCH_ROWS",
    "XmlBatch",
    "Source",
    "SizedBatch",
    "import_pyarrow",
    "opened",
    "unavailable",
    "reader_options",
    "iter_batches",
    "native_batches",
    "reader_batches",
    "batch_to_arrow",
    "batch_to_pandas",
    "iter_arrow_batches",
    "string_schema",
    "arrow_table",
    "read_arrow",
    "read_pandas",
    "table_to_pandas",
    "count_records",
]

XmlBatch = tuple[list[str], list[list[str | None]]]
"""One batch as the iterator yields it: column names and one list of values per column."""

Source = Union[str, "os.PathLike[str]", "IO[bytes]", XmlSource]
"""What the readers here take: a path (``-`` for standard input, ``~`` expanded), an fsspec
URL (``s3://...``, ``https://...``; with ``storage_options=``), a binary file object (read
from where it stands, in pieces, and left open), or an input opened with
``kestrabel.inputs.open_source``, which stays open."""

DEFAULT_BATCH_ROWS = 10_000


class SizedBatch(NamedTuple):
    """A batch together with its number of rows."""

    names: list[str]
    columns: list[list[str | None]]
    num_rows: int


def unavailable(package: str, install: str, exc: ImportError) -> ImportError:
    """The error for an optional package that cannot be imported, naming what to install
    (``install``: the requirement as ``pip install`` takes it)."""
    why = "is not installed" if isinstance(exc, ModuleNotFoundError) else f"cannot be imported ({exc})"
    return ImportError(f"this needs {package}, which {why}: pip install {install}")


def import_pyarrow() -> Any:
    try:
        import pyarrow
    except ImportError as exc:
        raise unavailable("pyarrow", "pyarrow", exc) from exc
    return pyarrow


def _import_pandas() -> Any:
    try:
        import pandas
    except ImportError as exc:
        raise unavailable("pandas", "pandas", exc) from exc
    return pandas


@contextmanager
def opened(path: Source, storage_options: dict[str, Any] | None = None) -> Iterator[XmlSource]:
    """``path`` as an opened input, closed on the way out if it was opened here."""
    if isinstance(path, XmlSource):
        yield path
        return
    with open_source(path, storage_options=storage_options) as source:
        yield source


# An XML name without ':' (past ASCII any character, as the native reader takes it), and the
# paths of them that record= accepts.
_LOCAL_NAME = "[A-Za-z_\x80-\U0010ffff][-.0-9A-Za-z_\x80-\U0010ffff]*"
_RECORD_PATH = re.compile(f"(?://)?{_LOCAL_NAME}(?:/{_LOCAL_NAME})*")
_MOST_STEPS = 64  # the native reader matches the names before the last as bits of a word
RECORD_ACCEPTED = ("a local name or a path of local names separated by '/' (like 'languages/language', "
                   "optionally after '//')")


def check_record(record: str) -> str:
    """``record`` if it is what ``record=`` accepts, else a ValueError that says what that is."""
    if not _RECORD_PATH.fullmatch(record) or len(record.removeprefix("//").split("/")) > _MOST_STEPS:
        raise ValueError(f"record must be {RECORD_ACCEPTED}, not {record!r}")
    return record


def reader_options(record: str | None, attributes: bool, columns: Sequence[str] | None) -> dict[str, Any]:
    """The reader's options, checked; empty when none is given (the reader's fixed rules)."""
    options: dict[str, Any] = {}
    if record is not None:
        if not isinstance(record, str):
            raise TypeError(f"record must be a str, not {type(record).__name__}")
        options["record"] = check_record(record)
    if attributes:
        options["attributes"] = True
    if columns is not None:
        if isinstance(columns, str):
            raise TypeError("columns must be a sequence of str, not a str")
        names = list(columns)
        for name in names:
            if not isinstance(name, str):
                raise TypeError(f"columns must hold str, not {type(name).__name__}")
        repeated = sorted({name for name in names if names.count(name) > 1})
        if repeated:
            raise ValueError(f"columns lists {', '.join(map(repr, repeated))} more than once")
        options["columns"] = names
    return options


def iter_batches(
    path: Source,
    batch_rows: int | SupportsIndex = DEFAULT_BATCH_ROWS,
    *,
    record: str | None = None,
    attributes: bool = False,
    columns: Sequence[str] | None = None,
    on_bad_records: str = "error",
    storage_options: dict[str, Any] | None = None,
) -> Iterator[SizedBatch]:
    """Streams ``path`` like ``stream_xml_file`` and gives each batch its row count.

    ``record`` makes the records the outermost elements of that local name, wherever they
    stand, or of a path of them (``"languages/language"``: a ``language`` whose parent is a
    ``languages``); ``attributes`` makes attributes fields; ``columns`` gives every batch exactly
    these columns in this order (a field not listed is dropped, a listed one that is
    absent is null).

    A batch whose records have no fields at all comes out of ``stream_xml_file`` as
    ``([], [])``, which does not tell how many records it holds; the native reader's batches
    carry their row count, so such records are kept as rows instead of disappearing.

    ``path`` may be standard input (``-``), a pipe or FIFO (read once), a compressed file,
    a binary file object or an fsspec URL (see ``Source``; ``storage_options`` go to its file
    system, as in pandas). A file that cannot be opened raises ``FileNotFoundError``,
    ``IsADirectoryError`` or ``PermissionError`` at the first ``next``; XML faults raise
    ``ValueError``, and the iterator goes on after one as ``stream_xml_file``'s does: the
    next call reads on. ``on_bad_records`` (``kestrabel.bad_records``) leaves out a record
    with an error instead.
    """
    options = reader_options(record, attributes, columns)
    return BatchIterator(path, batch_rows, options, _sized, bad_records(on_bad_records), storage_options)


def _sized(batch: Any, left_out: int) -> SizedBatch:
    names, values = batch.to_lists()
    return SizedBatch(names, values, batch.num_rows)


class BatchIterator:
    """The batches of one input, each made by ``convert(native batch, records left out in it)``.
    Like the native iterator it stays usable after an XML error: the next call goes on with
    the rest of the file. The input is closed at the end, or by ``close()``."""

    def __init__(self, path: Source, batch_rows: int | SupportsIndex, options: dict[str, Any],
                 convert: Any, bad: BadRecords | None, storage_options: dict[str, Any] | None = None) -> None:
        self._stack = ExitStack()
        self._convert = convert
        self._bad = bad
        self.source = self._stack.enter_context(opened(path, storage_options))
        reading = {**options, **(bad.native_options if bad else {})}
        with self.source.reading(done=False):
            self._batches: Any = _native.read_batches(self.source.path, operator.index(batch_rows),
                                                      name=self.source.name, **reading)

    def __iter__(self) -> BatchIterator:
        return self

    def __next__(self) -> Any:
        if self._batches is None:
            raise StopIteration
        try:
            batch = next(self._batches)
        except StopIteration:
            self.source.input_end = self._batches.input_end
            note_losses(self._batches.losses)  # once, at the iteration's end
            try:
                with self.source.reading():  # what went wrong feeding the reader comes out now
                    pass
            finally:
                self.close()
            raise
        except (ValueError, OSError) as exc:
            translated = self.source.translate(exc)
            if translated is exc:
                raise
            raise translated from None
        except BaseException:  # Ctrl-C: the iterator ends, as a generator would
            self.close()
            raise
        return self._convert(batch, self._bad.take(self._batches) if self._bad else 0)

    def close(self) -> None:
        if self._batches is not None and self._bad is not None:
            self._bad.finish()
        self._batches = None  # closes the reader's file before the source is closed
        self._stack.close()


def _native_reader(path: Source, batch_rows: int | SupportsIndex, options: dict[str, Any],
                   bad: BadRecords | None = None) -> Iterator[_native.ArrowBatch]:
    """The native reader's batches of ``path``, its errors as ``XmlSource.reading`` gives them."""
    reading = {**options, **(bad.native_options if bad else {})}
    with opened(path) as source, source.reading():
        batches: Any = _native.read_batches(source.path, operator.index(batch_rows), name=source.name, **reading)
        try:
            for batch in batches:
                if bad is not None:
                    bad.take(batches)
                yield batch
            if bad is not None:  # records left out after the last batch's
                bad.take(batches)
            note_losses(batches.losses)
            source.input_end = batches.input_end
        finally:
            batches = None  # closes the reader's file before the source is closed


def _batch_size(batch: XmlBatch, num_rows: int | None) -> int:
    names, columns = batch
    if len(names) != len(columns):
        raise ValueError(f"batch has {len(names)} names but {len(columns)} columns")
    if columns:
        return len(columns[0])
    return num_rows or 0


def _zero_column_table(pa: Any, num_rows: int) -> Any:
    # pyarrow has no constructor for a table with rows but no columns; drop a placeholder.
    return pa.table({"_": pa.nulls(num_rows, pa.string())}).select([])


def batch_to_arrow(batch: XmlBatch, num_rows: int | None = None) -> pyarrow.Table:
    """One batch as a pyarrow Table of string columns (absent values are null).

    ``num_rows`` matters only for a batch without columns, whose size the batch itself
    does not carry (see ``iter_batches``).
    """
    pa = import_pyarrow()
    names, columns = batch
    n = _batch_size(batch, num_rows)
    if not names:
        return _zero_column_table(pa, n)
    return pa.table([pa.array(c, type=pa.string()) for c in columns], names=names)


def batch_to_pandas(batch: XmlBatch, num_rows: int | None = None) -> pandas.DataFrame:
    """One batch as a pandas DataFrame with ``string`` columns (absent values are ``pd.NA``)."""
    pd = _import_pandas()
    names, columns = batch
    n = _batch_size(batch, num_rows)
    data = {name: pd.array(column, dtype="string") for name, column in zip(names, columns)}
    frame: pandas.DataFrame = pd.DataFrame(data, index=pd.RangeIndex(n), columns=pd.Index(names, dtype=object))
    return frame


def native_batches(path: Source, batch_rows: int | SupportsIndex, options: dict[str, Any],
                   bad: BadRecords | None = None) -> Iterator[pyarrow.RecordBatch]:
    """The batches of ``path`` from the native reader as pyarrow RecordBatches (their
    buffers adopted, not copied); a batch without columns keeps its number of rows."""
    pa = import_pyarrow()
    for batch in _native_reader(path, batch_rows, options, bad):
        yield pa.record_batch(batch)


def reader_batches(path: Source, batch_rows: int | SupportsIndex, options: dict[str, Any],
                   bad: BadRecords | None = None) -> Iterator[_native.ArrowBatch]:
    """The batches of ``path`` as the native reader gives them: Arrow C data (through
    ``__arrow_c_array__``), which needs no pyarrow."""
    return _native_reader(path, batch_rows, options, bad)


def iter_arrow_batches(
    path: Source,
    batch_rows: int | SupportsIndex = DEFAULT_BATCH_ROWS,
    *,
    record: str | None = None,
    attributes: bool = False,
    columns: Sequence[str] | None = None,
    dtype: DtypeArg | None = None,
    infer_types: bool = False,
    on_bad_records: str = "error",
    storage_options: dict[str, Any] | None = None,
    include_path_column: bool | str = False,
) -> Iterator[pyarrow.Table]:
    """Yields each batch of ``path`` as a pyarrow Table with that batch's own columns
    (the options as for ``iter_batches``; ``dtype`` as for ``read_arrow``). With
    ``on_bad_records`` other than ``"error"`` each table's schema metadata tells how many
    records were left out of it (``kestrabel.bad_records.METADATA_KEY``).

    With ``infer_types`` each batch is decided alone, from its own values: a column may
    be int64 in one batch and a string in the next. Read the whole file with
    ``read_arrow`` for one decision over all of it. ``include_path_column`` as for
    ``read_arrow``."""
    pa = import_pyarrow()
    options = reader_options(record, attributes, columns)
    types = type_request(dtype, infer_types)
    path_name = path_column_name(include_path_column)
    check_path_column(path_name, options, types)
    bad = bad_records(on_bad_records)
    def table(batch: Any, left_out: int) -> Any:
        made = pa.Table.from_batches([pa.record_batch(batch)])
        if types is not None:
            made = _typed(pa, made, types, batches.source.name, False)
        if path_name is not None:
            made = with_path(pa, made, path_name, batches.source.name)
        if bad is not None:
            made = made.replace_schema_metadata({**(made.schema.metadata or {}), METADATA_KEY: str(left_out).encode()})
        return made

    batches = BatchIterator(path, batch_rows, options, table, bad, storage_options)
    return batches


def string_schema(pa: Any, names: Sequence[str]) -> Any:
    return pa.schema([pa.field(name, pa.string()) for name in names])


def arrow_table(pa: Any, parts: list[Any], options: dict[str, Any]) -> Any:
    """The parts (one Table per batch) as one Table with their columns unified."""
    if options.get("columns"):
        if not parts:
            return string_schema(pa, options["columns"]).empty_table()
        # Every batch has these columns; a batch past 2 GiB of values has large_string ones.
        return pa.concat_tables(parts, promote_options="permissive") if len(parts) > 1 else parts[0]
    if all(part.num_columns == 0 for part in parts):  # concat_tables would drop their rows
        return _zero_column_table(pa, sum(part.num_rows for part in parts))
    if len(parts) == 1:
        return parts[0]
    # Columns a batch lacks become nulls; the unified schema lists names by first occurrence.
    return pa.concat_tables(parts, promote_options="permissive" if options else "default")


@warning_of_losses
def read_arrow(
    path: Source,
    batch_rows: int | SupportsIndex = DEFAULT_BATCH_ROWS,
    *,
    record: str | None = None,
    attributes: bool = False,
    columns: Sequence[str] | None = None,
    use_threads: bool = True,
    dtype: DtypeArg | None = None,
    infer_types: bool = False,
    on_bad_records: str = "error",
    storage_options: dict[str, Any] | None = None,
    include_path_column: bool | str = False,
) -> pyarrow.Table:
    """The whole file as one pyarrow Table: the union of the batches' columns, in
    first-occurrence order, each a chunked string column with null where a record
    has no value; one chunk per batch. With ``columns`` the table has exactly those
    columns, also when the file has no record (the options as for ``iter_batches``).

    ``dtype`` converts columns: one type for all, or a mapping of column names to types
    (names the file lacks are ignored, as pandas does), each a pandas dtype name or a
    pyarrow DataType (``kestrabel.dtypes`` says what each means). ``infer_types`` gives
    every other column the narrowest of int64, float64, bool, date32 and timestamp that
    holds all its present values in the whole file, else leaves it a string
    (``kestrabel.inference``). A value that does not fit its asked-for type raises
    ``ValueError`` naming the file, the column and the value.

    ``use_threads`` (as in pyarrow's readers): a regular file of some megabytes is cut
    into parts read on up to ``pyarrow.cpu_count()`` threads, each part with its own
    batches, so the chunks differ from those of one read but the rows and columns do
    not. ``path`` and ``storage_options`` as for ``iter_batches``.

    ``on_bad_records`` (``kestrabel.bad_records``): with ``"warn"`` or ``"skip"`` a record
    with an error in it is left out, and only it; the table's schema metadata then tells
    how many were (``kestrabel.bad_records.METADATA_KEY``, the count as decimal text).

    A ``UserWarning`` says where the table is probably not what was meant: records without
    fields (that carry attributes: ``attributes=True`` gives them), and ``columns`` names
    that no record has.

    ``include_path_column`` (as in ``dask.dataframe.read_csv``): ``True`` adds a column
    ``path``, a str a column of that name, last, holding the input's name on every row: the
    path as given (``~`` expanded), the URL, or a file object's ``name`` (else
    ``kestrabel.inputs.file_object_name``'s). It is a ``dictionary(int32, string)`` column
    (pandas ``category``), which ``dtype`` and ``infer_types`` leave as it is; a ``dtype``
    mapping or ``columns`` naming it, or a record field of its name, raise ``ValueError``."""
    pa = import_pyarrow()
    options = reader_options(record, attributes, columns)
    bad = bad_records(on_bad_records)
    types = type_request(dtype, infer_types)
    path_name = path_column_name(include_path_column)
    check_path_column(path_name, options, types)
    table = _read_table(pa, path, batch_rows, options, use_threads, types=types, bad=bad,
                        storage_options=storage_options, path_column=path_name)
    warn_about_table(table if path_name is None else table.drop_columns([path_name]), options, path, storage_options)
    if bad is None:
        return table
    return table.replace_schema_metadata({**(table.schema.metadata or {}), **bad.metadata()})


def _read_table(
    pa: Any, path: Source, batch_rows: int | SupportsIndex, options: dict[str, Any], use_threads: bool = True,
    large_offsets: bool = False, types: TypeRequest | None = None, bad: BadRecords | None = None,
    storage_options: dict[str, Any] | None = None, path_column: str | None = None,
) -> pyarrow.Table:
    """read_arrow; with ``large_offsets`` its string columns are ``large_string``; with
    ``path_column`` the input's name is that column."""
    rows = operator.index(batch_rows)
    reading = {**options, "large_offsets": True} if large_offsets else options
    with opened(path, storage_options) as source:
        parts = read_in_parts(pa, source, rows, reading, bad) if use_threads else None
        if parts is None:
            parts = [pa.Table.from_batches([batch]) for batch in native_batches(source, rows, reading, bad)]
        if bad is not None:
            bad.finish()
        table = arrow_table(pa, parts, options)
        if types is not None:
            table = _typed(pa, table, types, source.name, use_threads)
        return table if path_column is None else with_path(pa, table, path_column, source.name)


def _typed(pa: Any, table: Any, types: TypeRequest, name: str, threads: bool) -> Any:
    from .typed import type_table  # imported when types are asked for

    return type_table(pa, table, types, name, threads=threads)


_DTYPE_BACKENDS = ("numpy_nullable", "pyarrow")


@warning_of_losses
def read_pandas(
    path: Source,
    batch_rows: int | SupportsIndex = DEFAULT_BATCH_ROWS,
    *,
    dtype_backend: str = "numpy_nullable",
    record: str | None = None,
    attributes: bool = False,
    columns: Sequence[str] | None = None,
    dtype: DtypeArg | None = None,
    infer_types: bool = False,
    on_bad_records: str = "error",
    storage_options: dict[str, Any] | None = None,
    include_path_column: bool | str = False,
) -> pandas.DataFrame:
    """The whole file as one pandas DataFrame: the union of the batches' columns, in
    first-occurrence order, ``pd.NA`` where a record has no value, and a RangeIndex over
    the records in file order.

    ``dtype_backend`` as in pandas' own readers: ``"numpy_nullable"`` gives columns of
    dtype ``string`` (and needs no pyarrow), ``"pyarrow"`` gives ``string[pyarrow]``
    columns (``pd.ArrowDtype``) that share the reader's Arrow buffers without a copy.
    The options ``record``, ``attributes`` and ``columns``, and ``path`` and
    ``storage_options``, as for ``iter_batches``.

    ``dtype`` and ``infer_types`` as for ``read_arrow`` (they need pyarrow): a pandas
    dtype name gives that very dtype (``"int64"`` raises for a missing value, as pandas
    does; ``"Int64"`` holds it), an inferred or pyarrow type the backend's form of it
    (``Int64``, ``Float64``, ``boolean``, ``datetime64``, or ``pd.ArrowDtype``). The
    warnings as for ``read_arrow``.

    ``on_bad_records`` as for ``read_arrow``; the frame's ``attrs`` then tell how many
    records were left out (key ``"kestrabel.bad_records"``). ``include_path_column`` as for
    ``read_arrow`` (it needs pyarrow): the column is a ``category`` on either backend."""
    pd = _import_pandas()
    if dtype_backend not in _DTYPE_BACKENDS:
        raise ValueError(f"dtype_backend must be one of {', '.join(map(repr, _DTYPE_BACKENDS))}, not {dtype_backend!r}")
    options = reader_options(record, attributes, columns)
    types = type_request(dtype, infer_types)
    path_name = path_column_name(include_path_column)
    check_path_column(path_name, options, types)
    bad = bad_records(on_bad_records)
    try:
        pa = import_pyarrow()
    except ImportError:
        if dtype_backend == "pyarrow" or path_name is not None:
            raise
        frame = _read_pandas_from_lists(pd, path, batch_rows, options, bad, storage_options)
    else:
        # pandas' "string" dtype on pyarrow holds large_string arrays: read them so, rather than
        # have pandas cast (copy) every column.
        large = dtype_backend == "numpy_nullable" and pd.StringDtype().storage == "pyarrow"
        table = _read_table(pa, path, batch_rows, options, large_offsets=large, types=types, bad=bad,
                            storage_options=storage_options, path_column=path_name)
        warn_about_table(table if path_name is None else table.drop_columns([path_name]), options, path,
                         storage_options)
        frame = table_to_pandas(pd, pa, table, dtype_backend, types, path_name)
    if bad is not None:
        frame.attrs[METADATA_KEY.decode()] = bad.count
    return frame


def table_to_pandas(
    pd: Any, pa: Any, table: Any, dtype_backend: str = "numpy_nullable", types: TypeRequest | None = None,
    path_column: str | None = None,
) -> pandas.DataFrame:
    """A table of the reader as a DataFrame; ``types`` names the pandas dtypes asked for;
    the column ``path_column`` becomes a ``category`` on either backend."""
    if table.num_columns == 0:  # to_pandas would drop the rows
        empty: pandas.DataFrame = pd.DataFrame(index=pd.RangeIndex(table.num_rows), columns=pd.Index([], dtype=object))
        return empty
    # Each column becomes its extension array straight from the chunked array, as to_pandas with
    # these dtypes would make it, without to_pandas's pandas-metadata handling, whose first use in
    # a process costs more than converting a file of some megabytes.
    arrays = {
        i: column.to_pandas() if name == path_column else
        pandas_column(pd, pa, column, None if types is None else types.explicit(name), dtype_backend)
        for i, (name, column) in enumerate(zip(table.column_names, table.columns))
    }
    frame: pandas.DataFrame = pd.DataFrame(arrays, index=pd.RangeIndex(table.num_rows), copy=False)
    frame.columns = pd.Index(table.column_names, dtype=object)
    return frame


def _read_pandas_from_lists(
    pd: Any, path: Source, batch_rows: int | SupportsIndex, options: dict[str, Any], bad: BadRecords | None,
    storage_options: dict[str, Any] | None,
) -> pandas.DataFrame:
    """read_pandas without pyarrow: the batches' lists of str and None into ``string`` columns."""
    values: dict[str, list[str | None]] = {name: [] for name in options.get("columns", ())}
    total = 0
    for names, columns, n in BatchIterator(path, batch_rows, options, _sized, bad, storage_options):
        for name, column in zip(names, columns):
            if name not in values:
                values[name] = [None] * total
            values[name].extend(column)
        present = set(names)
        for name, column in values.items():
            if name not in present:
                column.extend([None] * n)
        total += n
    data = {name: pd.array(column, dtype="string") for name, column in values.items()}
    frame: pandas.DataFrame = pd.DataFrame(
        data, index=pd.RangeIndex(total), columns=pd.Index(list(values), dtype=object)
    )
    return frame


def count_records(path: Source, *, record: str | None = None, storage_options: dict[str, Any] | None = None) -> int:
    """The number of records of ``path``: ``count_xml_records`` without ``record``, and with
    it the outermost elements it chooses, the records the readers give (``path``
    and ``storage_options`` as for ``iter_batches``)."""
    options = reader_options(record, False, None)
    with opened(path, storage_options) as source:
        if not options:
            return source.count_records()
        with source.reading():
            count, source.input_end = _native.count_records(source.path, options["record"], name=source.name)
        return count
