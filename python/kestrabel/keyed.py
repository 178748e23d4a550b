"""The keyed kernels over pandas Series, NumPy arrays of any integer type, and lists.

The extension module takes exactly one-dimensional ``uint64`` keys and ``float64``
probabilities. These wrappers convert other inputs first, but only where the conversion
loses nothing: integer keys must lie in 0 .. 2**64-1, floats are never taken as keys
(``1.5`` or ``NaN`` has no key value), and missing values are refused rather than
silently mapped to some key.

A pandas Series gives a Series with the same index and name; anything else gives a
NumPy array of the input's shape.

The three functions compute in the package's extension module ``kestrabel._native``, in one
pass that reads the input where it lies (any strides) and writes the result, with the
interpreter lock released for the whole pass; the values are bit for bit those of
``kestrabel_kernels``. ``out=`` writes into an existing array, ``threads=`` splits one call over
several native threads. Like NumPy's ufuncs, they do not copy the input first: a program that
writes to the input array from another thread during the call may see a mix of old and new
values in the result. ``kestrabel_kernels`` itself copies its input with the lock held, so its
result always reflects the array as it was at the call.
"""

from __future__ import annotations

import math
import operator
import sys
from typing import TYPE_CHECKING, Any, SupportsIndex

import numpy as np
from numpy.typing import NDArray

from . import _native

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


def _thread_count(threads: SupportsIndex) -> int:
    try:
        count = operator.index(threads)
    except TypeError:
        raise TypeError(f"threads must be an integer, not {type(threads).__name__}") from None
    if count < 0:
        raise ValueError(f"threads must be 0 (all available cores) or more, not {count}")
    return count


def _flat_out(out: Any, shape: tuple[int, ...]) -> Any:
    # A one-dimensional out goes to the native check as it is (which names it in its errors);
    # for other shapes it must match the input's and be C-contiguous, so that its flat view
    # shares its memory.
    if out is None or len(shape) == 1:
        return out
    if not isinstance(out, np.ndarray):
        raise TypeError(f"argument 'out': expected a numpy.ndarray, not {type(out).__name__}")
    if out.shape != shape:
        raise ValueError(f"argument 'out': has shape {out.shape}, expected {shape}")
    if not out.flags.c_contiguous:
        raise ValueError("argument 'out': must be C-contiguous")
    return out.reshape(-1)


def _flat_call(
    func: Callable[[NDArray[Any], Any], NDArray[Any]], arr: NDArray[Any], like: object, out: Any
) -> Any:
    # The kernels take one dimension (and any strides); other shapes go through a flat view
    # (or a flat copy when the input is not C-contiguous).
    flat_out = _flat_out(out, arr.shape)
    if arr.ndim == 1:
        result = func(arr, flat_out)
    else:
        result = func(np.ascontiguousarray(arr).reshape(-1), flat_out).reshape(arr.shape)
    if out is not None:
        return out
    if _is_series(like):
        pd = sys.modules["pandas"]
        return pd.Series(result, index=like.index, name=like.name)  # type: ignore[attr-defined]
    return result


def keyed_hash(
    seed: int | SupportsIndex,
    namespace: str,
    keys: Any,
    draw: int | SupportsIndex,
    *,
    out: NDArray[np.uint64] | None = None,
    threads: SupportsIndex = 1,
) -> Any:
    """``kestrabel_kernels.keyed_hash`` over any lossless integer keys (see ``as_keys``).

    Returns a ``uint64`` Series with the index of ``keys`` for a Series, else an array (``out``
    when given).

    ``out``: an array to write the result into and return: C-contiguous, writeable, of the
    result's dtype and the input's shape; it may be the input array itself (in place).
    ``threads``: native threads for this call (0: the cores available to the process); the
    result is the same for every count. The input is read where it lies, without a private
    copy: another thread writing to it during the call may leave a mix of old and new values.
    """
    arr = as_keys(keys)
    count = _thread_count(threads)
    return _flat_call(lambda k, o: _native.keyed_hash(seed, namespace, k, draw, o, count), arr, keys, out)


def keyed_uniforms(
    seed: int | SupportsIndex,
    namespace: str,
    keys: Any,
    draw: int | SupportsIndex,
    *,
    out: NDArray[np.float64] | None = None,
    threads: SupportsIndex = 1,
) -> Any:
    """``kestrabel_kernels.keyed_uniforms`` over any lossless integer keys (see ``as_keys``).

    Returns a ``float64`` Series with the index of ``keys`` for a Series, else an array (``out``
    when given).

    ``out``: an array to write the result into and return: C-contiguous, writeable, of the
    result's dtype and the input's shape; it may be the input array itself (in place).
    ``threads``: native threads for this call (0: the cores available to the process); the
    result is the same for every count. The input is read where it lies, without a private
    copy: another thread writing to it during the call may leave a mix of old and new values.
    """
    arr = as_keys(keys)
    count = _thread_count(threads)
    return _flat_call(lambda k, o: _native.keyed_uniforms(seed, namespace, k, draw, o, count), arr, keys, out)


def inv_norm_cdf(u: Any, *, out: NDArray[np.float64] | None = None, threads: SupportsIndex = 1) -> Any:
    """``kestrabel_kernels.inv_norm_cdf`` over any real-valued input (see ``as_probabilities``).

    Returns a ``float64`` Series with the index of ``u`` for a Series, else an array (``out``
    when given).

    ``out``: an array to write the result into and return: C-contiguous, writeable, of the
    result's dtype and the input's shape; it may be the input array itself (in place).
    ``threads``: native threads for this call (0: the cores available to the process); the
    result is the same for every count. The input is read where it lies, without a private
    copy: another thread writing to it during the call may leave a mix of old and new values.
    """
    arr = as_probabilities(u)
    count = _thread_count(threads)
    return _flat_call(lambda p, o: _native.inv_norm_cdf(p, o, count), arr, u, out)

