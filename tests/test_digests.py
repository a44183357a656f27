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


@pytest.mark.parametrize("threads", [1, 2])
def test_seeded_runs_keep_their_bits(threads):
    with open(PINNED) as f:
        pinned = f.read().splitlines()
    got = run_python(PRINT_PINNED, threads).splitlines()
    changed = [line for line in difflib.unified_diff(pinned, got, "pinned", "this build", n=0, lineterm="")]
    assert not changed, (
        f"seeded runs at {threads} thread(s) differ from tests/pinned_digests.txt; if on purpose, run "
        "`make digests` and commit the file with the change:\n" + "\n".join(changed[:40])
    )
