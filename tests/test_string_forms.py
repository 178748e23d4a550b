"""The native count of lexical forms (kestrabel._native.string_forms) against the regular
expressions of kestrabel.lexical, value by value and over whole columns."""

import random
import re

import pytest

pa = pytest.importorskip("pyarrow", exc_type=ImportError)

from kestrabel import _native, lexical  # noqa: E402

# In the order of string_forms' counts (a form's bit is 1 << its position); None: BOOLEANS.
FORMS = [lexical.INFER_INTEGER, lexical.INFER_DOUBLE, None, lexical.DATE, lexical.DATE_TIME, lexical.ZONE_OFFSET,
         lexical.SUB_MICROSECOND]
# Arrow's RE2 ends a text at "$", Python's re also before a final line feed: "\Z" is RE2's "$".
PATTERNS = [None if p is None else re.compile(p.replace("$", r"\Z")) for p in FORMS]


def reference_forms(value):
    forms = 0
    for bit, pattern in enumerate(PATTERNS):
        has = value in lexical.BOOLEANS if pattern is None else pattern.search(value) is not None
        forms |= has << bit
    return forms


def native_forms(value):
    return _native.string_forms([[pa.array([value])]])[0][0]


CASES = [
    # numbers: no leading '+' or zero, exponents, the special values
    "0", "-0", "7", "-7", "42", "9223372036854775808", "007", "-01", "00", "00.5", "0.5", "-0.5", "+5", "+1.5",
    "1e5", "1E+05", "1e-05", "0e3", "1e", "1e+", "e5", ".5", "-.5", "5.", "5.e3", ".", "-", "--1", "1-", "1.2.3",
    "INF", "-INF", "+INF", "inf", "Infinity", "NaN", "-NaN", "nan", "1,5", " 1", "1 ", "1\n", "\n1", "1\t",
    # digits that are not ASCII: Arabic-Indic, fullwidth, superscript
    "\u0663", "1\u0663", "\uff11\uff12", "\u00b2", "1.\u0665", "1e\u0663",
    # booleans
    "true", "false", "1", "True", "FALSE", "true ", "yes",
    # dates and date-times, with and without zones and fractions
    "2024-01-01", "2024-02-30", "0001-01-01", "2024-1-01", "24-01-01", "2024-01-011", "\u0662024-01-01",
    "2024-01-01Z", "2024-01-01+02:00", "2024-01-01T10:00:00", "2024-01-01T10:00", "2024-01-01T10:00:00Z",
    "2024-01-01T10:00:00+02:00", "2024-01-01T10:00:00-05:30", "2024-01-01T10:00:00+0200", "2024-01-01T10:00:00+02",
    "2024-01-01T10:00:00.", "2024-01-01T10:00:00.Z", "2024-01-01T10:00:00.1", "2024-01-01T10:00:00.123456",
    "2024-01-01T10:00:00.1234567", "2024-01-01T10:00:00.12345678-05:00", "2024-01-01T10:00:00.123456789Z",
    "2024-01-01t10:00:00", "2024-01-01 10:00:00", "2024-01-01T10:00:00ZZ", "2024-01-01T10:00:00\n",
    # the zone and fine forms are found anywhere, in any value
    "Z", "x+02:00", "+02:00", "12:00Z", ".1234567", "x.12345678y", "1.123456", "1.1234567", "1.1234567e3",
    # the empty string and long text
    "", "a" * 300, "1" * 300,
]

FRAGMENTS = ["0", "1", "5", "9", "00", "-", "+", ".", "e", "E", "T", ":", "Z", "INF", "NaN", "true", "\u0663", " ",
             "\n", "2024-01-01", "T10:00:00", ".1234567", "+02:00", "x"]


