"""The README's code runs as written (blocks that need annealers this build
lacks are skipped)."""

import os
import re

import pytest

import _dravena
from conftest import TESTS_DIR

with open(os.path.join(os.path.dirname(TESTS_DIR), "README.md")) as f:
    BLOCKS = re.findall(r"```python\n(.*?)```", f.read(), flags=re.S)

PATH_INTEGRAL = (
    "SQAAnnealer",
    "SQAParallelTemperingAnnealer",
    "SQACatalystAnnealer",
    "SQAPTCatalystAnnealer",
    "CTPIMCAnnealer",
)


def test_readme_has_examples():
    assert len(BLOCKS) >= 4


@pytest.mark.parametrize("count", range(1, len(BLOCKS) + 1))
def test_readme_blocks_run_in_order(count, capsys):
    # Later blocks use names of earlier ones, so block k runs after 1..k-1.
    missing = [name for name in PATH_INTEGRAL if f"dv.{name}(" in BLOCKS[count - 1] and not hasattr(_dravena, name)]
    if missing:
        pytest.skip(f"_dravena has no {', '.join(missing)} yet")
    namespace = {}
    for block in BLOCKS[:count]:
        if any(f"dv.{name}(" in block and not hasattr(_dravena, name) for name in PATH_INTEGRAL):
            continue
        exec(compile(block, "README.md", "exec"), namespace)


with open(os.path.join(os.path.dirname(TESTS_DIR), "README.md")) as f:
    TEXT = " ".join(f.read().split())


@pytest.mark.parametrize("parameter", ["initial_states", "return_state"])
def test_readme_names_the_samplers_without_a_parameter(parameter):
    import dravena

    said = re.search(rf"Every sampler but ((?:`\w+`(?:,| and)? ?)+) takes `{parameter}`", TEXT)
    assert said, f"the README says which samplers lack {parameter}"
    named = set(re.findall(r"`(\w+)`", said.group(1)))
    lacking = {cls.__name__ for cls in dravena.available_samplers() if parameter not in cls().parameters}
    assert named == lacking
