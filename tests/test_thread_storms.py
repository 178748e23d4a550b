"""Many threads at once: on one shared iterator, and on kernels and separate iterators."""
import faulthandler
import threading
import time

import numpy as np
import pytest

import kestrabel_kernels as kk
from conftest import reference_hashes

N_RECORDS = 40_000


@pytest.fixture(autouse=True)
def hang_guard():
    faulthandler.dump_traceback_later(600, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture(scope="module")
def numbered(tmp_path_factory):
    """Records numbered in document order, with enough text that each batch takes a while."""
    path = tmp_path_factory.mktemp("storm") / "numbered.xml"
    body = b"".join(b"<rec><n>%d</n><pad>%s</pad><x><y>&lt;%d&gt;</y></x></rec>\n" % (i, b"p" * (i % 50), i)
                    for i in range(N_RECORDS))
    path.write_bytes(b"<root>\n" + body + b"</root>\n")
    return str(path)


def run_threads(count, target):
    errors = []
    start = threading.Barrier(count)

    def body(index):
        try:
            start.wait()
            target(index)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_eight_threads_share_one_iterator(numbered):
    it = kk.stream_xml_file(numbered, 97)
    batches, refused, refused_iter = [], [0], [0]
    lock = threading.Lock()

    def work(index):
        while True:
            if index % 2 == 0:
                # __iter__ on a busy iterator is refused too, with its own message
                try:
                    assert iter(it) is it
                except RuntimeError as e:
                    assert e.args == ("Already mutably borrowed",)
                    with lock:
                        refused_iter[0] += 1
            try:
                batch = next(it)
            except StopIteration:
                return
            except RuntimeError as e:
                assert e.args == ("Already borrowed",)
                with lock:
                    refused[0] += 1
                time.sleep(0)  # let the reading thread have the interpreter lock back
                continue
            with lock:
                batches.append(batch)

    run_threads(8, work)
    numbers = []
    for names, columns in batches:
        assert names == ["n", "pad", "y"]
        n = [int(v) for v in columns[0]]
        # each batch holds consecutive records in document order, with their own values
        assert n == list(range(n[0], n[0] + len(n)))
        assert columns[2] == [f"<{i}>" for i in n]
        assert columns[1] == [("p" * (i % 50)) or None for i in n]
        numbers.extend(n)
    assert sorted(numbers) == list(range(N_RECORDS))  # every record exactly once
    assert all(len(b[1][0]) == 97 for b in batches if int(b[1][0][0]) + 97 <= N_RECORDS)
    assert refused[0] > 0, "the threads never met inside the iterator"
    # the iterator is free and exhausted afterwards
    assert iter(it) is it
    with pytest.raises(StopIteration):
        next(it)


def test_kernels_and_separate_iterators_at_once(numbered, rng):
    keys = rng.integers(0, 2**64 - 1, size=200_000, dtype=np.uint64, endpoint=True)
    u = rng.random(200_000)
    # expected values, computed before any thread starts
    hashes = kk.keyed_hash(11, "storm", keys, 2)
    uniforms = kk.keyed_uniforms(11, "storm", keys, 2)
    quantiles = kk.inv_norm_cdf(u)
    assert hashes[:4].tolist() == reference_hashes(11, "storm", keys[:4].tolist(), 2)
    expected_batches = list(kk.stream_xml_file(numbered, 1000))
    assert sum(len(b[1][0]) for b in expected_batches) == N_RECORDS

    def work(index):
        for round_ in range(3):
            kind = (index + round_) % 4
            if kind == 0:
                assert np.array_equal(kk.keyed_hash(11, "storm", keys, 2), hashes)
                assert np.array_equal(kk.keyed_uniforms(11, "storm", keys, 2), uniforms)
            elif kind == 1:
                assert np.array_equal(kk.inv_norm_cdf(u), quantiles)
            elif kind == 2:
                assert list(kk.stream_xml_file(numbered, 1000)) == expected_batches
            else:
                assert kk.count_xml_records(numbered) == N_RECORDS
                # an iterator left after a few batches, while the others keep reading
                it = kk.stream_xml_file(numbered, 1000)
                assert [next(it) for _ in range(3)] == expected_batches[:3]

    run_threads(12, work)
    # the inputs were only read
    assert np.array_equal(kk.keyed_hash(11, "storm", keys, 2), hashes)
