"""Problem generators shared by the benchmark scripts (plain data, so that the
peers' interpreter can read the same instance)."""

import numpy as np


def random_graph_problem(n, degree, seed, gaussian=True):
    """n * degree / 2 distinct random edges (no self-loops), sorted, with N(0, 1)
    or +-1 couplings: {"n": n, "edges": [[i, j, J_ij], ...]}."""
    rng = np.random.default_rng(seed)
    m = n * degree // 2
    pairs = set()
    while len(pairs) < m:
        i, j = (int(v) for v in rng.integers(0, n, 2))
        if i != j:
            pairs.add((min(i, j), max(i, j)))
    pairs = sorted(pairs)
    values = rng.normal(size=m) if gaussian else rng.choice([-1.0, 1.0], size=m)
    return {"n": n, "edges": [[i, j, float(v)] for (i, j), v in zip(pairs, values)]}


def regular_problem(n, degree, seed):
    """A random degree-regular graph (pairings drawn until simple) with +-1
    couplings, in the same form."""
    rng = np.random.default_rng(seed)
    while True:
        stubs = rng.permutation(np.repeat(np.arange(n), degree)).reshape(-1, 2)
        i, j = stubs.min(axis=1), stubs.max(axis=1)
        if (i != j).all() and len(set(zip(i.tolist(), j.tolist()))) == len(i):
            break
    w = rng.choice([-1.0, 1.0], size=len(i))
    return {"n": n, "edges": [[int(a), int(b), float(c)] for a, b, c in zip(i, j, w)]}
