"""Numeric kernels against what a NumPy user would write instead, side by side in one run.

Prints the median time of several runs of each contender on the same input and the ratios the
project tracks. Usage: python bench/bench_numeric.py [--n 5000000] [--repeat 9]
"""
import argparse
import os
import statistics
import threading
import time

import numpy as np

import kestrabel_kernels as kk

try:
    from scipy.special import ndtri
except ImportError:  # scipy is optional for the other comparisons
    ndtri = None


def median_time(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def numpy_chain(seed, namespace, keys, draw):
    """The keyed chain written with NumPy array operations (uint64 arithmetic wraps)."""
    m1, m2 = np.uint64(0xBF58476D1CE4E5B9), np.uint64(0x94D049BB133111EB)

    def fin(z):
        z = z ^ (z >> np.uint64(30))
        z = z * m1
        z = z ^ (z >> np.uint64(27))
        z = z * m2
        return z ^ (z >> np.uint64(31))

    h = 0xCBF29CE484222325
    for b in namespace.encode():
        h = ((h ^ b) * 0x100000001B3) & ((1 << 64) - 1)
    state = fin(np.array([seed], dtype=np.uint64) ^ np.uint64(0x9E3779B97F4A7C15))
    state = fin(state ^ np.uint64(h))
    return fin(fin(keys ^ state) ^ np.uint64(draw))


def thread_throughput(threads, n_per_thread, repeat):
    arrays = [np.arange(i * n_per_thread, (i + 1) * n_per_thread, dtype=np.uint64) for i in range(threads)]

    def run_all():
        workers = [threading.Thread(target=kk.keyed_hash, args=(1, "t", a, 0)) for a in arrays]
        for w in workers:
            w.start()
        for w in workers:
            w.join()

    elapsed = median_time(run_all, repeat)
    return threads * n_per_thread / elapsed


def plot_thread_scaling(path, repeat):
    """Throughput of each kernel against the number of threads, saved as a PNG."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    counts = list(range(1, min(8, os.cpu_count() or 1) + 1))
    kernels = {
        "keyed_hash": lambda a: kk.keyed_hash(1, "t", a, 0),
        "keyed_uniforms": lambda a: kk.keyed_uniforms(1, "t", a, 0),
        "inv_norm_cdf": lambda a: kk.inv_norm_cdf(a),
    }
    fig, ax = plt.subplots(figsize=(6, 4))
    for name, kernel in kernels.items():
        rates = []
        for threads in counts:
            if name == "inv_norm_cdf":
                arrays = [np.random.default_rng(i).random(1_000_000) for i in range(threads)]
            else:
                arrays = [np.arange(i * 1_000_000, (i + 1) * 1_000_000, dtype=np.uint64) for i in range(threads)]

            def run_all():
                workers = [threading.Thread(target=kernel, args=(a,)) for a in arrays]
                for w in workers:
                    w.start()
                for w in workers:
                    w.join()

            rates.append(threads * 1_000_000 / median_time(run_all, repeat) / 1e6)
        ax.plot(counts, rates, marker="o", label=name)
    ax.set_xlabel("threads, each on its own array of 1M elements")
    ax.set_ylabel("million elements per second")
    ax.set_title("kestrabel_kernels throughput by thread count")
    ax.grid(True, alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    print(f"plot written to {path}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=5_000_000)
    parser.add_argument("--repeat", type=int, default=9)
    parser.add_argument("--plot", metavar="PNG", help="also plot throughput against thread count")
    args = parser.parse_args()
    n, repeat = args.n, args.repeat
    rng = np.random.default_rng(1)
    keys = rng.integers(0, 2**64 - 1, size=n, dtype=np.uint64, endpoint=True)
    probabilities = rng.random(n)

    with np.errstate(over="ignore"):
        assert np.array_equal(numpy_chain(7, "bench", keys[:1000], 3), kk.keyed_hash(7, "bench", keys[:1000], 3))
        rows = []
        t_kk = median_time(lambda: kk.keyed_hash(7, "bench", keys, 3), repeat)
        t_np = median_time(lambda: numpy_chain(7, "bench", keys, 3), repeat)
        t_copy = median_time(keys.copy, repeat)
    rows.append(("keyed_hash vs NumPy chain", t_kk, t_np, t_np / t_kk, ">= 12"))
    rows.append(("keyed_hash vs ndarray.copy()", t_kk, t_copy, t_kk / t_copy, "<= 3 (time ratio)"))

    gen = np.random.Generator(np.random.PCG64(1))
    t_ku = median_time(lambda: kk.keyed_uniforms(7, "bench", keys, 3), repeat)
    t_pcg = median_time(lambda: gen.random(n), repeat)
    rows.append(("keyed_uniforms vs PCG64.random", t_ku, t_pcg, t_pcg / t_ku, ">= 2"))

    t_inv = median_time(lambda: kk.inv_norm_cdf(probabilities), repeat)
    if ndtri is not None:
        t_ndtri = median_time(lambda: ndtri(probabilities), repeat)
        rows.append(("inv_norm_cdf vs scipy ndtri", t_inv, t_ndtri, t_ndtri / t_inv, ">= 8"))

    threads = min(4, os.cpu_count() or 1)
    single = thread_throughput(1, 1_000_000, repeat)
    multi = thread_throughput(threads, 1_000_000, repeat)
    scaling = multi / (threads * single)

    print(f"n = {n:,}, median of {repeat} runs")
    print(f"{'comparison':34} {'module s':>10} {'other s':>10} {'ratio':>8}  target")
    for name, a, b, ratio, target in rows:
        print(f"{name:34} {a:10.5f} {b:10.5f} {ratio:8.2f}  {target}")
    print(f"{'threads: ' + str(threads) + ' x 1M keys':34} {'':10} {'':10} {scaling:8.2f}  >= 0.6 of linear "
          f"({multi / 1e6:.0f} vs {single / 1e6:.0f} M keys/s)")
    if args.plot:
        plot_thread_scaling(args.plot, repeat)


if __name__ == "__main__":
    main()
