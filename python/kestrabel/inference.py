"""Type inference: the narrowest type that holds every present value of a column.

The types are tried in the order int64, float64, bool, date32, timestamp; a column that
none of them holds stays a string, and so does a column without any present value.
What one array of a column shows is its ``Evidence``, which is small, picklable and merges
with the evidence of the column's other arrays (the batches of a file, the files and
ranges read apart), so that one decision covers them all.

The forms are those of ``kestrabel.lexical``: numbers with a leading ``+`` or a leading
zero keep their column a string; ``1`` and ``0`` are booleans only beside ``true`` or
``false`` (a column of 0 and 1 is int64); an integer too large for int64 keeps its column
a string unless the column has other doubles too; date-times become a timestamp in UTC
where every value has a zone offset, a timestamp without zone where none has, and stay
strings where some have; timestamps are in microseconds, in nanoseconds where a value
has finer digits and every value lies within nanoseconds' range (1677 to 2262).
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from . import lexical
from .dtypes import ColumnType

__all__ = ["KINDS", "Evidence", "NO_EVIDENCE", "evidence", "decide", "first_present", "may_be_typed"]

KINDS = ("int64", "float64", "bool", "date32", "timestamp")

# The instants that timestamp[ns] holds, in microseconds since the epoch.
_NANOSECOND_RANGE = (-(2**63) // 1000 + 1, (2**63 - 1) // 1000)


@dataclass(frozen=True)
class Evidence:
    """What the present values of one or more arrays of a column allow.

    ``kinds``: the types that hold every present value; ``integers``: every present value
    is an integer literal; ``zoned``: present values with a zone offset (among date-times);
    ``fine``: a date-time has digits below the microsecond; ``earliest`` and ``latest``: the
    date-times' range in microseconds since the epoch."""

    present: int = 0
    kinds: frozenset[str] = frozenset(KINDS)
    integers: bool = True
    zoned: int = 0
    fine: bool = False
    earliest: int | None = None
    latest: int | None = None

    def merge(self, other: Evidence) -> Evidence:
        def bound(pick: Any, a: int | None, b: int | None) -> int | None:
            return b if a is None else a if b is None else pick(a, b)

        return Evidence(
            self.present + other.present,
            self.kinds & other.kinds,
            self.integers and other.integers,
            self.zoned + other.zoned,
            self.fine or other.fine,
            bound(min, self.earliest, other.earliest),
            bound(max, self.latest, other.latest),
        )


NO_EVIDENCE = Evidence()


def decide(pa: Any, seen: Evidence) -> ColumnType | None:
    """The type of a column with this evidence, or None where it stays a string."""
    kinds = seen.kinds
    if seen.present == 0:
        return None
    if "int64" in kinds:
        return _inferred(pa.int64())
    if "float64" in kinds and not seen.integers:
        return _inferred(pa.float64())
    if "bool" in kinds:
        return _inferred(pa.bool_())
    if "date32" in kinds:
        return _inferred(pa.date32())
    if "timestamp" in kinds and seen.zoned in (0, seen.present):
        unit = "us"
        if seen.fine:
            low, high = _NANOSECOND_RANGE
            if seen.earliest is None or seen.latest is None or seen.earliest < low or seen.latest > high:
                return None
            unit = "ns"
        return _inferred(pa.timestamp(unit, "UTC" if seen.zoned else None))
    return None


def _inferred(arrow: Any) -> ColumnType:
    return ColumnType(arrow, str(arrow), checked=True)


def first_present(pa: Any, values: Any) -> str | None:
    """The first present value of an Array or ChunkedArray of strings (None: there is none)."""
    import pyarrow.compute as pc

    if values.null_count == len(values):
        return None
    first: str = values[0 if values.null_count == 0 else pc.index(values.is_valid(), True).as_py()].as_py()
    return first


def may_be_typed(value: str) -> bool:
    """Whether a column whose first present value is ``value`` may be anything but a string."""
    return (value in lexical.BOOLEANS or lexical.matches(lexical.INFER_DOUBLE, value)
            or lexical.matches(lexical.DATE_TIME, value))


Kept = dict[tuple[str, Any], Any]
"""Columns cast while gathering evidence, by column name and type."""

# The forms that _native.string_forms counts, in the order of its counts (its bit for a form is
# 1 << its position).
_FORMS = ("integer", "double", "bool", "date", "date_time", "zoned", "fine")
_BIT = {form: 1 << k for k, form in enumerate(_FORMS)}
# How a column's counts of a form reduce to what the evidence needs.
_REDUCTIONS = {"zoned": "sum", "fine": "any"}


