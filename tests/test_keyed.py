import numpy as np
import pytest

import kestrabel_kernels as kk
from conftest import reference_hashes, stream_state, to_unit

U64 = np.uint64


@pytest.mark.parametrize(
    "seed, namespace, keys, draw, expected",
    [
        (0, "abc", [0, 1, 2], 0, [0xA66B042C20233645, 0x87C91532C76CF91C, 0x6E7DB5C4A7036A4B]),
        (0, "abc", [0, 1, 2], 1, [0x6A047C09F647FE29, 0xA1AF0A882AB042B6, 0xE215AC0AF752FC92]),
        (42, "users", [1, 2, 3], 7, [0x3606F807068EEED7, 0x0240F839B5CEF3DF, 0xAAF674A7D8D15422]),
        (0, "", [0], 0, [0x037A9CB18A3D7127]),
        (0, "é", [0], 0, [0xFD4806B7F18EF80E]),
        (1, "abc", [0, 1, 2], 0, [0xB933103AA239ED9B, 0xA541935D96413581, 0x417502B4A2BBFEDF]),
    ],
)
def test_keyed_hash_worked_examples(seed, namespace, keys, draw, expected):
    result = kk.keyed_hash(seed, namespace, np.array(keys, dtype=U64), draw)
    assert result.dtype == U64
    assert result.tolist() == expected


def test_stream_state_worked_examples():
    assert stream_state(0, "abc") == 0xA4DC07A1E3377D2F
    assert stream_state(42, "users") == 0xD6F149BA639E9719


@pytest.mark.parametrize(
    "seed, namespace, keys, draw, expected",
    [
        (0, "abc", [0, 1, 2], 0, [0.6500704391220438, 0.5304120301220117, 0.4316056828602208]),
        (0, "abc", [0, 1, 2], 1, [0.4141309284516694, 0.6315771658361777, 0.8831431891224604]),
        (42, "users", [1, 2, 3], 7, [0.21104383632205853, 0.008803857888604771, 0.6678231153280809]),
    ],
)
def test_keyed_uniforms_worked_examples(seed, namespace, keys, draw, expected):
    result = kk.keyed_uniforms(seed, namespace, np.array(keys, dtype=U64), draw)
    assert result.dtype == np.float64
    assert result.tolist() == expected


def _key_for_hash(h, seed=5, namespace="edge", draw=0):
    """A key whose hash is h: invert the two output-function applications."""
    state = stream_state(seed, namespace)
    # keyed_mix(state, k, 0) = fin(fin(k ^ state)); invert fin twice.
    return inv_fin(inv_fin(h) ^ draw) ^ state


def inv_fin(z):
    M = (1 << 64) - 1

    def inv_xorshift(x, s):
        r = x
        for _ in range(64 // s + 1):
            r = x ^ (r >> s)
        return r

    z = inv_xorshift(z, 31)
    z = (z * pow(0x94D049BB133111EB, -1, 1 << 64)) & M
    z = inv_xorshift(z, 27)
    z = (z * pow(0xBF58476D1CE4E5B9, -1, 1 << 64)) & M
    z = inv_xorshift(z, 30)
    return z


@pytest.mark.parametrize(
    "h, expected",
    [
        (0, 5.551115123125783e-17),
        (1, 5.551115123125783e-17),
        (0x7FFFFFFFFFFFFFFF, 0.49999999999999994),
        (0x8000000000000000, 0.5),
        (0x8000000000000800, 0.5000000000000002),
        (0xFFFFFFFFFFFFF000, 0.9999999999999998),
        (0xFFFFFFFFFFFFF800, 1.0),
        (0xFFFFFFFFFFFFFFFF, 1.0),
    ],
)
def test_to_unit_edges_through_chosen_keys(h, expected):
    key = _key_for_hash(h)
    keys = np.array([key], dtype=U64)
    assert kk.keyed_hash(5, "edge", keys, 0).tolist() == [h]
    assert kk.keyed_uniforms(5, "edge", keys, 0).tolist() == [expected]


def test_key_equal_to_stream_state_hashes_to_zero():
    state = stream_state(0, "abc")
    keys = np.array([state], dtype=U64)
    assert kk.keyed_hash(0, "abc", keys, 0).tolist() == [0]
    assert kk.keyed_uniforms(0, "abc", keys, 0).tolist() == [2.0**-54]


@pytest.mark.parametrize("n", [0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 64, 1001])
def test_agrees_with_reference_chain_at_every_length(n, rng):
    # Lengths around vector widths and unrolling exercise the loop tails.
    keys = rng.integers(0, 2**64 - 1, size=n, dtype=U64, endpoint=True)
    expected = reference_hashes(77, "ns-ü", keys.tolist(), 2**64 - 1)
    hashes = kk.keyed_hash(77, "ns-ü", keys, 2**64 - 1)
    assert hashes.tolist() == expected
    uniforms = kk.keyed_uniforms(77, "ns-ü", keys, 2**64 - 1)
    assert uniforms.tolist() == [to_unit(h) for h in expected]


def test_uniforms_are_in_half_open_interval_and_independent_of_position(rng):
    keys = rng.integers(0, 2**64 - 1, size=200_000, dtype=U64, endpoint=True)
    u = kk.keyed_uniforms(9, "pos", keys, 3)
    assert u.min() > 0.0 and u.max() <= 1.0
    perm = rng.permutation(len(keys))
    assert np.array_equal(kk.keyed_uniforms(9, "pos", keys[perm], 3), u[perm])
    assert np.array_equal(kk.keyed_hash(9, "pos", keys[17:18], 3), kk.keyed_hash(9, "pos", keys, 3)[17:18])


def test_seed_and_draw_extremes():
    keys = np.arange(5, dtype=U64)
    top = 2**64 - 1
    assert kk.keyed_hash(top, "x", keys, top).tolist() == reference_hashes(top, "x", range(5), top)
