"""The keyed kernels over pandas Series, NumPy arrays of any integer type, and lists.

The extension module takes exactly one-dimensional ``uint64`` keys and ``float64``
probabilities. These wrappers convert other inputs first, but only where the conversion
loses nothing: integer keys must lie in 0 .. 2**64-1, floats are never taken as keys
(``1.5`` or ``NaN`` has no key value), and missing values are refused rather than
silently mapped to some key.

A pandas Series gives a Series with the same index and name; anything else gives a
NumPy array of the input's shape.
"""

from __future__ import annotations

import math
import operator
import sys
from typing import TYPE_CHECKING, Any, SupportsIndex

import numpy as np
from numpy.typing import NDArray

import kestrabel_kernels as _kk

if TYPE_CHECKING:
    from collections.abc import Callable

__all__ = ["keyed_hash", "keyed_uniforms", "inv_norm_cdf", "as_keys", "as_probabilities"]

_U64_MAX = (1 << 64) - 1


def _is_series(obj: object) -> bool:
    # pandas is imported only if the caller already uses it.
    pd = sys.modules.get("pandas")
    return pd is not None and isinstance(obj, pd.Series)


def _is_missing(x: object) -> bool:
    if x is None:
        return True
    if isinstance(x, (float, np.floating)):
        return math.isnan(x)
    pd = sys.modules.get("pandas")
    if pd is not None and (x is pd.NA or x is pd.NaT):
        return True
    return isinstance(x, (np.datetime64, np.timedelta64)) and bool(np.isnat(x))


def _key_value(x: object) -> int:
    if _is_missing(x):
        raise ValueError("keys must not contain missing values (None, NaN or NA)")
    if isinstance(x, (bool, np.bool_)):
        return int(x)
    try:  # floats have no __index__, so 1.0 is refused like 1.5
        v = operator.index(x)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"keys must be integers, not {type(x).__name__}") from None
    if not 0 <= v <= _U64_MAX:
        raise ValueError(f"key {v} is outside the range of uint64 (0 .. 2**64-1)")
    return v


def _keys_from_objects(values: NDArray[Any]) -> NDArray[np.uint64]:
    items = [_key_value(x) for x in values.ravel()]
    return np.array(items, dtype=np.uint64).reshape(values.shape)


def _keys_from_numeric(arr: NDArray[Any]) -> NDArray[np.uint64]:
    kind = arr.dtype.kind
    if kind == "i" and arr.size and int(arr.min()) < 0:
        raise ValueError(f"keys must not be negative (found {int(arr.min())})")
    if kind in "iub":
        # Native byte order and uint64: the only layout the kernel accepts.
        return arr.astype(np.uint64, copy=False)
    if kind in "fc":
        raise TypeError(f"keys must be integers, not {arr.dtype}; floats are not converted to keys")
    if kind == "O":
        return _keys_from_objects(arr)
    raise TypeError(f"keys must be integers, not {arr.dtype}")


def _series_values(series: Any, numeric_kinds: str) -> NDArray[Any]:
    dtype = series.dtype
    if isinstance(dtype, np.dtype):
        return np.asarray(series.to_numpy())
    # Extension dtypes (nullable Int64, boolean, pyarrow-backed, categorical, ...).
    if getattr(dtype, "kind", "O") in numeric_kinds and not series.isna().any():
        numpy_dtype = getattr(dtype, "numpy_dtype", None)
        if numpy_dtype is not None:
            return np.asarray(series.to_numpy(dtype=numpy_dtype))
    return np.asarray(series.to_numpy(dtype=object, na_value=None), dtype=object)


