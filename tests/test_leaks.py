"""Every entry called many thousands of times, on success and on failure paths: the process's
resident size stays flat after a warm-up, no file descriptor stays open, and the reference
counts of the arguments are what they were."""
import collections
import gc
import os
import sys

import numpy as np
import pytest

import kestrabel_kernels as kk
from kestrabel import _native as native

PAGE = os.sysconf("SC_PAGE_SIZE")
TOLERANCE = 1 << 20  # bytes of growth allowed in one measuring window


def under_asan():
    with open("/proc/self/maps") as maps:
        return any("asan" in line for line in maps)


def rss():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def swallow(call, *exceptions):
    def run():
        try:
            call()
        except exceptions:
            pass
        else:
            raise AssertionError("no exception")
    return run


@pytest.fixture(scope="module")
def docs(tmp_path_factory):
    # long names make every error message, and so any leaked one, large
    folder = tmp_path_factory.mktemp("leaks-" + "x" * 150)
    paths = {}

    def write(name, data):
        paths[name] = str(folder / (name + ".xml"))
        with open(paths[name], "wb") as f:
            f.write(data)

    write("good", b"<r>" + b"".join(b"<rec><id>%d</id><v>text &amp; more</v><w/></rec>" % i for i in range(300)) + b"</r>")
    write("mismatch", b"<r><rec><a>1</b></rec></r>")
    write("syntax", b"<r><rec><a>1</a></rec><!-- open")
    # the first call fails inside a record, leaving it half built; later calls go on with it
    write("bad_reference", b"<r><rec><a>1</a><b>&bad;</b><c>" + b"x" * 5000 + b"</c></rec></r>")
    write("unfinished", b"<r><rec>" + b"<n><m>text</m>" * 1000)  # the file ends inside a record
    paths["missing"] = str(folder / "missing.xml")
    return paths