def table_evidence(
    pa: Any, table: Any, names: list[str], threads: bool = False, keep: bool = False
) -> tuple[dict[str, Evidence], Kept]:
    """The evidence of the named string columns of ``table``. One native pass per column
    counts the forms of its values, and only where the column's first present value has
    one, so that a column of text costs a few steps (on native threads with ``threads``).
    The casts that the forms allow then run in Arrow, a column on each thread with
    ``threads``, and tell whether the values exist (an int64 out of range, the 30th of
    February). With ``keep``, the values cast into each type are given back too, so that
    the conversion that follows need not cast again."""
    from . import _native

    columns = [table.column(name) for name in names]
    counted = _native.string_forms([column.chunks for column in columns], threads=pa.cpu_count() if threads else 1)
    found: dict[str, Evidence] = {}
    passed: dict[tuple[str, str], Any] = {}
    present: dict[str, int] = {}
    for name, (first, present[name], *counts) in zip(names, counted):
        if first < 0 or not first & _TYPED:
            found[name] = NO_EVIDENCE if first < 0 else Evidence(present[name], frozenset())
            continue
        for test in _first_tests(first):
            passed[name, test] = _reduced(test, counts[_FORMS.index(test)], present[name])
        if passed.get((name, "integer")) is False:  # a column of integers with a double among them
            passed[name, "double"] = _reduced("double", counts[_FORMS.index("double")], present[name])
    casts: list[tuple[str, Any]] = []
    for name in names:
        if name not in found:
            _plan_casts(pa, name, present[name], passed, casts, keep)
    kept = _cast_all(pa, table, casts, threads)
    for name in names:
        if name not in found:
            found[name] = _evidence(pa, name, present[name], passed, kept)
    return found, (kept if keep else {})


# Forms of a first value that call for a column's checks.
_TYPED = _BIT["integer"] | _BIT["double"] | _BIT["bool"] | _BIT["date_time"]


def _first_tests(first: int) -> list[str]:
    """The tests that a column whose first present value has the forms ``first`` needs."""
    chosen = ["integer" if first & _BIT["integer"] else "double"] if first & _BIT["double"] else []
    if first & _BIT["bool"]:
        chosen.append("bool")
    if first & _BIT["date"]:
        chosen.append("date")
    if first & _BIT["date_time"]:
        chosen += ["date_time", "zoned", "fine"]
    return chosen


def _reduced(test: str, count: int, present: int) -> Any:
    how = _REDUCTIONS.get(test, "all")
    return count if how == "sum" else count > 0 if how == "any" else count == present


def _stamp_type(pa: Any, name: str, present: int, passed: dict[tuple[str, str], Any]) -> Any:
    fine = passed.get((name, "fine"), False)
    return pa.timestamp("ns" if fine else "us", "UTC" if passed.get((name, "zoned"), 0) else None)


def _plan_casts(pa: Any, name: str, present: int, passed: dict[tuple[str, str], Any], casts: list[Any], keep: bool) -> None:
    """The casts that tell whether a column's values exist in the types their forms allow."""
    wanted = []
    if passed.get((name, "integer")):
        wanted.append(pa.int64())
    elif keep and passed.get((name, "double")):
        wanted.append(pa.float64())
    if keep and passed.get((name, "bool")) and not passed.get((name, "integer")):
        wanted.append(pa.bool_())
    if passed.get((name, "date")):
        wanted.append(pa.date32())
    elif passed.get((name, "date_time")) and passed.get((name, "zoned"), 0) in (0, present):
        wanted.append(_stamp_type(pa, name, present, passed))
    casts += [(name, kind) for kind in wanted]


# From this many rows on, the casts of a table run on threads of their own (where asked), one
# column each; below it, starting the threads costs more than they save.
_THREAD_ROWS = 1 << 16


def _cast_all(pa: Any, table: Any, casts: list[tuple[str, Any]], threads: bool) -> Kept:
    """The casts (column name, type) that succeed (each whole column, or none of it)."""
    import pyarrow.compute as pc

    def cast(key: tuple[str, Any]) -> Any:
        try:
            return pc.cast(table.column(key[0]), key[1])
        except pa.ArrowInvalid:
            return None

    if threads and len(casts) > 1 and table.num_rows >= _THREAD_ROWS:
        import concurrent.futures

        # Arrow's kernels release the interpreter lock: the columns are cast side by side.
        with concurrent.futures.ThreadPoolExecutor(min(len(casts), pa.cpu_count())) as pool:
            results = list(pool.map(cast, casts))
    else:
        results = [cast(key) for key in casts]
    return {key: result for key, result in zip(casts, results) if result is not None}


def _evidence(pa: Any, name: str, present: int, passed: dict[tuple[str, str], Any], kept: Kept) -> Evidence:
    import pyarrow.compute as pc

    kinds = set()
    integers = bool(passed.get((name, "integer")))
    if integers or passed.get((name, "double")):
        kinds.add("float64")  # every such integer is an xsd:double too
    if integers and (name, pa.int64()) in kept:
        kinds.add("int64")
    if passed.get((name, "bool")):
        kinds.add("bool")
    zoned = passed.get((name, "zoned"), 0)
    fine = bool(passed.get((name, "fine")))
    earliest = latest = None
    stamp = _stamp_type(pa, name, present, passed)
    if passed.get((name, "date")) and (name, pa.date32()) in kept:
        kinds.update(("date32", "timestamp"))  # a date is its midnight
        low, high = pc.min_max(kept[name, pa.date32()].cast(pa.int32())).values()
        day = 86_400_000_000
        earliest, latest = low.as_py() * day, high.as_py() * day
    elif passed.get((name, "date_time")) and zoned in (0, present) and (name, stamp) in kept:
        kinds.add("timestamp")
        low, high = pc.min_max(kept[name, stamp].cast(pa.int64())).values()
        scale = 1000 if fine else 1
        earliest, latest = low.as_py() // scale, high.as_py() // scale
    return Evidence(present, frozenset(kinds), integers, zoned, fine, earliest, latest)
