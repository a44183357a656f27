"""The problem-file readers: the models they build, checked by enumeration
against the formats' own definitions, and their errors."""

import itertools
import json

import dimod
import dimod.serialization.coo
import numpy as np
import pytest

import dravena
from dravena import io


def write(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(text)
    return path


def all_states(n, values):
    return [np.array(s) for s in itertools.product(values, repeat=n)]


def energies(bqm, states):
    return [bqm.energy(dict(zip(range(len(s)), s.tolist()))) for s in states]


# ---------------------------------------------------------------------------
# Max-Cut graphs

RUDY = """5 5
1 2 1
2 3 2.5
1 3 -1
3 4 1
1 2 0.5
"""  # vertex 5 has no edge; edge 1-2 is listed twice and its weights add up


def brute_cut(edges, spins):
    return sum(w for i, j, w in edges if spins[i] != spins[j])


def test_rudy_model_is_the_cut_ising_model(tmp_path):
    bqm = dravena.read_rudy(write(tmp_path, "g.rudy", RUDY))
    edges = [(0, 1, 1.0), (1, 2, 2.5), (0, 2, -1.0), (2, 3, 1.0), (0, 1, 0.5)]
    W = sum(w for *_, w in edges)
    assert bqm.vartype is dimod.SPIN
    assert list(bqm.variables) == [0, 1, 2, 3, 4]
    assert bqm.quadratic[0, 1] == 1.5 and bqm.num_interactions == 4
    for s in all_states(5, (-1, 1)):
        cut = brute_cut(edges, s)
        assert dravena.cut_value(bqm, s) == pytest.approx(cut)
        assert dravena.cut_value(bqm, dict(enumerate(s.tolist()))) == pytest.approx(cut)
        assert energies(bqm, [s])[0] == pytest.approx(W - 2 * cut)
    ground = dimod.ExactSolver().sample(bqm).first.sample
    best = max(brute_cut(edges, s) for s in all_states(5, (-1, 1)))
    assert dravena.cut_value(bqm, ground) == pytest.approx(best)


# ---------------------------------------------------------------------------
# OR-Library bqp

BQP = """2
3 4
1 1 5
1 2 -3
2 3 4
3 3 -2
2 1
2 2 7
"""


def test_bqp_problems_are_minus_the_maximised_objective(tmp_path):
    models = dravena.read_bqp(write(tmp_path, "bqp3.txt", BQP))
    assert len(models) == 2
    Q1 = np.zeros((3, 3))
    for i, j, q in ((0, 0, 5), (0, 1, -3), (1, 2, 4), (2, 2, -2)):
        Q1[i, j] = Q1[j, i] = q
    Q2 = np.diag([0.0, 7.0])
    for bqm, Q in zip(models, (Q1, Q2)):
        assert bqm.vartype is dimod.BINARY
        states = all_states(len(Q), (0, 1))
        assert energies(bqm, states) == pytest.approx([-float(x @ Q @ x) for x in states])


# ---------------------------------------------------------------------------
# .qubo

QUBO = """c a small problem
c with two comment lines
p qubo 0 4 2 3
0 0 -1
3 3 2.5
0 1 2
1 2 -1.5
c a comment between entries
0 3 1
"""


def test_qubo_model(tmp_path):
    bqm = dravena.read_qubo(write(tmp_path, "p.qubo", QUBO))
    Q = np.zeros((4, 4))
    for i, j, q in ((0, 0, -1), (3, 3, 2.5), (0, 1, 2), (1, 2, -1.5), (0, 3, 1)):
        Q[i, j] = q
    assert bqm.vartype is dimod.BINARY and list(bqm.variables) == [0, 1, 2, 3]
    states = all_states(4, (0, 1))
    assert energies(bqm, states) == pytest.approx([float(x @ Q @ x) for x in states])


# ---------------------------------------------------------------------------
# dimod's formats


def labelled_bqm(vartype="SPIN"):
    return dimod.BinaryQuadraticModel({"a": 1.0, "b": -0.5, 3: 0.25}, {("a", "b"): 2.0, ("b", 3): -1.0}, 1.5, vartype)


def test_coo_round_trip_and_its_vartype(tmp_path):
    bqm = dimod.BinaryQuadraticModel({0: 1.0, 2: -0.5}, {(0, 1): 2.0, (1, 2): -1.0}, 0.0, "BINARY")
    with_header = tmp_path / "h.coo"
    with_header.write_text(dimod.serialization.coo.dumps(bqm, vartype_header=True))
    assert dravena.read_coo(with_header) == bqm
    bare = write(tmp_path, "bare.coo", dimod.serialization.coo.dumps(bqm))
    with pytest.raises(dravena.FormatError, match="vartype"):
        dravena.read_coo(bare)
    assert dravena.read_coo(bare, vartype="BINARY") == bqm
    assert dravena.read_coo(bare, vartype="SPIN").vartype is dimod.SPIN


def test_bqm_json_one_or_several(tmp_path):
    one, two = labelled_bqm(), labelled_bqm("BINARY")
    single = write(tmp_path, "one.json", json.dumps(one.to_serializable()))
    several = write(tmp_path, "two.json", json.dumps([one.to_serializable(), two.to_serializable()]))
    assert dravena.read_bqm_json(single) == [one]
    assert dravena.read_bqm_json(several) == [one, two]


# ---------------------------------------------------------------------------
# Format guessing and the errors


@pytest.mark.parametrize(
    "name, text, expected",
    [
        ("G1.txt", "3 2\n1 2 1\n", "rudy"),
        ("bqp50.txt", "\n 1\n2 0\n", "bqp"),
        ("x.txt", "c comment\np qubo 0 1 0 0\n", "qubo"),
        ("x.dat", '{"type": "BinaryQuadraticModel"}', "json"),
        ("x", "# vartype=SPIN\n0 1 1.0\n", "coo"),
        ("x.rudy", "anything", "rudy"),
        ("x.gset", "anything", "rudy"),
        ("X.QUBO", "anything", "qubo"),
        ("x.bqp", "anything", "bqp"),
        ("x.coo", "anything", "coo"),
        ("x.json", "anything", "json"),
    ],
)
def test_guess_format(tmp_path, name, text, expected):
    assert dravena.guess_format(write(tmp_path, name, text)) == expected


def test_unknown_content_is_refused(tmp_path):
    with pytest.raises(dravena.FormatError, match="cannot tell the format"):
        dravena.guess_format(write(tmp_path, "x.dat", "hello world\n"))
    with pytest.raises(ValueError, match="unknown format"):
        dravena.read_problems(write(tmp_path, "y.txt", "2 1\n1 2 1\n"), format="metis")


# (format, file text, line of the fault or None, words of the message)
MALFORMED = [
    ("rudy", "3 2\n1 2 1\n2 x 1\n", 3, "expected an edge"),
    ("rudy", "3 2\n1 2 1\n2 3\n", 3, "expected an edge"),
    ("rudy", "3 2\n1 2 1\n2 4 1\n", 3, "vertex 4 is outside 1..3"),
    ("rudy", "3 2\n1 2 1\n0 2 1\n", 3, "vertex 0 is outside"),
    ("rudy", "3 2\n1 2 1\n2 2 1\n", 3, "loop"),
    ("rudy", "3 1\n1 2 1\n2 3 1\n", 3, "more edges than the 1 announced"),
    ("rudy", "3 2\n1 2 1\n", None, "ends after 1 of the 2 announced edges"),
    ("rudy", "3 2 7\n1 2 1\n", 1, "expected the line 'n m'"),
    ("rudy", "", None, "the file ends"),
    ("rudy", "2 1\n1 2 nan\n", 2, "not a finite number"),
    ("bqp", "2\n2 1\n1 2 3\n2 1\n1 3 1\n", 5, "vertex 3 is outside 1..2"),
    ("bqp", "2\n2 1\n1 2 3\n", None, "the line 'n nonzeros' of problem 2"),
    ("bqp", "1\n2 1\n1 2 3\n5 5\n", 4, "unexpected text"),
    ("bqp", "one\n", 1, "the number of problems"),
    ("qubo", "c x\np qubo 0 2 1 1\n0 0 1\n0 1 1\n", None, None),  # well formed: no error
    ("qubo", "c x\nq qubo 0 2 1 1\n", 2, "expected the line 'p qubo"),
    ("qubo", "p qubo 0 2 1 1\n0 1 1\n0 0 1\n", 2, "diagonal lines come first"),
    ("qubo", "p qubo 0 2 1 1\n0 0 1\n0 2 1\n", 3, "vertex 2 is outside 0..1"),
    ("qubo", "p qubo 0 2 1 1\n0 0 1\n", None, "the file ends"),
    ("qubo", "p qubo 0 2 1 0\n0 0 1\n1 1 1\n", 3, "more entries"),
    ("json", '{"type": "BinaryQuadraticModel",\n  "offset": }', 2, "not valid JSON"),
    ("json", '{"type": "SampleSet"}', None, "expected a serialised BinaryQuadraticModel"),
    ("json", '{"type": "BinaryQuadraticModel"}', None, "dimod cannot read"),
    ("coo", "# vartype=SPIN\n0 1 x\n", 2, "expected an entry 'i j bias'"),
    ("coo", "# vartype=SPIN\n0 1 1\nhello\n", 3, "expected an entry 'i j bias'"),
    # Text that Python's int() or float() would take but that is no number of a file.
    ("coo", "# vartype=SPIN\n0 1 1\n1 2 1_000\n", 3, "'1_000' is not a number"),
    ("coo", "# vartype=SPIN\n0 1 0x10\n", 2, "'0x10' is not a number"),
    ("coo", "# vartype=SPIN\n0 1 -inf\n", 2, "'-inf' is not a finite number"),
    ("rudy", "3 1\n1 2 1_0\n", 2, "'1_0' is not a number"),
    ("bqp", "1\n2 1\n1 2_0 3\n", 3, "'2_0' is not a number"),
    ("coo", "# vartype=SPIN\n0 -1 2\n", 2, "the index -1 is negative"),
    # A header announcing more than memory can hold, refused before allocating; entries are read as they come.
    ("rudy", "1000000000000 0\n", 1, "1000000000000 variables would need"),
    ("bqp", "1\n1000000000000 0\n", 2, "1000000000000 variables would need"),
    ("qubo", "p qubo 0 1000000000000 0 0\n", 1, "1000000000000 variables would need"),
    ("rudy", "5 100000000000\n1 2 1\n", None, "ends after 1 of the 100000000000 announced edges"),
    ("json", "[" * 200_000, None, "nested too deeply"),
    ("json", "\0\0\0", 1, "not valid JSON"),
]


@pytest.mark.parametrize("fmt, text, line, words", MALFORMED)
def test_malformed_files_name_the_file_and_line(tmp_path, fmt, text, line, words):
    path = write(tmp_path, "problem.txt", text)
    if words is None:
        assert dravena.read_problems(path, fmt)[0] == fmt
        return
    with pytest.raises(dravena.FormatError) as caught:
        dravena.read_problems(path, fmt)
    error = caught.value
    assert error.path == str(path) and error.line == line
    assert words in str(error)
    assert str(error).startswith(str(path) + (f", line {line}: " if line else ": "))


def test_coo_numbers_are_read_as_written(tmp_path):
    # Every way of writing a number counts: an entry is never dropped.
    path = write(tmp_path, "n.coo", "# vartype=SPIN\n0 1 1e-3\n1 2 2E2\n2 3 5.\n+0 3 -.5\n3 3 +0\n# a comment\n0 1 1\n")
    expected = dimod.BinaryQuadraticModel(
        {0: 0, 1: 0, 2: 0, 3: 0}, {(0, 1): 1.001, (1, 2): 200.0, (2, 3): 5.0, (0, 3): -0.5}, 0.0, "SPIN"
    )
    assert dravena.read_coo(path) == expected


@pytest.mark.parametrize(
    "text, vartype, line, words",
    [
        ("# vartype=FOO\n0 1 1\n", None, 1, "unknown variable type 'FOO'"),
        ("# vartype=FOO\n0 1 1\n", "BINARY", 1, "unknown variable type 'FOO'"),
        ("# vartype=SPIN\n0 1 1\n# vartype=SPIN\n", None, 3, "a second '# vartype=' header (the first is on line 1)"),
        ("# vartype=SPIN\n# vartype=BINARY\n", "SPIN", 2, "a second '# vartype=' header"),
        ("# vartype=SPIN\n0 1 1\n", "BINARY", 1, "the header says SPIN, but the variable type given is BINARY"),
        ("0 1 1\n", None, None, "no '# vartype=SPIN|BINARY' header"),
    ],
)
def test_coo_vartype_headers_are_reported_as_they_are(tmp_path, text, vartype, line, words):
    path = write(tmp_path, "v.coo", text)
    with pytest.raises(dravena.FormatError) as caught:
        dravena.read_coo(path, vartype)
    assert caught.value.line == line and words in str(caught.value)


@pytest.mark.parametrize("fmt", [None, *io.FORMATS])
def test_a_file_without_line_ends_is_refused_without_being_read_whole(fmt):
    with pytest.raises(dravena.FormatError) as caught:
        dravena.read_problems("/dev/zero", fmt, vartype="SPIN")
    assert caught.value.path == "/dev/zero" and caught.value.line == 1


def test_empty_bqp_and_empty_graph(tmp_path):
    assert dravena.read_bqp(write(tmp_path, "e.txt", "0\n")) == []
    bqm = dravena.read_rudy(write(tmp_path, "e.rudy", "3 0\n"))
    assert bqm.num_variables == 3 and bqm.num_interactions == 0
    assert dravena.cut_value(bqm, [1, -1, 1]) == 0


def test_module_names_are_exported():
    for name in io.__all__:
        assert getattr(dravena, name) is getattr(io, name)
