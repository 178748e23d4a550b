"""Pure-Python companions of the ``kestrabel_kernels`` extension module.

- ``kestrabel.keyed``: the keyed hash, keyed uniforms and inverse normal CDF over pandas
  Series, NumPy arrays of any integer type and lists, refusing lossy conversions;
- ``kestrabel.tables``: XML records as pyarrow Tables and pandas DataFrames, batch by batch
  or for a whole file, and conversion into CSV, JSON Lines or Parquet;
- ``kestrabel.cli``: the ``kestrabel`` command (``kestrabel count``, ``kestrabel convert``).

pandas, pyarrow and tqdm are imported only where they are used.
"""

from __future__ import annotations

from importlib.metadata import PackageNotFoundError, version

from .keyed import inv_norm_cdf, keyed_hash, keyed_uniforms
from .tables import XmlBatch

try:
    __version__ = version("kestrabel_kernels")
except PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "0+unknown"

__all__ = ["keyed_hash", "keyed_uniforms", "inv_norm_cdf", "XmlBatch", "__version__"]
