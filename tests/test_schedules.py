"""Classical and quantum anneal schedules."""

import re

import numpy as np
import pytest

import _dravena as dv


def raises_exactly(exc, message):
    return pytest.raises(exc, match="^" + re.escape(message) + "$")


def linear_reference(beta_start, beta_end, steps):
    if steps == 1:
        return [beta_end]
    delta = (beta_end - beta_start) / float(steps - 1)
    return [float(i) * delta + beta_start for i in range(steps)]


# AnnealSchedule -------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, expected",
    [
        ((0.1, 2.0, 1), [2.0]),
        ((0.0, 1.0, 5), [0.0, 0.25, 0.5, 0.75, 1.0]),
        ((1.0, 1.0, 3), [1.0, 1.0, 1.0]),
        ((2.0, 1.0, 3), [2.0, 1.5, 1.0]),
        ((0.0, 1.0, 2), [0.0, 1.0]),
        ((-1.0, 1.0, 3), [-1.0, 0.0, 1.0]),
        ((0, 4, 5), [0.0, 1.0, 2.0, 3.0, 4.0]),
    ],
)
def test_linear_values(args, expected):
    betas = dv.AnnealSchedule.linear(*args).betas
    assert betas == expected
    assert all(isinstance(b, float) for b in betas)


@pytest.mark.parametrize(
    "beta_start, beta_end, steps",
    [(0.1, 2.0, 7), (0.1, 3.0, 100), (5.0, 0.3, 11), (1e-3, 10.0, 1000), (0.3, 0.7, 3)],
)
def test_linear_is_product_then_sum(beta_start, beta_end, steps):
    betas = dv.AnnealSchedule.linear(beta_start, beta_end, steps).betas
    assert len(betas) == steps
    # Bit for bit: a single step size, each point i * delta + start.
    assert betas == linear_reference(beta_start, beta_end, steps)
    assert betas[0] == beta_start
    assert betas[-1] == pytest.approx(beta_end, rel=1e-14)


def test_linear_keywords():
    s = dv.AnnealSchedule.linear(beta_start=0.5, beta_end=1.5, steps=3)
    assert s.betas == [0.5, 1.0, 1.5]
    with pytest.raises(TypeError):
        dv.AnnealSchedule.linear(0.5, 1.5)


def test_linear_zero_steps():
    with raises_exactly(ValueError, "Schedule steps must be > 0."):
        dv.AnnealSchedule.linear(0.1, 2.0, 0)


@pytest.mark.parametrize("steps", [-1, 2.0, "3", None])
def test_linear_steps_type(steps):
    with pytest.raises(TypeError):
        dv.AnnealSchedule.linear(0.1, 2.0, steps)


def test_from_betas():
    assert dv.AnnealSchedule.from_betas([0.5, 0.1]).betas == [0.5, 0.1]
    assert dv.AnnealSchedule.from_betas((3, -1.0, 2.5)).betas == [3.0, -1.0, 2.5]
    assert dv.AnnealSchedule.from_betas(np.array([1.0, 2.0])).betas == [1.0, 2.0]
    with raises_exactly(ValueError, "Schedule must contain betas."):
        dv.AnnealSchedule.from_betas([])
    with raises_exactly(ValueError, "Schedule must contain betas."):
        dv.AnnealSchedule.from_betas(())


def test_from_betas_argument_forms():
    with pytest.raises(TypeError):
        dv.AnnealSchedule.from_betas(betas=[1.0])  # positional only
    for bad in ("ab", 1.0, [1.0, "x"], [None]):
        with pytest.raises(TypeError):
            dv.AnnealSchedule.from_betas(bad)


def test_from_betas_copies_its_input():
    betas = [0.5, 1.0]
    s = dv.AnnealSchedule.from_betas(betas)
    betas.append(2.0)
    assert s.betas == [0.5, 1.0]


def test_anneal_schedule_default_and_property():
    s = dv.AnnealSchedule()
    assert s.betas == []
    s.betas = [3.0, -1.0, 0.0]  # assignment checks nothing
    assert s.betas == [3.0, -1.0, 0.0]
    copy = s.betas
    copy.append(9.0)
    copy[0] = 7.0
    assert s.betas == [3.0, -1.0, 0.0]
    s.betas = []
    assert s.betas == []
    with pytest.raises(TypeError):
        s.betas = ["a"]


def test_factories_return_independent_objects():
    a = dv.AnnealSchedule.linear(0.0, 1.0, 3)
    b = dv.AnnealSchedule.linear(0.0, 1.0, 3)
    a.betas = [5.0]
    assert b.betas == [0.0, 0.5, 1.0]
    assert isinstance(a, dv.AnnealSchedule)


# SQASchedule ----------------------------------------------------------------------


def test_sqa_from_vectors():
    s = dv.SQASchedule.from_vectors([0.5, 1.0, 2.0], [3.0, 1.0, 0.1])
    assert isinstance(s, dv.SQASchedule)
    assert s.betas == [0.5, 1.0, 2.0]
    assert s.gammas == [3.0, 1.0, 0.1]
    s = dv.SQASchedule.from_vectors(betas=(2, 1), gammas=np.array([0.0, -1.0]))
    assert (s.betas, s.gammas) == ([2.0, 1.0], [0.0, -1.0])


@pytest.mark.parametrize(
    "betas, gammas, message",
    [
        ([], [], "SQA schedule must contain betas."),
        # Emptiness is checked before the lengths are compared.
        ([], [1.0], "SQA schedule must contain betas."),
        ([1.0], [1.0, 2.0], "SQA schedule betas/gammas length mismatch."),
        ([1.0, 2.0], [1.0], "SQA schedule betas/gammas length mismatch."),
        ([1.0], [], "SQA schedule betas/gammas length mismatch."),
    ],
)
def test_sqa_from_vectors_errors(betas, gammas, message):
    with raises_exactly(ValueError, message):
        dv.SQASchedule.from_vectors(betas, gammas)


def test_sqa_from_vectors_argument_types():
    with pytest.raises(TypeError):
        dv.SQASchedule.from_vectors([1.0])
    with pytest.raises(TypeError):
        dv.SQASchedule.from_vectors([1.0], ["x"])
    with pytest.raises(TypeError):
        dv.SQASchedule.from_vectors("a", [1.0])


def test_sqa_default_and_properties():
    s = dv.SQASchedule()
    assert s.betas == [] and s.gammas == []
    # Built property by property, mismatched lengths are accepted here.
    s.betas = [1.0]
    s.gammas = []
    assert (s.betas, s.gammas) == ([1.0], [])
    s.gammas = [4.0, 2.0]
    copy = s.gammas
    copy[0] = 0.0
    assert s.gammas == [4.0, 2.0]
    assert s.betas == [1.0]
