"""The README's code runs as written, and its table of samplers is the
package's list."""

import os
import re

import pytest

import dravena
from conftest import TESTS_DIR

with open(os.path.join(os.path.dirname(TESTS_DIR), "README.md")) as f:
    README = f.read()
BLOCKS = re.findall(r"```python\n(.*?)```", README, flags=re.S)


def test_readme_has_examples():
    assert len(BLOCKS) >= 4


@pytest.mark.parametrize("count", range(1, len(BLOCKS) + 1))
def test_readme_blocks_run_in_order(count, capsys):
    # Later blocks use names of earlier ones, so block k runs after 1..k-1.
    namespace = {}
    for block in BLOCKS[:count]:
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


def sampler_table():
    """The rows of the README's table of samplers, as lists of cells."""
    start = README.index("| Sampler | Annealer | A read | Reads annealed together |")
    lines = README[start:].split("\n\n", 1)[0].splitlines()[2:]
    return [[cell.strip() for cell in line.strip("|").split("|")] for line in lines]


def test_the_sampler_table_is_the_list_of_samplers():
    rows = sampler_table()
    assert [row[0] for row in rows] == [f"`{cls.__name__}`" for cls in dravena.SAMPLERS]
    for row, cls in zip(rows, dravena.SAMPLERS):
        assert set(re.findall(r"`(\w+)`", row[1])) == set(cls.annealers()), cls
    # What a family anneals together, where it is fixed by the family.
    fixed = {cls: row[3] for row, cls in zip(rows, dravena.SAMPLERS) if row[3].isdigit()}
    assert all(text == str(cls.block_reads) for cls, text in fixed.items())
