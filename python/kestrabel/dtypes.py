"""The types a reader's columns are asked to have (``dtype=``), in Arrow and in pandas.

A type is given as a pandas dtype name (or object), or as a pyarrow ``DataType``.
A pandas name means what pandas means by it, in Arrow as in pandas:

- NumPy's integer and ``bool`` dtypes hold no missing value: a record without the field
  raises ``ValueError``, as pandas' ``astype("int64")`` raises for NA; ``"Int64"``,
  ``"UInt8"``, ``"boolean"`` and the like are their nullable forms. In Arrow both are the
  same type (``int64``, ``bool``), with nulls only for the nullable names.
- ``"float64"``/``"float32"`` are Arrow floats whose absent values are null; pandas holds
  them as NaN in a NumPy column, ``"Float64"`` as NA in a nullable one.
- ``"string"`` (and ``str``) is Arrow's ``string``; ``"category"`` is
  ``dictionary(int32, string)``, a pandas ``category`` with its categories sorted, as
  pandas' ``astype("category")`` sorts them.
- ``"datetime64[ns]"`` and ``"datetime64[ns, UTC]"`` (any unit and zone) are
  ``timestamp("ns")`` and ``timestamp("ns", "UTC")``; absent values are null (NaT).

A pyarrow ``DataType`` (also ``pd.ArrowDtype``) is nullable, and a string that is no
pandas name may name one as pyarrow writes it: ``"date32"``, ``"decimal128(12, 2)"``,
``"timestamp[ms, tz=UTC]"``, ``"large_string"``. In pandas, a column of a pyarrow type,
or of an inferred one, becomes the ``dtype_backend``'s form of it: for
``"numpy_nullable"`` the nullable pandas dtypes (``Int64``, ``Float64``, ``boolean``,
``string``), ``datetime64`` for dates and timestamps, ``category`` for dictionaries and
objects for decimals; for ``"pyarrow"`` ``pd.ArrowDtype`` of the type itself.
"""

from __future__ import annotations

import re
from collections.abc import Mapping
from dataclasses import dataclass, field, replace
from typing import Any, Union

__all__ = ["DtypeArg", "ColumnType", "TypeRequest", "type_request", "column_type", "pandas_column"]

DtypeArg = Union[Any, Mapping[str, Any]]
"""What ``dtype=`` takes: one type for every column, or a mapping of column names to types."""


@dataclass(frozen=True)
class ColumnType:
    """The type one column is converted into.

    ``arrow``: the Arrow type; ``label``: the type as it was asked for (for messages);
    ``nullable``: whether an absent value is allowed; ``pandas``: the pandas dtype that a
    pandas name asks for (None: the dtype backend's form of ``arrow``); ``checked``: the
    values are known to have their forms (inferred), so only the cast is left."""

    arrow: Any
    label: str
    nullable: bool = True
    pandas: str | None = None
    checked: bool = False

    @property
    def nullable_name(self) -> str:
        """The nullable pandas name of a NumPy dtype that holds no missing value."""
        name = self.pandas or self.label
        if name == "bool":
            return "boolean"
        return "U" + name[1:].capitalize() if name.startswith("u") else name.capitalize()


@dataclass(frozen=True)
class TypeRequest:
    """What a reader was asked for: a type for every column (``every``), types by column
    name (``columns``, which win), and whether the other columns are inferred."""

    every: ColumnType | None = None
    columns: dict[str, ColumnType] = field(default_factory=dict)
    infer: bool = False

    def explicit(self, name: str) -> ColumnType | None:
        return self.columns.get(name, self.every)

    def inferred(self, name: str) -> bool:
        return self.infer and self.explicit(name) is None


def type_request(dtype: DtypeArg | None, infer_types: bool) -> TypeRequest | None:
    """The checked ``dtype=`` and ``infer_types=`` of a reader; None when neither is given.
    Unknown types raise ``TypeError`` here, before anything is read."""
    if dtype is None and not infer_types:
        return None
    from .reading import import_pyarrow

    pa = import_pyarrow()
    if dtype is None:
        return TypeRequest(infer=True)
    if isinstance(dtype, Mapping):
        columns = {}
        for name, spec in dtype.items():
            if not isinstance(name, str):
                raise TypeError(f"dtype names columns by str, not {type(name).__name__}")
            columns[name] = column_type(pa, spec)
        return TypeRequest(columns=columns, infer=bool(infer_types))
    return TypeRequest(every=column_type(pa, dtype), infer=bool(infer_types))


