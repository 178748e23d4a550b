import threading

import numpy as np

import kestrabel_kernels as kk
from conftest import reference_hashes, spins_during


def test_threads_share_one_input_array(rng):
    keys = rng.integers(0, 2**64 - 1, size=300_000, dtype=np.uint64, endpoint=True)
    expected_hash = kk.keyed_hash(4, "t", keys, 1)
    expected_u = kk.keyed_uniforms(4, "t", keys, 1)
    expected_q = kk.inv_norm_cdf(expected_u)
    results, errors = [], []

    def work():
        try:
            for _ in range(5):
                h = kk.keyed_hash(4, "t", keys, 1)
                u = kk.keyed_uniforms(4, "t", keys, 1)
                q = kk.inv_norm_cdf(u)
                results.append(np.array_equal(h, expected_hash) and np.array_equal(u, expected_u)
                               and np.array_equal(q, expected_q, equal_nan=True))
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert results == [True] * 40
    assert expected_hash[:5].tolist() == reference_hashes(4, "t", keys[:5].tolist(), 1)


def test_other_python_threads_run_while_a_kernel_computes():
    keys = np.arange(30_000_000, dtype=np.uint64)
    assert spins_during(lambda: kk.keyed_hash(1, "gil", keys, 0)) > 0
