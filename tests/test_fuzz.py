"""Property-based probes of every constructor and run (see fuzz_surface.py),
each in its own child interpreter: a crash or a hang fails that probe only."""

import pytest

from conftest import run_child
from fuzz_surface import PROBES


@pytest.mark.parametrize("probe", [p.__name__ for p in PROBES])
def test_surface_survives_arbitrary_arguments(probe):
    code = f"import fuzz_surface as f\nf.{probe}()\nprint('cases', f.CASES['count'])\n"
    proc = run_child(code, timeout=300, omp_threads=2)
    assert proc.returncode == 0, f"exit {proc.returncode}:\n{proc.stdout[-3000:]}\n{proc.stderr[-3000:]}"
    assert int(proc.stdout.split()[-1]) > 100
