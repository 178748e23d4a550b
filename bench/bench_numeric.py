"""Numeric kernels against what a NumPy user would write instead, side by side in one run.

Two paths of the module are measured: kestrabel_kernels (a private copy of the input taken with
the interpreter lock held, then transformed without it) and the fused path of the kestrabel
package (kestrabel.keyed_hash & co.: one pass from the input to the result, lock released,
optionally into out= and over threads=). The contenders of one comparison run interleaved, run
by run, in a rotating order, so that a change in the machine's load hits all of them alike; the
medians are printed side by side with the ratios the project tracks.

Accuracy differs: Acklam's approximation (inv_norm_cdf) has a relative error up to 1.15e-9,
coarser than scipy.special.ndtri's (close to double precision); the comparison is of speed only.

Usage: python bench/bench_numeric.py [--n 5000000] [--repeat 11] [--plot PNG]
"""
import argparse
import os
import statistics
import threading
import time

import numpy as np

import kestrabel
import kestrabel_kernels as kk

try:
    from scipy.special import ndtri
except ImportError:  # scipy is optional for the other comparisons
    ndtri = None

M1, M2 = np.uint64(0xBF58476D1CE4E5B9), np.uint64(0x94D049BB133111EB)
S30, S27, S31 = np.uint64(30), np.uint64(27), np.uint64(31)


def interleaved(contenders, repeat):
    """Median seconds of each contender; every run calls each once, in a rotating order."""
    names = list(contenders)
    times = {name: [] for name in names}
    for name in names:  # one warm-up call each (page faults of first use, lazy imports)
        contenders[name]()
    for r in range(repeat):
        for k in range(len(names)):
            name = names[(r + k) % len(names)]
            t0 = time.perf_counter()
            contenders[name]()
            times[name].append(time.perf_counter() - t0)
    return {name: statistics.median(t) for name, t in times.items()}


def stream_word(seed, namespace):
    def fin(z):
        z ^= z >> 30
        z = (z * 0xBF58476D1CE4E5B9) & ((1 << 64) - 1)
        z ^= z >> 27
        z = (z * 0x94D049BB133111EB) & ((1 << 64) - 1)
        return z ^ (z >> 31)

    h = 0xCBF29CE484222325
    for b in namespace.encode():
        h = ((h ^ b) * 0x100000001B3) & ((1 << 64) - 1)
    return np.uint64(fin(fin(seed ^ 0x9E3779B97F4A7C15) ^ h))


def numpy_chain(seed, namespace, keys, draw):
    """The keyed chain in NumPy array operations, as written naively (a new array per step)."""

    def fin(z):
        z = z ^ (z >> S30)
        z = z * M1
        z = z ^ (z >> S27)
        z = z * M2
        return z ^ (z >> S31)

    return fin(fin(keys ^ stream_word(seed, namespace)) ^ np.uint64(draw))


def numpy_chain_out(seed, namespace, keys, draw, out, tmp):
    """The same chain with out= everywhere: two preallocated arrays, no allocation per step."""

    def fin(z):
        for shift, mult in ((S30, M1), (S27, M2)):
            np.right_shift(z, shift, out=tmp)
            np.bitwise_xor(z, tmp, out=z)
            np.multiply(z, mult, out=z)
        np.right_shift(z, S31, out=tmp)
        np.bitwise_xor(z, tmp, out=z)

    np.bitwise_xor(keys, stream_word(seed, namespace), out=out)
    fin(out)
    np.bitwise_xor(out, np.uint64(draw), out=out)
    fin(out)
    return out


def copy_then_in_place(source, buffer, in_place):
    """The two passes the copying path cannot avoid, each at its best: a warm copy of the input,
    then the fused loop over the copy in place. Their sum is the floor of kestrabel_kernels' time."""
    np.copyto(buffer, source.view(buffer.dtype))
    in_place(buffer)


# Calls each thread makes per timed run: starting and joining Python threads costs a sizeable
# fraction of one call on 1M elements, and would be timed as if it were the kernel's.
CALLS_PER_THREAD = 10