_EXTENSION_NAMES = {
    **{f"Int{bits}": f"int{bits}" for bits in (8, 16, 32, 64)},
    **{f"UInt{bits}": f"uint{bits}" for bits in (8, 16, 32, 64)},
    "Float32": "float32",
    "Float64": "float64",
    "boolean": "bool",
    "string": "string",
}
_DATETIME = re.compile(r"datetime64\[(s|ms|us|ns)(?:,\s*([^\]]+))?\]")
_DECIMAL = re.compile(r"decimal(128|256)?\(\s*(\d+)\s*,\s*(-?\d+)\s*\)")
_TIMESTAMP = re.compile(r"timestamp\[(s|ms|us|ns)(?:,\s*tz=([^\]]+))?\]|timestamp\((s|ms|us|ns)(?:,\s*([^)]+))?\)")


def column_type(pa: Any, spec: Any) -> ColumnType:
    """One type as ``dtype=`` gives it (see the module's docstring)."""
    if isinstance(spec, pa.DataType):
        return _arrow_type(pa, spec, str(spec))
    arrow = getattr(spec, "pyarrow_dtype", None)  # pd.ArrowDtype
    if isinstance(arrow, pa.DataType):
        return replace(_arrow_type(pa, arrow, str(spec)), pandas=str(spec))
    if getattr(spec, "categories", None) is not None:
        raise TypeError("a CategoricalDtype with categories of its own is not supported: give 'category'")
    name = spec if isinstance(spec, str) else _dtype_name(spec)
    found = _pandas_name(pa, name.strip())
    if found is None:
        found = _arrow_name(pa, name.strip())
    if found is None:
        raise TypeError(f"unknown dtype {spec!r}: give a pandas dtype name such as 'Int64', 'float64', "
                        "'boolean', 'category' or 'datetime64[ns, UTC]', or a pyarrow DataType")
    return found


def _dtype_name(spec: Any) -> str:
    if spec is str:
        return "str"
    if hasattr(spec, "na_value") and hasattr(spec, "construct_array_type"):  # a pandas ExtensionDtype
        return str(spec)
    import numpy as np

    try:
        name: str = np.dtype(spec).name
    except (TypeError, ValueError):
        raise TypeError(f"unknown dtype {spec!r}") from None
    return name


def _pandas_name(pa: Any, name: str) -> ColumnType | None:
    if name == "str":
        return ColumnType(pa.string(), name)
    if name == "category":
        return ColumnType(pa.dictionary(pa.int32(), pa.string()), name, pandas=name)
    if name in _EXTENSION_NAMES:
        return ColumnType(pa.type_for_alias(_EXTENSION_NAMES[name]), name, pandas=name)
    stamp = _DATETIME.fullmatch(name)
    if stamp:
        unit, zone = stamp.groups()
        pandas = f"datetime64[{unit}, {zone}]" if zone else f"datetime64[{unit}]"
        return ColumnType(pa.timestamp(unit, zone), name, pandas=pandas)
    import numpy as np

    try:
        numpy = np.dtype(name)
    except (TypeError, ValueError):
        return None
    if numpy.kind in "iu":
        return ColumnType(pa.from_numpy_dtype(numpy), name, nullable=False, pandas=numpy.name)
    if numpy.kind == "b":
        return ColumnType(pa.bool_(), name, nullable=False, pandas="bool")
    if numpy.kind == "f" and numpy.itemsize in (4, 8):
        return ColumnType(pa.from_numpy_dtype(numpy), name, pandas=numpy.name)
    if numpy.kind == "M" and np.datetime_data(numpy)[0] in ("s", "ms", "us", "ns"):
        return ColumnType(pa.from_numpy_dtype(numpy), name, pandas=numpy.name)
    raise TypeError(f"unsupported dtype {name!r}: the columns can be integers, floats, booleans, strings, "
                    "categories, dates, timestamps or decimals")


