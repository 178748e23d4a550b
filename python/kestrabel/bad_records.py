"""Bad records that cost one record, as pandas' ``on_bad_lines`` costs one line.

``on_bad_records="error"`` (the default) raises at the first error, as the reader always
has. With ``"warn"`` or ``"skip"`` a record in which an error occurs (an unknown entity, a
malformed attribute, a mismatched end tag, text that cannot be decoded, a record past the
limits of one record) is left out, and only it; ``"warn"`` gives one ``BadRecordWarning``
(a ``UserWarning``) per record left out, each carrying the error's message with its line and
column, up to 20, and one summary with the total when more were left out. Errors that end
the input (a read error, ill-formed UTF-16, a syntax error outside records) still raise,
after the complete records before them.
"""

from __future__ import annotations

import warnings
from collections.abc import Callable
from typing import Any

__all__ = ["MODES", "METADATA_KEY", "BadRecordWarning", "BadRecords", "bad_records"]

MODES = ("error", "warn", "skip")
METADATA_KEY = b"kestrabel.bad_records"
"""The schema metadata key under which a table tells how many records were left out."""

_SHOWN = 20


class BadRecordWarning(UserWarning):
    """A record was left out for an error in it (``on_bad_records="warn"``)."""


class BadRecords:
    """The records left out of one read: counted, and warned of in ``"warn"`` mode."""

    def __init__(self, mode: str) -> None:
        self.mode = mode
        self.count = 0
        self._shown = 0
        self._seen: dict[int, int] = {}  # records counted so far, by native iterator
        # Where the messages go instead of warnings (the command prints them).
        self.show: Callable[[str], None] | None = None

    @property
    def native_options(self) -> dict[str, Any]:
        return {"skip_bad_records": True}

    def note(self, messages: list[str], count: int) -> None:
        """``count`` more records left out, the first of them told by ``messages``."""
        self.count += count
        if self.mode != "warn":
            return
        for message in messages:
            if self._shown == _SHOWN:
                break
            self._shown += 1
            if self.show is not None:
                self.show(message)
            else:
                warnings.warn(message, BadRecordWarning, stacklevel=4)

    def take(self, batches: Any) -> int:
        """Notes what the native iterator ``batches`` left out since it was last asked; returns
        how many records that was."""
        total = batches.bad_record_count
        new = total - self._seen.get(id(batches), 0)
        self._seen[id(batches)] = total
        self.note(batches.take_bad_records(), new)
        return new

    def finish(self) -> None:
        """The summary of a read that left out more records than it showed."""
        if self.mode == "warn" and self.count > self._shown:
            warnings.warn(f"{self.count} records were left out for errors in them; the first {self._shown} are "
                          "shown above", BadRecordWarning, stacklevel=3)

    def metadata(self) -> dict[bytes, bytes]:
        return {METADATA_KEY: str(self.count).encode()}


def bad_records(on_bad_records: str) -> BadRecords | None:
    """The tracker of a read in mode ``on_bad_records``, checked; None for ``"error"``."""
    if on_bad_records not in MODES:
        raise ValueError(f"on_bad_records must be one of {', '.join(map(repr, MODES))}, not {on_bad_records!r}")
    return None if on_bad_records == "error" else BadRecords(on_bad_records)
