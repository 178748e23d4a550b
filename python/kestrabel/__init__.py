"""Pure-Python companions of the ``kestrabel_kernels`` extension module.

- ``kestrabel.keyed``: the keyed hash, keyed uniforms and inverse normal CDF over pandas
  Series, NumPy arrays of any integer type and lists, refusing lossy conversions;
- ``kestrabel.tables``: XML records as pyarrow Tables and pandas DataFrames, batch by batch
  or for a whole file, and conversion into CSV, JSON Lines or Parquet (the public face of
  ``kestrabel.reading``, ``parts``, ``ranges``, ``spool``, ``writers`` and ``convert``);
- ``kestrabel.inputs`` and ``kestrabel.outputs``: what the readers read (files, standard input,
  pipes, compressed files) and how the tables are written (atomically, or directly to
  standard output, FIFOs and devices);
- ``kestrabel.cli``: the ``kestrabel`` command (``kestrabel count``, ``kestrabel convert``).

NumPy, pandas, pyarrow and tqdm are imported only where they are used.
"""

from __future__ import annotations

# Not typing.TYPE_CHECKING: importing typing alone costs the tool's start-up several ms.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any

    from .keyed import inv_norm_cdf, keyed_hash, keyed_uniforms
    from .tables import XmlBatch

    __version__: str

__all__ = ["keyed_hash", "keyed_uniforms", "inv_norm_cdf", "XmlBatch", "__version__"]

# Imported on first use, so that the command-line tool starts without NumPy, and
# importlib.metadata is loaded only for --version.
_LAZY = {"keyed_hash": "keyed", "keyed_uniforms": "keyed", "inv_norm_cdf": "keyed", "XmlBatch": "tables"}


def _version() -> str:
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("kestrabel_kernels")
    except PackageNotFoundError:  # imported from a source tree that was never installed
        return "0+unknown"


def __getattr__(name: str) -> Any:
    if name == "__version__":
        value: Any = _version()
    elif name in _LAZY:
        from importlib import import_module

        value = getattr(import_module(f".{_LAZY[name]}", __name__), name)
    else:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))
