import sys

import numpy as np
import pytest

import kestrabel_kernels as kk
from conftest import reference_hashes

LABEL = "one-dimensional ndarray of the expected dtype"


@pytest.mark.parametrize(
    "keys, type_name",
    [
        ([1, 2, 3], "list"),
        ((1, 2), "tuple"),
        (None, "NoneType"),
        (5, "int"),
        (np.uint64(5), "uint64"),
        (np.arange(3, dtype=np.int64), "ndarray"),
        (np.zeros((2, 2), dtype=np.uint64), "ndarray"),
        (np.array(5, dtype=np.uint64), "ndarray"),
        (np.arange(3, dtype=">u8"), "ndarray"),
        (np.arange(3, dtype=np.float64), "ndarray"),
    ],
)
def test_keys_refused(keys, type_name):
    with pytest.raises(TypeError) as info:
        kk.keyed_hash(0, "n", keys, 0)
    assert info.value.args == (f"argument 'keys': '{type_name}' object cannot be converted to '{LABEL}'",)


@pytest.mark.parametrize("u", [np.zeros(3, dtype=np.float32), np.zeros(3, dtype=">f8"), [0.5]])
def test_u_refused(u):
    with pytest.raises(TypeError, match="^argument 'u': '.*' object cannot be converted to"):
        kk.inv_norm_cdf(u)


def _views(base):
    packed = np.zeros(len(base), dtype=[("pad", "u1"), ("v", "<u8")])
    packed["v"] = base
    ro = base.copy()
    ro.flags.writeable = False
    return {
        "contiguous": base,
        "step2": base[::2],
        "reversed": base[::-1],
        "reversed_step3": base[::-3],
        "broadcast": np.broadcast_to(base[3:4], (7,)),
        "read_only": ro,
        "packed_field": packed["v"],
        "equivalent_dtype": base.view(np.dtype("L")),
    }


@pytest.mark.parametrize("view_name", list(_views(np.arange(10, dtype=np.uint64))))
def test_views_are_read_in_index_order(view_name, rng):
    base = rng.integers(0, 2**64 - 1, size=41, dtype=np.uint64, endpoint=True)
    view = _views(base)[view_name]
    before = view.copy()
    assert np.array_equal(kk.keyed_hash(3, "v", view, 9), reference_hashes(3, "v", view.tolist(), 9))
    assert np.array_equal(view, before)
    if view_name == "packed_field":
        assert view.strides == (9,)


def test_memory_mapped_array(tmp_path):
    keys = np.arange(100, dtype=np.uint64)
    path = tmp_path / "keys.bin"
    keys.tofile(path)
    mapped = np.memmap(path, dtype=np.uint64, mode="r")
    assert np.array_equal(kk.keyed_hash(1, "m", mapped, 2), kk.keyed_hash(1, "m", keys, 2))
    assert np.array_equal(kk.inv_norm_cdf(mapped.view(np.float64)), kk.inv_norm_cdf(keys.view(np.float64)), equal_nan=True)


@pytest.mark.parametrize(
    "call, dtype",
    [
        (lambda a: kk.keyed_hash(1, "n", a, 0), np.uint64),
        (lambda a: kk.keyed_uniforms(1, "n", a, 0), np.float64),
        (lambda a: kk.inv_norm_cdf(a.view(np.float64)), np.float64),
    ],
)
@pytest.mark.parametrize("n", [0, 1, 5, 1000])
def test_result_arrays(call, dtype, n):
    keys = np.arange(n, dtype=np.uint64)
    before = sys.getrefcount(keys)
    result = call(keys)
    assert type(result) is np.ndarray
    assert result.dtype == dtype and result.dtype.isnative
    assert result.shape == (n,) and result.strides == (8,)
    flags = result.flags
    assert flags.c_contiguous and flags.f_contiguous and flags.writeable and flags.aligned
    assert not flags.owndata
    assert result.base is not None and type(result.base).__name__ == "BufferOwner"
    assert not np.shares_memory(result, keys)
    if n:
        result[:] = 0
        assert np.array_equal(keys, np.arange(n, dtype=np.uint64))
    assert sys.getrefcount(keys) == before


def test_buffer_owner_cannot_be_instantiated():
    owner_type = type(kk.keyed_hash(0, "n", np.arange(2, dtype=np.uint64), 0).base)
    with pytest.raises(TypeError):
        owner_type()


def test_result_outlives_views_and_owner():
    result = kk.inv_norm_cdf(np.linspace(0.1, 0.9, 9))
    view = result[2:5]
    expected = view.copy()
    del result
    assert np.array_equal(view, expected)


def test_reference_counts_unchanged_after_failures():
    keys = np.arange(4, dtype=np.uint64)
    bad = np.arange(4, dtype=np.int64)
    before_keys, before_bad = sys.getrefcount(keys), sys.getrefcount(bad)
    for _ in range(100):
        with pytest.raises(OverflowError):
            kk.keyed_hash(0, "n", keys, -1)  # fails after keys was accepted
        with pytest.raises(TypeError):
            kk.keyed_hash(0, "n", bad, 0)
        with pytest.raises(TypeError):
            kk.keyed_uniforms(0, 5, keys, 0)
    assert sys.getrefcount(keys) == before_keys
    assert sys.getrefcount(bad) == before_bad
