"""The lexical forms of the typed values, as regular expressions.

XML Schema's forms (``xsd:long``, ``xsd:decimal``, ``xsd:double``, ``xsd:boolean``,
``xsd:date``, ``xsd:dateTime``) decide what a value asked for with ``dtype=`` may look
like; inference uses stricter number forms, which leave a value with a leading ``+`` or
a leading zero (``"007"``, ``"-01"``, ``"00.5"``) a string, so that identifiers and
postcodes are never read as numbers. Every pattern is written in the syntax shared by
RE2 (pyarrow's ``match_substring_regex``, which checks whole columns) and Python's
``re`` (which checks single values). Inference checks the same forms natively
(``kestrabel._native.string_forms``), held to these patterns by its tests; ``$`` is the
end of the text there, as in RE2.
"""

from __future__ import annotations

import re

__all__ = [
    "INFER_INTEGER",
    "INFER_DOUBLE",
    "INTEGER",
    "DECIMAL",
    "DOUBLE",
    "BOOLEANS",
    "TRUE_VALUES",
    "DATE",
    "DATE_TIME",
    "ZONE_OFFSET",
    "SUB_MICROSECOND",
    "matches",
]

_UNSIGNED_STRICT = r"(?:0|[1-9][0-9]*)"
_EXPONENT = r"(?:[eE][+-]?[0-9]+)"

# Inference: no leading '+', and a 0 is never directly followed by another digit.
INFER_INTEGER = rf"^-?{_UNSIGNED_STRICT}$"
INFER_DOUBLE = rf"^-?(?:{_UNSIGNED_STRICT}(?:\.[0-9]*)?|\.[0-9]+){_EXPONENT}?$|^-?INF$|^NaN$"

# dtype=: XML Schema's own forms (xsd:double with XSD 1.1's "+INF").
INTEGER = r"^[+-]?[0-9]+$"
DECIMAL = r"^[+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)$"
DOUBLE = rf"^[+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+){_EXPONENT}?$|^[+-]?INF$|^NaN$"

BOOLEANS = ("true", "false", "1", "0")
TRUE_VALUES = ("true", "1")

# Years of four digits, the ones Arrow's parser reads; a date carries no time zone here.
DATE = r"^[0-9]{4}-[0-9]{2}-[0-9]{2}$"
# xsd:dateTime, or a date alone (its midnight).
DATE_TIME = r"^[0-9]{4}-[0-9]{2}-[0-9]{2}(?:T[0-9]{2}:[0-9]{2}:[0-9]{2}(?:\.[0-9]+)?(?:Z|[+-][0-9]{2}:[0-9]{2})?)?$"
ZONE_OFFSET = r"(?:Z|[+-][0-9]{2}:[0-9]{2})$"
SUB_MICROSECOND = r"\.[0-9]{7}"

_COMPILED: dict[str, re.Pattern[str]] = {}


def matches(pattern: str, value: str) -> bool:
    """Whether one value has the form (Python's ``re``, for a single value)."""
    compiled = _COMPILED.get(pattern)
    if compiled is None:
        compiled = _COMPILED[pattern] = re.compile(pattern)
    return compiled.search(value) is not None