def python_threads(kernel, arrays, outs):
    def work(a, o):
        for _ in range(CALLS_PER_THREAD):
            kernel(a, o)

    workers = [threading.Thread(target=work, args=(a, o)) for a, o in zip(arrays, outs)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()


THREAD_KERNELS = {
    "keyed_hash": (np.uint64, lambda a, o: kk.keyed_hash(1, "t", a, 0),
                   lambda a, o: kestrabel.keyed_hash(1, "t", a, 0, out=o)),
    "keyed_uniforms": (np.float64, lambda a, o: kk.keyed_uniforms(1, "t", a, 0),
                       lambda a, o: kestrabel.keyed_uniforms(1, "t", a, 0, out=o)),
    "inv_norm_cdf": (np.float64, lambda a, o: kk.inv_norm_cdf(a), lambda a, o: kestrabel.inv_norm_cdf(a, out=o)),
}


def thread_inputs(name, threads, per_thread):
    if name == "inv_norm_cdf":
        arrays = [np.random.default_rng(i).random(per_thread) for i in range(threads)]
    else:
        arrays = [np.arange(i * per_thread, (i + 1) * per_thread, dtype=np.uint64) for i in range(threads)]
    return arrays, [np.empty(per_thread, dtype=THREAD_KERNELS[name][0]) for _ in range(threads)]


def thread_rates(name, counts, per_thread, repeat):
    """Million elements per second of k Python threads, each calling the kernel on its own
    array, for both paths."""
    _, copying, fast = THREAD_KERNELS[name]
    contenders, sizes = {}, {}
    for k in counts:
        arrays, outs = thread_inputs(name, k, per_thread)
        for label, kernel in (("copying", copying), ("fast", fast)):
            contenders[(label, k)] = lambda kernel=kernel, arrays=arrays, outs=outs: python_threads(kernel, arrays, outs)
            sizes[(label, k)] = k * per_thread * CALLS_PER_THREAD
    medians = interleaved(contenders, repeat)
    return {key: sizes[key] / t / 1e6 for key, t in medians.items()}


def plot_thread_scaling(path, repeat):
    """Throughput of each kernel and path against the number of Python threads, as a PNG."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    counts = list(range(1, min(8, len(os.sched_getaffinity(0))) + 1))
    fig, ax = plt.subplots(figsize=(9.5, 4.8))
    top = 0.0
    for (name, _), colour in zip(THREAD_KERNELS.items(), ("tab:blue", "tab:orange", "tab:green")):
        rates = thread_rates(name, counts, 1_000_000, repeat)
        fast = [rates[("fast", k)] for k in counts]
        copying = [rates[("copying", k)] for k in counts]
        ax.plot(counts, fast, marker="o", color=colour, label=f"kestrabel.{name} (fused, out=)")
        ax.plot(counts, copying, marker="s", linestyle="--", color=colour, alpha=0.7,
                label=f"kestrabel_kernels.{name} (private copy)")
        ax.plot(counts, [fast[0] * k for k in counts], linestyle=":", color=colour, alpha=0.5,
                label=f"linear from the fused {name}")
        top = max(top, max(fast), max(copying))
    ax.set_ylim(0, top * 1.15)
    ax.set_xlabel("Python threads, each on its own array of 1M elements")
    ax.set_ylabel("million elements per second (all threads)")
    ax.set_title("Numeric kernels: throughput by thread count")
    ax.grid(True, alpha=0.3)
    ax.legend(fontsize=7, loc="upper left", bbox_to_anchor=(1.02, 1.0))
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    print(f"plot written to {path}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=5_000_000)
    parser.add_argument("--repeat", type=int, default=11)
    parser.add_argument("--plot", metavar="PNG", help="also plot throughput against thread count")
    args = parser.parse_args()
    n, repeat = args.n, args.repeat
    rng = np.random.default_rng(1)
    keys = rng.integers(0, 2**64 - 1, size=n, dtype=np.uint64, endpoint=True)
    probabilities = rng.random(n)
    out_u64, tmp_u64, out_f64 = np.empty(n, np.uint64), np.empty(n, np.uint64), np.empty(n)
    copy_dst = np.empty_like(keys)
    floor_f64 = np.empty(n)
    for a in (out_u64, tmp_u64, out_f64, copy_dst, floor_f64):
        a.fill(0)  # faulted in: the out= contenders write into existing memory

    with np.errstate(over="ignore"):
        want = kk.keyed_hash(7, "bench", keys[:1000], 3)
        assert np.array_equal(numpy_chain(7, "bench", keys[:1000], 3), want)
        assert np.array_equal(numpy_chain_out(7, "bench", keys[:1000], 3, out_u64[:1000], tmp_u64[:1000]), want)
        hashing = interleaved({
            "kk": lambda: kk.keyed_hash(7, "bench", keys, 3),
            "fast": lambda: kestrabel.keyed_hash(7, "bench", keys, 3),
            "fast out": lambda: kestrabel.keyed_hash(7, "bench", keys, 3, out=out_u64),
            "numpy": lambda: numpy_chain(7, "bench", keys, 3),
            "numpy out": lambda: numpy_chain_out(7, "bench", keys, 3, out_u64, tmp_u64),
            "warm copy": lambda: np.copyto(copy_dst, keys),
            "cold copy": keys.copy,
        }, repeat)

    pcg = np.random.Generator(np.random.PCG64(1))
    sfc = np.random.Generator(np.random.SFC64(1))
    uniforms = interleaved({
        "kk": lambda: kk.keyed_uniforms(7, "bench", keys, 3),
        "fast out": lambda: kestrabel.keyed_uniforms(7, "bench", keys, 3, out=out_f64),
        "floor": lambda: copy_then_in_place(keys, copy_dst, lambda a: kestrabel.keyed_uniforms(
            7, "bench", a, 3, out=a.view(np.float64))),
        "pcg": lambda: pcg.random(n),
        "pcg out": lambda: pcg.random(n, out=out_f64),
        "sfc": lambda: sfc.random(n),
        "sfc out": lambda: sfc.random(n, out=out_f64),
    }, repeat)

    quantiles = {
        "kk": lambda: kk.inv_norm_cdf(probabilities),
        "fast out": lambda: kestrabel.inv_norm_cdf(probabilities, out=out_f64),
        "floor": lambda: copy_then_in_place(probabilities, floor_f64, lambda a: kestrabel.inv_norm_cdf(a, out=a)),
    }
    if ndtri is not None:
        quantiles["ndtri"] = lambda: ndtri(probabilities)
        quantiles["ndtri out"] = lambda: ndtri(probabilities, out=out_f64)
    quantiles = interleaved(quantiles, repeat)

    big = np.arange(20_000_000, dtype=np.uint64)
    big_out = np.zeros_like(big)
    split = interleaved({t: (lambda t=t: kestrabel.keyed_hash(7, "bench", big, 3, out=big_out, threads=t))
                         for t in (1, 4)}, repeat)

    threads = min(4, len(os.sched_getaffinity(0)))
    scaling = {name: thread_rates(name, [1, threads], 1_000_000, repeat) for name in THREAD_KERNELS}

    rows = []

    def row(name, a, b, ratio, target):
        rows.append((name, a, b, ratio, target))

    h = hashing
    row("kk.keyed_hash vs NumPy chain (naive)", h["kk"], h["numpy"], h["numpy"] / h["kk"], ">= 12")
    row("kk.keyed_hash vs NumPy chain (out=)", h["kk"], h["numpy out"], h["numpy out"] / h["kk"], "")
    row("kk.keyed_hash time / warm copy", h["kk"], h["warm copy"], h["kk"] / h["warm copy"], "")
    row("kk.keyed_hash time / cold copy", h["kk"], h["cold copy"], h["kk"] / h["cold copy"], "")
    row("fused keyed_hash(out=) time / warm copy", h["fast out"], h["warm copy"], h["fast out"] / h["warm copy"],
        "<= 1.3")
    row("fused keyed_hash (new array) / cold copy", h["fast"], h["cold copy"], h["fast"] / h["cold copy"], "")
    row("fused keyed_hash(out=) vs NumPy (out=)", h["fast out"], h["numpy out"], h["numpy out"] / h["fast out"], "")
    u = uniforms
    row("kk.keyed_uniforms vs PCG64.random(n)", u["kk"], u["pcg"], u["pcg"] / u["kk"], ">= 2.5")
    row("kk.keyed_uniforms vs SFC64.random(n)", u["kk"], u["sfc"], u["sfc"] / u["kk"], "")
    row("kk.keyed_uniforms time / its floor", u["kk"], u["floor"], u["kk"] / u["floor"], "")
    row("  floor vs PCG64.random(n)", u["floor"], u["pcg"], u["pcg"] / u["floor"], "")
    row("fused uniforms(out=) vs PCG64(out=)", u["fast out"], u["pcg out"], u["pcg out"] / u["fast out"], "")
    row("fused uniforms(out=) vs SFC64(out=)", u["fast out"], u["sfc out"], u["sfc out"] / u["fast out"], ">= 2.2")
    if ndtri is not None:
        q = quantiles
        row("kk.inv_norm_cdf vs ndtri", q["kk"], q["ndtri"], q["ndtri"] / q["kk"], ">= 8")
        row("kk.inv_norm_cdf time / its floor", q["kk"], q["floor"], q["kk"] / q["floor"], "")
        row("  floor vs ndtri", q["floor"], q["ndtri"], q["ndtri"] / q["floor"], "")
        row("fused inv_norm_cdf(out=) vs ndtri", q["fast out"], q["ndtri"], q["ndtri"] / q["fast out"], ">= 10")
        row("fused inv_norm_cdf(out=) vs ndtri(out=)", q["fast out"], q["ndtri out"],
            q["ndtri out"] / q["fast out"], "")
    row("fused keyed_hash 20M: threads=4 vs 1", split[4], split[1], split[1] / split[4], ">= 2.5")

    print(f"n = {n:,}, median of {repeat} interleaved runs; times in seconds")
    print(f"{'comparison':42} {'module':>9} {'other':>9} {'ratio':>7}  target")
    for name, a, b, ratio, target in rows:
        print(f"{name:42} {a:9.5f} {b:9.5f} {ratio:7.2f}  {target}")
    print(f"\n{threads} Python threads, each on its own 1M array: fraction of linear (M elements/s)")
    for name, rates in scaling.items():
        for label, target in (("fast", ">= 0.8"), ("copying", "")):
            one, many = rates[(label, 1)], rates[(label, threads)]
            path = f"kestrabel.{name}(out=)" if label == "fast" else f"kk.{name}"
            print(f"  {path:34} {many / (threads * one):5.2f}  ({many:5.0f} vs {one:4.0f})  {target}")
    if args.plot:
        plot_thread_scaling(args.plot, repeat)


if __name__ == "__main__":
    main()
