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

from collections.abc import Iterable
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


def table_evidence(
    pa: Any, table: Any, names: list[str], threads: bool = False, keep: bool = False
) -> tuple[dict[str, Evidence], Kept]:
    """The evidence of the named string columns of ``table``. A form is checked only where
    the column's first present value has it, so that a column of text costs a few steps,
    not a pass. The checks of all columns run in one scan of the table (on Arrow's threads
    with ``threads``), together with the casts that the first values suggest, which tell
    whether the values exist (an int64 out of range, the 30th of February); where one of
    those fails, the checks and then the casts they call for run apart. With ``keep``, the
    values cast into each type are given back too, so that the conversion that follows
    need not cast again."""
    import pyarrow.compute as pc

    found: dict[str, Evidence] = {}
    tests: dict[tuple[str, str], Any] = {}
    guesses: dict[tuple[str, Any], Any] = {}
    present: dict[str, int] = {}
    for name in names:
        column = table.column(name)
        first = first_present(pa, column)
        present[name] = len(column) - column.null_count
        if first is None or not may_be_typed(first):
            found[name] = NO_EVIDENCE if first is None else Evidence(present[name], frozenset())
            continue
        for test, kind in _first_tests(pa, first, keep):
            if test == "bool":
                allowed = pa.array(lexical.BOOLEANS, column.type)
                tests[name, test] = pc.or_kleene(pc.is_in(pc.field(name), value_set=allowed), pc.is_null(pc.field(name)))
            else:
                tests[name, test] = pc.match_substring_regex(pc.field(name), _TESTS[test][0])
            if kind is not None:
                guesses[name, kind] = pc.field(name).cast(kind)
    try:
        results = _scan(pa, table, [*tests.values(), *guesses.values()], threads)
        passed = {key: _reduced(pc, key[1], values) for key, values in zip(tests, results)}
        kept: Kept = dict(zip(guesses, results[len(tests):]))
    except pa.ArrowInvalid:
        passed, kept = _passed(pa, table, tests, threads), {}
    # A column of integers with a double among them: its doubles are checked now.
    doubles = {(name, "double"): pc.match_substring_regex(pc.field(name), lexical.INFER_DOUBLE)
               for (name, test), result in passed.items() if test == "integer" and not result}
    passed.update(_passed(pa, table, doubles, threads))
    casts: dict[tuple[str, Any], Any] = {}
    for name in names:
        if name not in found:
            _plan_casts(pa, name, present[name], passed, casts, keep)
    kept.update(_cast_all(pa, table, {key: cast for key, cast in casts.items() if key not in kept}, threads))
    for name in names:
        if name not in found:
            found[name] = _evidence(pa, name, present[name], passed, kept)
    return found, (kept if keep else {})


def _first_tests(pa: Any, first: str, keep: bool) -> list[tuple[str, Any]]:
    """The tests that a column whose first present value is ``first`` needs, each with the
    type it suggests casting into (or None)."""
    chosen: list[tuple[str, Any]] = []
    integer = lexical.matches(lexical.INFER_INTEGER, first)
    if integer:
        chosen.append(("integer", pa.int64()))
    elif lexical.matches(lexical.INFER_DOUBLE, first):
        chosen.append(("double", pa.float64() if keep else None))
    if first in lexical.BOOLEANS:
        chosen.append(("bool", pa.bool_() if keep and not integer else None))
    if lexical.matches(lexical.DATE, first):
        chosen.append(("date", pa.date32()))
    if lexical.matches(lexical.DATE_TIME, first):
        zone = "UTC" if lexical.matches(lexical.ZONE_OFFSET, first) else None
        unit = "ns" if lexical.matches(lexical.SUB_MICROSECOND, first) else "us"
        chosen += [("date_time", None if lexical.matches(lexical.DATE, first) else pa.timestamp(unit, zone)),
                   ("zoned", None), ("fine", None)]
    return chosen


# The tests of a column's values: the pattern, and how a column's results reduce.
_TESTS = {
    "integer": (lexical.INFER_INTEGER, "all"),
    "double": (lexical.INFER_DOUBLE, "all"),
    "date": (lexical.DATE, "all"),
    "date_time": (lexical.DATE_TIME, "all"),
    "zoned": (lexical.ZONE_OFFSET, "sum"),
    "fine": (lexical.SUB_MICROSECOND, "any"),
}


def _passed(pa: Any, table: Any, tests: dict[tuple[str, str], Any], threads: bool) -> dict[tuple[str, str], Any]:
    import pyarrow.compute as pc

    return {key: _reduced(pc, key[1], values) for key, values in zip(tests, _scan(pa, table, tests.values(), threads))}


def _reduced(pc: Any, test: str, values: Any) -> Any:
    how = _TESTS[test][1] if test in _TESTS else "all"
    result = getattr(pc, how)(values, min_count=0).as_py()  # True for a column of nulls
    return result or 0 if how == "sum" else bool(result)


def _scan(pa: Any, table: Any, expressions: Iterable[Any], threads: bool) -> list[Any]:
    """The expressions evaluated over ``table``, in one scan; their columns in order."""
    labels = {f"_{k}": expression for k, expression in enumerate(expressions)}
    if not labels:
        return []
    import pyarrow.dataset as ds

    return list(ds.dataset(table).to_table(columns=labels, use_threads=threads).columns)


def _stamp_type(pa: Any, name: str, present: int, passed: dict[tuple[str, str], Any]) -> Any:
    fine = passed.get((name, "fine"), False)
    return pa.timestamp("ns" if fine else "us", "UTC" if passed.get((name, "zoned"), 0) else None)


def _plan_casts(pa: Any, name: str, present: int, passed: dict[tuple[str, str], Any], casts: dict[Any, Any], keep: bool) -> None:
    """The casts that tell whether a column's values exist in the types their forms allow."""
    import pyarrow.compute as pc

    field = pc.field(name)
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
    for kind in wanted:
        casts[name, kind] = field.cast(kind)


def _cast_all(pa: Any, table: Any, casts: dict[Any, Any], threads: bool) -> Kept:
    """The casts that succeed (each whole column, or none of it)."""
    try:
        return dict(zip(casts, _scan(pa, table, casts.values(), threads)))
    except pa.ArrowInvalid:
        pass
    kept: Kept = {}
    for key, expression in casts.items():  # some value did not convert: find which casts fail
        try:
            kept[key] = _scan(pa, table, [expression], threads)[0]
        except pa.ArrowInvalid:
            continue
    return kept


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