def generated_values(count, seed):
    rng = random.Random(seed)
    values = []
    for _ in range(count):
        if rng.random() < 0.5:  # a valid form, then perhaps one character changed
            value = rng.choice(["-12", "0", "1.5e-3", ".5", "2024-01-01", "2024-01-01T10:00:00.1234567+02:00", "true",
                                "2024-12-31T23:59:59Z", "-INF"])
            if rng.random() < 0.7:
                at = rng.randrange(len(value) + 1)
                value = value[:at] + rng.choice(FRAGMENTS) + value[at + rng.randint(0, 1):]
        else:
            value = "".join(rng.choice(FRAGMENTS) for _ in range(rng.randint(0, 5)))
        values.append(value)
    return values


@pytest.mark.parametrize("value", CASES, ids=repr)
def test_forms_of_one_value(value):
    assert native_forms(value) == reference_forms(value)


@pytest.mark.parametrize("seed", [11, 12])
def test_forms_of_generated_values(seed):
    values = generated_values(2000, seed)
    assert [v for v in values if native_forms(v) != reference_forms(v)] == []


def test_reference_agrees_with_arrow():
    # The reference's patterns mean for every case what Arrow's RE2 finds with lexical's own.
    import pyarrow.compute as pc

    values = pa.array(CASES + generated_values(500, seed=12))
    expected = [reference_forms(v) for v in values.to_pylist()]
    for bit, pattern in enumerate(FORMS):
        if pattern is None:
            continue
        found = pc.match_substring_regex(values, pattern).to_pylist()
        assert found == [bool(e >> bit & 1) for e in expected], pattern


def reference_column(values):
    present = [v for v in values if v is not None]
    forms = [reference_forms(v) for v in present]
    counts = [sum(f >> bit & 1 for f in forms) for bit in range(7)]
    return (forms[0] if forms else -1, len(present), *counts)


def column_values(seed):
    rng = random.Random(seed)
    values = [rng.choice(["1", "-3", "2.5", "true", "2024-01-01", "2024-01-01T10:00:00.1234567Z", "x", ""])
              for _ in range(3000)] + generated_values(1000, seed)
    rng.shuffle(values)
    return [None if rng.random() < 0.2 else v for v in values]


@pytest.mark.parametrize("kind", [pa.string(), pa.large_string()])
@pytest.mark.parametrize("threads", [1, 4])
def test_column_counts_over_chunks_and_slices(kind, threads):
    values = [None, None, "1"] + column_values(seed=13)
    whole = pa.array(values, kind)
    # chunks cut at odd rows, so that their offsets into the buffers are not zero
    cuts = [0, 1, 2, 3, 700, 701, 2500, len(values)]
    chunks = [whole.slice(a, b - a) for a, b in zip(cuts, cuts[1:])]
    assert chunks[-1].offset != 0
    sliced = whole.slice(2, 3001)
    got = _native.string_forms([chunks, [sliced], [whole.slice(5)], [], [pa.array([None, None], kind)]],
                               threads=threads)
    assert got[0] == reference_column(values)
    assert got[1] == reference_column(values[2:3003])
    assert got[2][:2] == reference_column(values[5:])[:2]  # its first value decides whether it is counted
    assert got[3] == got[4] == (-1, 0, 0, 0, 0, 0, 0, 0, 0)


@pytest.mark.parametrize("first", ["x", "", "+1", "007", "2024-01-01Z", "1\n"])
def test_a_column_of_text_is_not_counted(first):
    # Only a first present value of a typed form (integer, double, boolean, date-time) asks for a pass.
    values = [None, first, "1", "2024-01-01", "true"]
    assert _native.string_forms([[pa.array(values)]]) == [(reference_forms(first), 4, 0, 0, 0, 0, 0, 0, 0)]


@pytest.mark.parametrize("columns, message", [
    ([[pa.array([1, 2])]], "format 'l'"),
    ([[pa.array(["a"]).dictionary_encode()]], "format 'i'"),
    ([["1"]], "Arrow string array"),
])
def test_only_string_arrays(columns, message):
    with pytest.raises(TypeError, match=message):
        _native.string_forms(columns)
