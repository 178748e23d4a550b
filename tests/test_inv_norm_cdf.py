import math
import struct

import numpy as np
import pytest

import kestrabel_kernels as kk

TABLE = [
    (0.975, 1.959963986120195),
    (0.025, -1.959963986120195),
    (0.3, -0.5244005132792953),
    (0.7, 0.5244005132792952),
    (0.01, -2.326347874388028),
    (0.99, 2.326347874388028),
    (0.02425, -1.9729610490848712),
    (0.024249999999999997, -1.972961053530962),
    (0.97575, 1.9729610490848712),
    (0.9757500000000001, 1.9729610535309645),
    (1e-10, -6.36134089949508),
    (0.9999999999, 6.361340886788448),
    (5e-324, -38.46740568497968),
    (0.9999999999999999, 8.209536145151493),
]


def bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def acklam(p):
    """The approximation written out in Python floats, one IEEE operation at a time."""
    a = [-39.69683028665376, 220.9460984245205, -275.9285104469687, 138.357751867269, -30.66479806614716,
         2.506628277459239]
    b = [-54.47609879822406, 161.5858368580409, -155.6989798598866, 66.80131188771972, -13.28068155288572]
    c = [-0.007784894002430293, -0.3223964580411365, -2.400758277161838, -2.549732539343734, 4.374664141464968,
         2.938163982698783]
    d = [0.007784695709041462, 0.3224671290700398, 2.445134137142996, 3.754408661907416]
    if not (0.0 < p < 1.0):
        return math.nan

    def tail(q):
        n = ((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]
        den = (((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0
        return n, den

    if p < 0.02425:
        n, den = tail(math.sqrt(math.log(p) * -2.0))
        return n / den
    if p <= 0.97575:
        q = p + -0.5
        r = q * q
        n = ((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]
        den = ((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0
        return (q * n) / den
    n, den = tail(math.sqrt(math.log(1.0 - p) * -2.0))
    return -n / den


def test_table_bit_for_bit():
    p = np.array([x for x, _ in TABLE])
    result = kk.inv_norm_cdf(p)
    assert [bits(x) for x in result.tolist()] == [bits(y) for _, y in TABLE]


def test_half_is_positive_zero():
    (z,) = kk.inv_norm_cdf(np.array([0.5])).tolist()
    assert bits(z) == 0


NAN_BITS = 0x7FF8000000000000


@pytest.mark.parametrize(
    "p",
    [0.0, -0.0, 1.0, -0.5, 2.0, math.inf, -math.inf, math.nan, -math.nan,
     struct.unpack("<d", struct.pack("<Q", 0x7FF0000000000001))[0],
     struct.unpack("<d", struct.pack("<Q", 0xFFF8DEADBEEF0000))[0], 1.0000000000000002, -5e-324],
)
def test_out_of_domain_is_the_positive_quiet_nan(p):
    values = np.array([0.5] * 9 + [p] + [0.25] * 6)  # in the middle of a vector-sized run
    result = kk.inv_norm_cdf(values)
    assert bits(result[9]) == NAN_BITS


def test_matches_the_written_out_approximation(rng):
    p = np.concatenate([
        rng.random(20_000),
        rng.random(3_000) * 0.05,
        1.0 - rng.random(3_000) * 0.05,
        10.0 ** rng.uniform(-300, -2, 2_000),
        np.nextafter(np.array([0.02425, 0.97575]), 0.0),
        np.nextafter(np.array([0.02425, 0.97575]), 1.0),
    ])
    rng.shuffle(p)
    result = kk.inv_norm_cdf(p)
    expected = [acklam(x) for x in p.tolist()]
    got = result.tolist()
    mismatches = [(x, g, e) for x, g, e in zip(p.tolist(), got, expected) if bits(g) != bits(e)]
    assert mismatches == []


def test_strided_and_reversed_views():
    base = np.linspace(0.001, 0.999, 101)
    before = base.copy()
    assert np.array_equal(kk.inv_norm_cdf(base[::-2]), kk.inv_norm_cdf(base.copy()[::-2].copy()))
    assert np.array_equal(base, before)


def test_empty_input():
    result = kk.inv_norm_cdf(np.array([], dtype=np.float64))
    assert result.shape == (0,) and result.dtype == np.float64


def test_result_is_a_new_array():
    p = np.array([0.1, 0.2])
    assert kk.inv_norm_cdf(p) is not p
