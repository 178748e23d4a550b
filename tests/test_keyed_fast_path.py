"""kestrabel.keyed_hash / keyed_uniforms / inv_norm_cdf through kestrabel._native: the fused
pass over input of any stride, out=, threads=, and agreement bit for bit with kestrabel_kernels."""

import sys
import threading
import time

import numpy as np
import pandas as pd
import pytest

import kestrabel
import kestrabel_kernels as kk
from conftest import reference_hashes, to_unit

# More than three threads' minimum share, so threads=3 really splits the call, and not a
# multiple of any vector width or block.
N = 3 * 32768 + 1029


def _bits(a):
    return np.ascontiguousarray(a).view(np.uint64)


def _probabilities(rng, n):
    """Uniform values with tail values, both boundaries and out-of-domain ones mixed in."""
    u = rng.random(n)
    special = np.array([0.0, -0.0, 1.0, np.nan, -np.inf, 1e-300, 5e-324, 0.02425, 0.97575, 1 - 2**-53, 2.0])
    u[:: 97] = rng.choice(special, size=u[:: 97].size)
    u[1::13] = rng.random(u[1::13].size) * 0.03  # lower tail
    return u


def _views(base):
    """Views of one buffer with every kind of stride: name, view."""
    packed = np.zeros(len(base), dtype=[("tag", "u1"), ("value", base.dtype)])
    packed["value"] = base
    raw = np.zeros(len(base) * 8 + 1, dtype=np.uint8)
    misaligned = raw[1:].view(base.dtype)
    misaligned[:] = base
    read_only = base.copy()
    read_only.flags.writeable = False
    return [
        ("contiguous", base),
        ("step 2", base[::2]),
        ("reversed", base[::-1]),
        ("broadcast", np.broadcast_to(base[5], (len(base),))),
        ("packed field, stride 9", packed["value"]),
        ("misaligned", misaligned),
        ("read-only", read_only),
        ("empty", base[:0]),
        ("one element", base[7:8]),
    ]


KERNELS = {
    "keyed_hash": (lambda a, **kw: kestrabel.keyed_hash(9, "fast", a, 4, **kw),
                   lambda a: kk.keyed_hash(9, "fast", a, 4), np.uint64),
    "keyed_uniforms": (lambda a, **kw: kestrabel.keyed_uniforms(9, "fast", a, 4, **kw),
                       lambda a: kk.keyed_uniforms(9, "fast", a, 4), np.float64),
    "inv_norm_cdf": (lambda a, **kw: kestrabel.inv_norm_cdf(a, **kw), kk.inv_norm_cdf, np.float64),
}


@pytest.fixture(scope="module")
def inputs():
    rng = np.random.default_rng(14)
    keys = rng.integers(0, 2**64 - 1, size=N, dtype=np.uint64, endpoint=True)
    return {"keys": keys, "u": _probabilities(rng, N)}


@pytest.mark.parametrize("name", KERNELS)
@pytest.mark.parametrize("threads", [1, 3, 0, 64])
def test_every_view_and_thread_count_matches_kestrabel_kernels(inputs, name, threads):
    fast, copying, dtype = KERNELS[name]
    base = inputs["u"] if name == "inv_norm_cdf" else inputs["keys"]
    for label, view in _views(base):
        expected = copying(view)
        got = fast(view, threads=threads)
        assert got.dtype == dtype and got.shape == view.shape, label
        assert np.array_equal(_bits(got), _bits(expected)), label
        out = np.full(len(view), 3, dtype=dtype)
        assert fast(view, out=out, threads=threads) is out, label
        assert np.array_equal(_bits(out), _bits(expected)), label


def test_fast_path_worked_examples():
    keys = np.array([0, 1, 2], dtype=np.uint64)
    assert kestrabel.keyed_hash(0, "abc", keys, 0).tolist() == reference_hashes(0, "abc", [0, 1, 2], 0)
    assert kestrabel.keyed_uniforms(42, "users", [1, 2, 3], 7).tolist() == [
        to_unit(h) for h in reference_hashes(42, "users", [1, 2, 3], 7)
    ]
    q = kestrabel.inv_norm_cdf([0.5, 0.975, 5e-324, 0.9999999999999999, 0.0])
    assert q[:4].tolist() == [0.0, 1.959963986120195, -38.46740568497968, 8.209536145151493]
    assert _bits(q[4:]).tolist() == [0x7FF8000000000000]


