"""Conversion of the reader's string columns into the types asked for, in Arrow's kernels.

Each value is first checked against its type's lexical form (``kestrabel.lexical``) over
the whole array, and only then cast: pyarrow's own casts take more than XML Schema allows
(``"0x1F"`` as an integer, ``"inf"`` as a double, ``"True"`` as a boolean). A value that
does not fit raises ``BadValue`` with its row; ``bad_value_error`` makes the message.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

from . import lexical
from .dtypes import ColumnType

__all__ = ["BadValue", "bad_value_error", "convert_array"]

_SHOWN_CHARACTERS = 60


class BadValue(Exception):
    """A value of an array that does not convert: its row, the value (None: absent), and
    a reason where the fault is not the value's form."""

    def __init__(self, row: int, value: str | None, reason: str | None = None) -> None:
        super().__init__(row, value, reason)
        self.row = row
        self.value = value
        self.reason = reason


def bad_value_error(source: str, column: str, fault: BadValue, ctype: ColumnType) -> ValueError:
    """The ValueError for a value of ``column`` in the file ``source`` that ``ctype`` cannot hold."""
    where = f"failed to convert XML file '{source}': column '{column}'"
    if fault.reason is not None:
        return ValueError(f"{where}: {fault.reason}")
    if fault.value is None:
        return ValueError(f"{where}: a record has no value, and {ctype.label} cannot be missing "
                          f"(use '{ctype.nullable_name}')")
    value = fault.value
    shown = repr(value if len(value) <= _SHOWN_CHARACTERS else value[:_SHOWN_CHARACTERS] + "...")
    article = "an" if ctype.label[:1].lower() in ("a", "e", "i", "o") else "a"
    return ValueError(f"{where}: {shown} is not {article} {ctype.label}")


def convert_array(pa: Any, values: Any, ctype: ColumnType) -> Any:
    """``values`` (an Array of strings) as ``ctype``; raises BadValue for the first value
    that does not fit."""
    try:
        result = values if values.type == ctype.arrow else _convert(pa, values, ctype.arrow, ctype.checked)
    except pa.ArrowInvalid:
        # A cast failed after every form was right (a number out of range, a day that does
        # not exist): halve the array until the value is found.
        row = _first_failure(pa, values, lambda part: _convert(pa, part, ctype.arrow, ctype.checked))
        raise BadValue(row, values[row].as_py()) from None
    if not ctype.nullable and result.null_count:
        raise BadValue(_first_index(pa, result.is_null(), True), None)
    return result


def _first_failure(pa: Any, values: Any, convert: Callable[[Any], Any]) -> int:
    low, high = 0, len(values)  # the first failure lies in [low, high)
    while high - low > 1:
        middle = (low + high) // 2
        try:
            convert(values.slice(low, middle - low))
        except (pa.ArrowInvalid, BadValue):
            high = middle
        else:
            low = middle
    return low


def _first_index(pa: Any, mask: Any, value: bool) -> int:
    import pyarrow.compute as pc

    index: int = pc.index(mask, value).as_py()
    return index


def _check_form(pa: Any, values: Any, pattern: str) -> None:
    import pyarrow.compute as pc

    fits = pc.match_substring_regex(values, pattern)
    if not pc.all(fits, min_count=0).as_py():
        row = _first_index(pa, fits, False)
        raise BadValue(row, values[row].as_py())


def _without_plus(pa: Any, values: Any) -> Any:
    # Arrow's integer parser refuses a leading '+', which XML Schema allows.
    import pyarrow.compute as pc
    return pc.utf8_ltrim(values, "+") if pc.any(pc.starts_with(values, "+"), min_count=0).as_py() else values


def _convert(pa: Any, values: Any, target: Any, checked: bool) -> Any:
    import pyarrow.compute as pc

    types = pa.types
    if types.is_dictionary(target):
        inner = _convert(pa, values, target.value_type, checked)
        encoded = pc.dictionary_encode(inner)
        limit = (1 << (target.index_type.bit_width - (0 if types.is_unsigned_integer(target.index_type) else 1))) - 1
        if len(encoded.dictionary) > limit:
            raise BadValue(0, None, f"{len(encoded.dictionary)} distinct values do not fit the indices of {target}")
        return pc.cast(encoded, target)
    if types.is_string(target) or types.is_large_string(target):
        return pc.cast(values, target)
    if types.is_boolean(target):
        if not checked:
            _check_set(pa, values, lexical.BOOLEANS)
        return pc.cast(values, target)
    if types.is_timestamp(target):
        return _timestamps(pa, values, target, checked)
    pattern = _FORMS[_kind(pa, target)]
    if not checked:
        _check_form(pa, values, pattern)
    if pattern is lexical.INTEGER:
        values = _without_plus(pa, values)
    return pc.cast(values, target)


def _kind(pa: Any, target: Any) -> str:
    types = pa.types
    if types.is_integer(target):
        return "integer"
    if types.is_floating(target):
        return "double"
    if types.is_decimal(target):
        return "decimal"
    if types.is_date(target):
        return "date"
    raise TypeError(f"cannot convert strings into {target}")


_FORMS = {"integer": lexical.INTEGER, "double": lexical.DOUBLE, "decimal": lexical.DECIMAL, "date": lexical.DATE}


def _check_set(pa: Any, values: Any, allowed: tuple[str, ...]) -> None:
    import pyarrow.compute as pc
    fits = pc.is_in(values, value_set=pa.array(allowed, values.type))
    fits = pc.or_kleene(fits, values.is_null())  # is_in says False for a null
    if not pc.all(fits, min_count=0).as_py():
        row = _first_index(pa, fits, False)
        raise BadValue(row, values[row].as_py())


def _timestamps(pa: Any, values: Any, target: Any, checked: bool) -> Any:
    """Date-times with a zone offset are instants; those without are local times, which a
    target with a time zone takes as that zone's (as pandas' ``tz_localize``). A target
    without a time zone refuses an offset, as pandas refuses aware values for a naive
    dtype."""
    import pyarrow.compute as pc
    local_type = pa.timestamp(target.unit)
    if checked:  # inferred: every value has an offset where the target has a zone, else none
        return pc.cast(values, target)
    _check_form(pa, values, lexical.DATE_TIME)
    zoned = pc.match_substring_regex(values, lexical.ZONE_OFFSET)
    any_zoned = pc.any(zoned, min_count=0).as_py()
    if target.tz is None:
        if any_zoned:
            row = _first_index(pa, zoned, True)
            raise BadValue(row, values[row].as_py())
        return pc.cast(values, target)
    if pc.all(zoned, min_count=0).as_py():
        return pc.cast(values, target)
    none = pa.scalar(None, values.type)
    local = pc.assume_timezone(pc.cast(pc.if_else(zoned, none, values), local_type), target.tz)
    if not any_zoned:
        return local
    return pc.coalesce(pc.cast(pc.if_else(zoned, values, none), target), local)
