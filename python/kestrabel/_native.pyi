# The private extension module of the kestrabel package; use kestrabel.keyed instead.
from typing import SupportsIndex

import numpy as np
from numpy.typing import NDArray

def keyed_hash(
    seed: int | SupportsIndex,
    namespace: str,
    keys: NDArray[np.uint64],
    draw: int | SupportsIndex,
    out: NDArray[np.uint64] | None,
    threads: int,
    /,
) -> NDArray[np.uint64]: ...
def keyed_uniforms(
    seed: int | SupportsIndex,
    namespace: str,
    keys: NDArray[np.uint64],
    draw: int | SupportsIndex,
    out: NDArray[np.float64] | None,
    threads: int,
    /,
) -> NDArray[np.float64]: ...
def inv_norm_cdf(u: NDArray[np.float64], out: NDArray[np.float64] | None, threads: int, /) -> NDArray[np.float64]: ...