@pytest.mark.parametrize("name", KERNELS)
def test_in_place_and_overlapping_out(inputs, name):
    fast, copying, dtype = KERNELS[name]
    base = (inputs["u"] if name == "inv_norm_cdf" else inputs["keys"]).copy()
    expected = copying(base)
    if dtype == base.dtype:  # the input itself as out
        a = base.copy()
        assert fast(a, out=a, threads=3) is a
        assert np.array_equal(_bits(a), _bits(expected))
        # Shifted views of one buffer: the result is as if the input had been read first.
        a = base.copy()
        fast(a[1:], out=a[:-1], threads=2)
        assert np.array_equal(_bits(a[:-1]), _bits(copying(base[1:])))
        a = base.copy()
        fast(a[::-1], out=a, threads=2)
        assert np.array_equal(_bits(a), _bits(copying(base[::-1])))
    else:  # keyed_uniforms into the memory of its own uint64 keys
        a = base.copy()
        fast(a, out=a.view(np.float64))
        assert np.array_equal(a, _bits(expected))


@pytest.mark.parametrize("name", KERNELS)
def test_out_errors_name_the_argument(name):
    fast, _, dtype = KERNELS[name]
    other = np.float32 if dtype == np.float64 else np.int64
    x = np.arange(10, dtype=np.uint64) if name != "inv_norm_cdf" else np.linspace(0.1, 0.9, 10)
    read_only = np.empty(10, dtype=dtype)
    read_only.flags.writeable = False
    cases = [
        ([0.0] * 10, TypeError),
        (np.empty(10, dtype=other), TypeError),
        (np.empty(10, dtype=np.dtype(dtype).newbyteorder(">")), TypeError),
        (np.empty((2, 5), dtype=dtype), TypeError),
        (np.empty(9, dtype=dtype), ValueError),
        (np.empty(20, dtype=dtype)[::2], ValueError),
        (read_only, ValueError),
    ]
    for out, error in cases:
        with pytest.raises(error, match="argument 'out'"):
            fast(x, out=out)


@pytest.mark.parametrize("threads, error", [(-1, ValueError), (1.5, TypeError), ("2", TypeError)])
def test_thread_count_errors(threads, error):
    with pytest.raises(error, match="threads"):
        kestrabel.inv_norm_cdf([0.5], threads=threads)


def test_shapes_series_and_lists_keep_their_handling():
    keys = np.arange(12, dtype=np.int32).reshape(3, 4)
    expected = kk.keyed_hash(1, "s", np.arange(12, dtype=np.uint64), 2).reshape(3, 4)
    assert np.array_equal(kestrabel.keyed_hash(1, "s", keys, 2, threads=2), expected)
    out = np.empty((3, 4), dtype=np.uint64)
    assert kestrabel.keyed_hash(1, "s", keys, 2, out=out) is out
    assert np.array_equal(out, expected)
    with pytest.raises(ValueError, match="argument 'out'"):
        kestrabel.keyed_hash(1, "s", keys, 2, out=np.empty((4, 3), dtype=np.uint64))
    with pytest.raises(ValueError, match="argument 'out'"):
        kestrabel.keyed_hash(1, "s", keys, 2, out=np.empty((3, 8), dtype=np.uint64)[:, ::2])

    series = pd.Series([3, 1, 2], index=["c", "a", "b"], dtype="Int64", name="ids")
    u = kestrabel.keyed_uniforms(0, "abc", series, 0, threads=0)
    assert isinstance(u, pd.Series) and list(u.index) == ["c", "a", "b"] and u.name == "ids"
    assert u.tolist() == kk.keyed_uniforms(0, "abc", np.array([3, 1, 2], dtype=np.uint64), 0).tolist()
    q = kestrabel.inv_norm_cdf(pd.Series([0.5, None, 0.975]))
    assert q.iloc[0] == 0.0 and np.isnan(q.iloc[1]) and q.iloc[2] == 1.959963986120195
    with pytest.raises(ValueError, match="missing"):
        kestrabel.keyed_hash(0, "abc", [1, None], 0, threads=2)


def test_results_are_new_arrays_and_inputs_unchanged(inputs):
    keys = inputs["keys"][:1000].copy()
    before = keys.copy()
    refs = sys.getrefcount(keys)
    h = kestrabel.keyed_hash(1, "r", keys, 0)
    assert h.flags.c_contiguous and h.flags.writeable and not np.shares_memory(h, keys)
    assert np.array_equal(keys, before)
    assert sys.getrefcount(keys) == refs


def test_other_python_threads_run_during_the_fused_pass():
    keys = np.arange(30_000_000, dtype=np.uint64)
    counter = [0]
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            counter[0] += 1
            time.sleep(0)

    old = sys.getswitchinterval()
    sys.setswitchinterval(100.0)  # the caller keeps the lock unless the call releases it
    thread = threading.Thread(target=spin)
    try:
        thread.start()
        time.sleep(0.05)
        before = counter[0]
        kestrabel.keyed_hash(1, "gil", keys, 0, threads=2)
        during = counter[0] - before
    finally:
        stop.set()
        sys.setswitchinterval(old)
        thread.join()
    assert during > 0