def as_keys(keys: Any) -> NDArray[np.uint64]:
    """Converts ``keys`` to a ``uint64`` array of the same shape, refusing any lossy step.

    Accepted: NumPy arrays, pandas Series and sequences of signed integers that are not
    negative, unsigned integers of any width, and booleans. Refused with ``TypeError``:
    floats (also integral ones), strings and other non-integers; with ``ValueError``:
    negative or too large values and missing values (None, NaN, ``pd.NA``).
    """
    if _is_series(keys):
        arr = _series_values(keys, "iub")
    elif isinstance(keys, np.ndarray):
        arr = keys
    else:
        try:
            arr = np.asarray(keys)
        except (OverflowError, ValueError, TypeError):
            arr = np.empty(len(keys), dtype=object)
            arr[:] = list(keys)
        else:
            if arr.dtype.kind not in "iub" and arr.ndim == 1:
                # Mixed Python and NumPy integers can promote to float64; go element by
                # element so that every element is judged by its own type.
                arr = np.asarray(keys, dtype=object)
    if arr.ndim == 0:
        raise TypeError("keys must be an array or a sequence, not a scalar")
    return _keys_from_numeric(arr)


def _probability(x: object) -> float:
    if _is_missing(x):
        return math.nan
    if isinstance(x, (str, bytes, complex, np.complexfloating)):
        raise TypeError(f"probabilities must be real numbers, not {type(x).__name__}")
    try:
        return float(x)  # type: ignore[arg-type]
    except (TypeError, ValueError):
        raise TypeError(f"probabilities must be real numbers, not {type(x).__name__}") from None


def as_probabilities(u: Any) -> NDArray[np.float64]:
    """Converts ``u`` to a ``float64`` array of the same shape.

    Floats of any width, integers and booleans convert as numbers; missing values (None,
    ``pd.NA``) become NaN, which ``inv_norm_cdf`` maps to NaN. Strings and complex numbers
    raise ``TypeError``.
    """
    if _is_series(u):
        arr = _series_values(u, "fiub")
    elif isinstance(u, np.ndarray):
        arr = u
    else:
        arr = np.asarray(u)
    if arr.ndim == 0:
        raise TypeError("u must be an array or a sequence, not a scalar")
    kind = arr.dtype.kind
    if kind in "fiub":
        return arr.astype(np.float64, copy=False)
    if kind == "O":
        return np.array([_probability(x) for x in arr.ravel()], dtype=np.float64).reshape(arr.shape)
    raise TypeError(f"probabilities must be real numbers, not {arr.dtype}")


def _flat_call(
    func: Callable[[NDArray[Any]], NDArray[Any]], arr: NDArray[Any], like: object
) -> Any:
    # The kernels take one dimension (and any strides); other shapes go through a flat copy.
    if arr.ndim == 1:
        result = func(arr)
    else:
        result = func(np.ascontiguousarray(arr).reshape(-1)).reshape(arr.shape)
    if _is_series(like):
        pd = sys.modules["pandas"]
        return pd.Series(result, index=like.index, name=like.name)  # type: ignore[attr-defined]
    return result


def keyed_hash(seed: int | SupportsIndex, namespace: str, keys: Any, draw: int | SupportsIndex) -> Any:
    """``kestrabel_kernels.keyed_hash`` over any lossless integer keys (see ``as_keys``).

    Returns a ``uint64`` Series with the index of ``keys`` for a Series, else an array.
    """
    arr = as_keys(keys)
    return _flat_call(lambda k: _kk.keyed_hash(seed, namespace, k, draw), arr, keys)


def keyed_uniforms(seed: int | SupportsIndex, namespace: str, keys: Any, draw: int | SupportsIndex) -> Any:
    """``kestrabel_kernels.keyed_uniforms`` over any lossless integer keys (see ``as_keys``).

    Returns a ``float64`` Series with the index of ``keys`` for a Series, else an array.
    """
    arr = as_keys(keys)
    return _flat_call(lambda k: _kk.keyed_uniforms(seed, namespace, k, draw), arr, keys)


def inv_norm_cdf(u: Any) -> Any:
    """``kestrabel_kernels.inv_norm_cdf`` over any real-valued input (see ``as_probabilities``).

    Returns a ``float64`` Series with the index of ``u`` for a Series, else an array.
    """
    arr = as_probabilities(u)
    return _flat_call(_kk.inv_norm_cdf, arr, u)