def cases(docs):
    keys = np.arange(50_000, dtype=np.uint64)
    u = np.linspace(0.001, 0.999, 50_000)
    out_f64 = np.empty(50_000)
    scratch = u.copy()
    # objects made at run time, so their reference counts are their own
    namespace = "leak-namespace-" + str(os.getpid())
    seed = 2**63 + os.getpid()
    rows = 2**40 + 3
    good = docs["good"]

    def stream_all():
        assert sum(len(b[1][0]) for b in kk.stream_xml_file(good, 7)) == 300

    def abandon_after_one_batch():
        it = kk.stream_xml_file(good, 7)
        next(it)

    def abandon_half_built_record():
        it = kk.stream_xml_file(docs["bad_reference"], 10)
        try:
            next(it)
        except ValueError:
            pass

    def read_unfinished_record():
        assert list(kk.stream_xml_file(docs["unfinished"], rows)) == []

    def exhausted_iterator():
        it = kk.stream_xml_file(docs["mismatch"], 1)
        for _ in range(3):
            try:
                next(it)
            except (ValueError, StopIteration):
                pass
        assert iter(it) is it

    def error_then_going_on():
        it = kk.stream_xml_file(docs["bad_reference"], 10)
        outcomes = []
        for _ in range(3):
            try:
                outcomes.append(next(it))
            except (ValueError, StopIteration) as e:
                outcomes.append(type(e))
        assert outcomes[0] is ValueError and outcomes[2] is StopIteration

    def arrow_batches_and_capsules():
        total = 0
        for batch in native.read_batches(good, 7):
            total += batch.num_rows
            batch.__arrow_c_schema__()
            batch.__arrow_c_array__()  # released unconsumed
            batch.__arrow_c_stream__()
            batch.to_lists()
        assert total == 300

    def arrow_imported():
        pa = pytest.importorskip("pyarrow", exc_type=ImportError)
        for batch in native.read_batches(good, 100):
            pa.record_batch(batch).column(0)
            pa.table(batch)

    def arrow_error_then_going_on():
        it = native.read_batches(docs["bad_reference"], 10)
        for _ in range(3):
            try:
                next(it)
            except (ValueError, StopIteration):
                pass

    def text_cells_and_rows():
        for batch in native.read_batches(good, 7):
            for fmt in ("csv", "jsonl"):
                encoder = native.text_rows(fmt, ["id", "v", "w"])
                encoder.header()
                assert encoder.rows(native.text_cells(batch, fmt))[1] == batch.num_rows

    csv_rows = native.text_rows("csv", ["id"])
    cut_cells = b"\1" + b"\0" * 29

    # (id, call, calls per window, arguments whose reference counts must not change)
    return [
        ("keyed_hash", lambda: kk.keyed_hash(seed, namespace, keys, 3), 1500, [keys, namespace, seed]),
        ("keyed_uniforms", lambda: kk.keyed_uniforms(seed, namespace, keys, 3), 1500, [keys, namespace, seed]),
        ("inv_norm_cdf", lambda: kk.inv_norm_cdf(u), 1500, [u]),
        ("keys_not_an_array", swallow(lambda: kk.keyed_hash(seed, namespace, [1, 2, 3], 3), TypeError), 20_000,
         [namespace, seed]),
        ("keys_wrong_dtype", swallow(lambda: kk.keyed_uniforms(seed, namespace, u, 3), TypeError), 20_000,
         [namespace, seed, u]),
        ("u_two_dimensional", swallow(lambda: kk.inv_norm_cdf(keys.reshape(2, -1)), TypeError), 20_000, [keys]),
        ("seed_a_float", swallow(lambda: kk.keyed_hash(1.5, namespace, keys, 3), TypeError), 20_000,
         [namespace, keys]),
        ("seed_negative", swallow(lambda: kk.keyed_hash(-seed, namespace, keys, 3), OverflowError), 20_000,
         [namespace, keys]),
        ("namespace_surrogate", swallow(lambda: kk.keyed_hash(seed, "\udc80", keys, 3), UnicodeEncodeError), 20_000,
         [seed, keys]),
        ("too_many_arguments", swallow(lambda: kk.keyed_hash(seed, namespace, keys, 3, 4), TypeError), 20_000,
         [seed, namespace, keys]),
        ("unexpected_keyword", swallow(lambda: kk.keyed_hash(seed, namespace, keys, draw=3, mode=1), TypeError),
         20_000, [seed, namespace, keys]),
        ("missing_arguments", swallow(lambda: kk.keyed_uniforms(seed, namespace), TypeError), 20_000,
         [seed, namespace]),
        ("fused_keyed_hash", lambda: native.keyed_hash(seed, namespace, keys[::2], 3, None, 2), 1500,
         [keys, namespace, seed]),
        ("fused_uniforms_into_out", lambda: native.keyed_uniforms(seed, namespace, keys, 3, out_f64, 1), 1500,
         [keys, namespace, seed, out_f64]),
        ("fused_cdf_overlapping_out", lambda: native.inv_norm_cdf(scratch[1:], scratch[:-1], 3), 1500, [scratch]),
        ("fused_out_wrong_length", swallow(lambda: native.inv_norm_cdf(u, out_f64[1:], 1), ValueError), 20_000,
         [u, out_f64]),
        ("fused_out_wrong_dtype", swallow(lambda: native.keyed_hash(seed, namespace, keys, 3, out_f64, 1), TypeError),
         20_000, [keys, namespace, seed, out_f64]),
        ("count", lambda: kk.count_xml_records(good), 5000, [good]),
        ("count_missing_file", swallow(lambda: kk.count_xml_records(docs["missing"]), ValueError), 20_000,
         [docs["missing"]]),
        ("count_parse_error", swallow(lambda: kk.count_xml_records(docs["mismatch"]), ValueError), 20_000,
         [docs["mismatch"]]),
        ("count_nul_in_path", swallow(lambda: kk.count_xml_records(good + "\0"), ValueError), 20_000, [good]),
        ("count_path_not_str", swallow(lambda: kk.count_xml_records(seed), TypeError), 20_000, [seed]),
        ("stream_to_the_end", stream_all, 1500, [good]),
        ("stream_abandoned", abandon_after_one_batch, 5000, [good]),
        ("stream_abandoned_in_a_record", abandon_half_built_record, 5000, [docs["bad_reference"]]),
        ("stream_unfinished_record", read_unfinished_record, 1000, [docs["unfinished"], rows]),
        ("stream_exhausted", exhausted_iterator, 10_000, [docs["mismatch"]]),
        ("stream_error_and_go_on", error_then_going_on, 5000, [docs["bad_reference"]]),
        ("stream_missing_file", swallow(lambda: kk.stream_xml_file(docs["missing"], rows), ValueError), 20_000,
         [docs["missing"], rows]),
        ("stream_syntax_error", swallow(lambda: list(kk.stream_xml_file(docs["syntax"], rows)), ValueError), 10_000,
         [docs["syntax"], rows]),
        ("stream_negative_rows", swallow(lambda: kk.stream_xml_file(good, -rows), OverflowError), 20_000, [good]),
        ("stream_rows_a_float", swallow(lambda: kk.stream_xml_file(good, 1.5), TypeError), 20_000, [good]),
        ("no_constructor", swallow(lambda: kk.XmlBatchIter(), TypeError), 20_000, []),
        ("arrow_batches_and_capsules", arrow_batches_and_capsules, 1000, [good]),
        ("arrow_imported_by_pyarrow", arrow_imported, 1000, [good]),
        ("arrow_error_and_go_on", arrow_error_then_going_on, 5000, [docs["bad_reference"]]),
        ("arrow_missing_file", swallow(lambda: native.read_batches(docs["missing"], rows), ValueError), 20_000,
         [docs["missing"], rows]),
        ("text_cells_and_rows", text_cells_and_rows, 500, [good]),
        ("text_rows_cut_cells", swallow(lambda: csv_rows.rows(cut_cells), ValueError), 20_000, [csv_rows, cut_cells]),
        ("text_cells_not_a_batch", swallow(lambda: native.text_cells(seed, "csv"), TypeError), 20_000, [seed]),
    ]


CASE_IDS = [c[0] for c in cases(collections.defaultdict(str))]


@pytest.mark.parametrize("case", CASE_IDS)
def test_no_growth(docs, case):
    _, call, n, tracked = next(c for c in cases(docs) if c[0] == case)
    counts = [sys.getrefcount(obj) for obj in tracked]
    for _ in range(n // 4):  # warm-up: caches, allocator pools, NumPy's API table
        call()
    gc.collect()
    descriptors = open_descriptors()
    growth = []
    for _ in range(2):
        before = rss()
        for _ in range(n):
            call()
        gc.collect()
        growth.append(rss() - before)
    assert open_descriptors() == descriptors
    assert [sys.getrefcount(obj) for obj in tracked] == counts
    if not under_asan():  # its quarantine of freed memory makes the resident size grow anyway
        # a leak grows the process in every window; noise does not
        assert min(growth) <= TOLERANCE, f"resident size grew by {growth} bytes over {n} calls per window"
