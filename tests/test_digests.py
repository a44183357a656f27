"""Seeded runs keep their bits: the digests of a table of seeded runs of every
annealer and sampler (bench/hash_runs.py's cases, the selection it prints with
--pinned) at one and two threads against tests/pinned_digests.txt. A change
of a stream made on purpose is recorded with `make digests`, in the commit
that makes it; any other change fails here."""

import difflib
import os

import pytest

from conftest import TESTS_DIR, run_python

PINNED = os.path.join(TESTS_DIR, "pinned_digests.txt")
BENCH = os.path.join(os.path.dirname(TESTS_DIR), "bench")
PRINT_PINNED = f"import sys\nsys.path.insert(0, {BENCH!r})\nimport hash_runs\nhash_runs.main(['--pinned'])\n"


def numpy_wide_forms():
    """The forms of numpy's functions for the wider vector units that this
    processor has (AVX2, AVX-512), as NPY_DISABLE_CPU_FEATURES names them."""
    try:
        from numpy._core._multiarray_umath import __cpu_dispatch__, __cpu_features__
    except ImportError:  # another numpy layout: nothing to switch off
        return ""
    return " ".join(name for name in __cpu_dispatch__ if __cpu_features__.get(name))


@pytest.mark.parametrize(
    "threads, narrow_numpy",
    [(1, False), (2, False), (1, True)],
    ids=["one-thread", "two-threads", "numpy-without-wide-forms"],
)
def test_seeded_runs_keep_their_bits(threads, narrow_numpy, monkeypatch):
    # Without numpy's AVX2 and AVX-512 forms, as on a processor that lacks
    # them: a schedule built by numpy's exp or power would differ there.
    if narrow_numpy:
        monkeypatch.setenv("NPY_DISABLE_CPU_FEATURES", numpy_wide_forms())
    with open(PINNED) as f:
        pinned = f.read().splitlines()
    got = run_python(PRINT_PINNED, threads).splitlines()
    changed = [line for line in difflib.unified_diff(pinned, got, "pinned", "this build", n=0, lineterm="")]
    assert not changed, (
        f"seeded runs at {threads} thread(s) differ from tests/pinned_digests.txt; if on purpose, run "
        "`make digests` and commit the file with the change:\n" + "\n".join(changed[:40])
    )