def _arrow_name(pa: Any, name: str) -> ColumnType | None:
    decimal = _DECIMAL.fullmatch(name)
    if decimal:
        width, precision, scale = decimal.groups()
        make = pa.decimal256 if width == "256" else pa.decimal128
        try:
            return _arrow_type(pa, make(int(precision), int(scale)), name)
        except ValueError as exc:
            raise TypeError(f"invalid dtype {name!r}: {exc}") from None
    stamp = _TIMESTAMP.fullmatch(name)
    if stamp:
        unit, zone = stamp.group(1) or stamp.group(3), stamp.group(2) or stamp.group(4)
        return _arrow_type(pa, pa.timestamp(unit, zone.strip("'\" ") if zone else None), name)
    try:
        return _arrow_type(pa, pa.type_for_alias(name), name)
    except ValueError:
        return None


def _arrow_type(pa: Any, arrow: Any, label: str) -> ColumnType:
    types = pa.types
    if types.is_dictionary(arrow):
        if not types.is_integer(arrow.index_type) or types.is_dictionary(arrow.value_type):
            raise TypeError(f"unsupported dtype {label}: a dictionary needs integer indices and plain values")
        _arrow_type(pa, arrow.value_type, label)
    elif not (types.is_integer(arrow) or types.is_boolean(arrow) or types.is_string(arrow)
              or types.is_large_string(arrow) or types.is_date(arrow) or types.is_timestamp(arrow)
              or types.is_decimal(arrow) or arrow in (pa.float32(), pa.float64())):
        raise TypeError(f"unsupported dtype {label}: the columns can be integers, floats, booleans, strings, "
                        "dictionaries, dates, timestamps or decimals")
    return ColumnType(arrow, label)


def pandas_column(pd: Any, pa: Any, values: Any, ctype: ColumnType | None, backend: str) -> Any:
    """One column of a table (a ChunkedArray) as a pandas array or Series: the pandas dtype
    that ``ctype`` names, else the ``backend``'s form of the column's Arrow type."""
    if ctype is not None and ctype.pandas is not None:
        column = pd.Series(_backend_column(pd, pa, values, "numpy_nullable"), copy=False)
        if ctype.pandas == "category":
            return column.cat.reorder_categories(column.cat.categories.sort_values())
        return column if str(column.dtype) == ctype.pandas else column.astype(ctype.pandas)
    return _backend_column(pd, pa, values, backend)


def _backend_column(pd: Any, pa: Any, values: Any, backend: str) -> Any:
    types = pa.types
    kind = values.type
    if backend == "pyarrow":
        return pd.arrays.ArrowExtensionArray(values)
    if types.is_string(kind) or types.is_large_string(kind):
        return pd.StringDtype().__from_arrow__(values)
    if types.is_integer(kind):
        return _integer_array(pd, values, types.is_unsigned_integer(kind), kind.bit_width)
    if types.is_floating(kind):
        return pd.api.types.pandas_dtype(f"Float{kind.bit_width}").__from_arrow__(values)
    if types.is_boolean(kind):
        return pd.BooleanDtype().__from_arrow__(values)
    return values.to_pandas(date_as_object=False)


def _integer_array(pd: Any, values: Any, unsigned: bool, bits: int) -> Any:
    """A chunked array of integers as pandas' nullable array of their width, as its own
    ``__from_arrow__`` makes it, but with the values copied once, chunk by chunk, and the mask
    taken from the validity bitmaps by NumPy (pandas joins the chunks, copies them again, and
    has Arrow convert each bitmap)."""
    import numpy as np

    dtype = np.dtype(f"{'u' if unsigned else 'i'}{bits // 8}")
    data = np.empty(len(values), dtype)
    missing = np.zeros(len(values), bool)
    at = 0
    for chunk in values.chunks:
        size, first = len(chunk), chunk.offset
        validity, buffer = chunk.buffers()
        data[at:at + size] = np.frombuffer(buffer, dtype, count=size, offset=first * dtype.itemsize)
        if validity is not None and chunk.null_count:
            bitmap = np.frombuffer(validity, np.uint8, count=(first + size + 7) // 8)
            missing[at:at + size] = np.unpackbits(bitmap, bitorder="little")[first:first + size] == 0
        at += size
    return pd.arrays.IntegerArray(data, missing, copy=False)
