"""The command-line solver: every format and sampler through `main`, the
options that reach the sampler, the output, the errors, and one run as
`python -m dravena`."""

import json
import os
import subprocess
import sys
from pathlib import Path

import dimod
import dimod.serialization.coo
import pytest

import dravena
from dravena import cli

GSET = Path(__file__).resolve().parents[1] / ".." / "shared" / "data" / "gset"

# Small problems of every format, with their exact optimum (energy; the cut
# of the Max-Cut graph, the OR-Library objective of each bqp problem).
RUDY = "6 7\n1 2 1\n2 3 1\n3 4 1\n4 5 1\n5 6 1\n6 1 1\n1 3 1\n"  # a 6-ring with a chord across two edges: best cut 6
BQP = "2\n3 3\n1 1 2\n1 2 -3\n3 3 1\n2 1\n1 2 4\n"  # objectives: max over x of x^T Q x
QUBO = "c demo\np qubo 0 3 2 2\n0 0 -1\n2 2 -1\n0 1 2\n1 2 2\n"


def coo_text():
    return dimod.serialization.coo.dumps(
        dimod.BinaryQuadraticModel({0: 0.5}, {(0, 1): -1.0, (1, 2): 1.0}, 0.0, "SPIN"), vartype_header=True
    )


def json_text():
    bqm = dimod.BinaryQuadraticModel({"x": 1.0, "y": -2.0}, {("x", "y"): 1.5}, 0.5, "BINARY")
    return json.dumps(bqm.to_serializable())


FILES = {
    "g.rudy": RUDY,
    "bqp3.txt": BQP,
    "p.qubo": QUBO,
    "m.coo": coo_text(),
    "m.json": json_text(),
}


@pytest.fixture
def files(tmp_path):
    paths = {}
    for name, text in FILES.items():
        paths[name] = tmp_path / name
        paths[name].write_text(text)
    return paths


def run(argv, capsys):
    """(exit code, stdout, stderr) of one in-process call."""
    try:
        code = cli.main([str(a) for a in argv])
    except SystemExit as e:  # argparse's own usage errors
        code = e.code
    out, err = capsys.readouterr()
    return code, out, err


def run_json(argv, capsys):
    code, out, err = run([*argv, "--json"], capsys)
    assert code == 0, err
    return json.loads(out)


def exact_energy(bqm):
    return dimod.ExactSolver().sample(bqm).first.energy


@pytest.mark.parametrize("name", list(FILES))
def test_every_format_is_solved_to_its_optimum(files, name, capsys):
    path = files[name]
    fmt, models = dravena.read_problems(path)
    doc = run_json([path, "--seed", 3, "--num-reads", 8], capsys)
    assert doc["format"] == fmt and doc["sampler"] == "auto" and doc["num_reads"] == 8
    assert len(doc["problems"]) == len(models)
    for bqm, result in zip(models, doc["problems"]):
        assert result["best_energy"] == pytest.approx(exact_energy(bqm))
        assert result["seed"] == 3 and result["reads"] == 8
        sample = dict(zip(result["variables"], result["best_sample"]))
        assert bqm.energy(sample) == pytest.approx(result["best_energy"])
    if fmt == "rudy":
        assert doc["problems"][0]["cut"] == 6 and doc["problems"][0]["total_weight"] == 7
    if fmt == "bqp":
        assert [p["objective"] for p in doc["problems"]] == [3, 8]


def test_human_readable_output(files, capsys):
    code, out, _ = run([files["g.rudy"], "--seed", 1], capsys)
    assert code == 0
    assert "Max-Cut graph" in out and "best energy -5, cut 6 (total weight 7)" in out and "seed 1" in out
    # The automatic sampler says which engine ran.
    assert "sampler auto (AutoSampler)" in out and "by MultiSpinAnnealingSampler" in out
    code, out, _ = run([files["bqp3.txt"], "--seed", 1], capsys)
    lines = out.splitlines()
    assert code == 0 and "2 OR-Library problems" in lines[0]
    assert lines[1].startswith("problem 1: 3 variables") and "objective 3" in lines[1]
    assert lines[2].startswith("problem 2: 2 variables") and "objective 8" in lines[2]


def test_the_choices_are_the_list_of_samplers():
    # The package's list, then the samplers of higher-order models.
    names = [cls.__name__ for cls in cli.SAMPLERS.values()]
    assert names == [cls.__name__ for cls in dravena.SAMPLERS] + ["PolyAnnealingSampler", "PolyTemperingSampler"]


@pytest.mark.parametrize("name", list(cli.SAMPLERS))
def test_every_sampler_can_be_chosen(files, name, capsys):
    doc = run_json([files["p.qubo"], "--sampler", name, "--num-reads", 2, "--seed", 5], capsys)
    assert doc["sampler"] == name
    assert doc["problems"][0]["best_energy"] == pytest.approx(-2.0)
    # Only the automatic sampler names another that ran.
    assert ("engine" in doc["problems"][0]) == (name == "auto")


def test_a_seed_repeats_the_run(files, capsys):
    first = run_json([files["g.rudy"], "--seed", 9, "--num-reads", 3, "--param", "num_sweeps=3"], capsys)
    again = run_json([files["g.rudy"], "--seed", 9, "--num-reads", 3, "--param", "num_sweeps=3"], capsys)
    assert first["problems"][0]["best_sample"] == again["problems"][0]["best_sample"]
    drawn = run_json([files["g.rudy"]], capsys)
    assert isinstance(drawn["problems"][0]["seed"], int)


class Recorder(dravena.SimulatedAnnealingSampler):
    """Records the keyword arguments of its calls."""

    calls = []

    def sample(self, bqm, **kwargs):
        Recorder.calls.append(dict(kwargs))
        kwargs.pop("time_limit", None)
        return super().sample(bqm, **kwargs)


@pytest.fixture
def recorder(monkeypatch):
    Recorder.calls = []
    monkeypatch.setitem(cli.SAMPLERS, cli.DEFAULT_SAMPLER, Recorder)
    return Recorder.calls


def test_options_reach_the_sampler(files, recorder, capsys):
    code, _, err = run(
        [
            files["p.qubo"],
            "--num-reads",
            4,
            "--seed",
            2,
            "--param",
            "num_sweeps=7",
            "--param",
            "beta_range=(0.5, 3)",
            "--param",
            "beta_schedule_type=linear",
        ],
        capsys,
    )
    assert code == 0, err
    assert recorder[-1] == {
        "num_sweeps": 7,
        "beta_range": (0.5, 3),
        "beta_schedule_type": "linear",
        "num_reads": 4,
        "seed": 2,
        "progress": False,
    }
    code, _, err = run([files["p.qubo"], "--time-limit", "0.25", "--progress"], capsys)
    assert code == 0, err
    assert recorder[-1]["time_limit"] == 0.25 and recorder[-1]["progress"] is True
    assert "seed" not in recorder[-1] and recorder[-1]["num_reads"] == cli.DEFAULT_READS


def test_progress_bar_on_stderr(files, capsys):
    code, out, err = run([files["g.rudy"], "--progress", "--num-reads", 3, "--seed", 1], capsys)
    assert code == 0 and "3/3 reads" in err and "best energy -5" in out


@pytest.mark.parametrize(
    "args, words",
    [
        (["--param", "num_sweeps"], "NAME=VALUE"),
        (["--param", "trotter_slices=4"], "has no parameter 'trotter_slices'"),
        (["--param", "seed=4"], "--seed"),
        (["--num-reads", "0"], "--num-reads must be >= 1"),
        (["--seed", "-1"], "--seed must be >= 0"),
        (["--time-limit", "0"], "--time-limit must be > 0"),
        # Values that JSON could not write back, refused before sampling.
        (["--param", "beta_range={0.1,5}"], "beta_range={0.1,5}: a set has no order"),
        (["--param", "beta_range=(1j,5)"], "a complex is not a parameter value"),
        (["--param", "beta_range={1:2}"], "the keys of a dict must be strings"),
    ],
)
def test_usage_errors(files, capsys, args, words):
    code, out, err = run([files["g.rudy"], *args], capsys)
    assert code == 2 and words in err and out == ""
    assert "Traceback" not in err


def test_a_refused_parameter_value_is_an_error_not_a_traceback(files, capsys):
    code, _, err = run([files["g.rudy"], "--param", "num_sweeps=-3"], capsys)
    assert code == 1 and "num_sweeps" in err and "Traceback" not in err


@pytest.mark.parametrize("json_output", [False, True], ids=["text", "json"])
def test_parameters_are_refused_before_any_problem_is_sampled(files, recorder, capsys, json_output):
    code, out, err = run([files["bqp3.txt"], "--param", "num_sweeps=0", *(["--json"] if json_output else [])], capsys)
    assert code == 1 and "refused the parameters: num_sweeps" in err and "Traceback" not in err
    assert len(recorder) == 1 and recorder[0]["num_sweeps"] == 0  # the check on an empty model, nothing else
    if json_output:
        doc = json.loads(out)
        assert doc["problems"] == [] and "num_sweeps" in doc["error"]
    else:
        assert out == ""


# Problem 2 of 3 has a coefficient no sampler takes.
BQP_WITH_A_BAD_PROBLEM = "3\n2 1\n1 2 3\n2 1\n1 2 1e300\n2 1\n1 2 -1\n"


def test_a_failing_problem_is_named_and_the_others_are_kept(tmp_path, capsys):
    path = tmp_path / "three.bqp"
    path.write_text(BQP_WITH_A_BAD_PROBLEM)
    code, out, err = run([path, "--seed", 1], capsys)
    assert code == 1 and "Traceback" not in err
    assert "problem 2: the sampler refused the run: bqm coefficients" in err
    assert "problem 1: 2 variables" in out and "objective 6" in out and "problem 3: 2 variables" in out
    assert "objective 0" in out and "problem 2:" not in out

    code, out, err = run([path, "--seed", 1, "--json"], capsys)
    doc = json.loads(out)
    assert code == 1 and [p.get("objective") for p in doc["problems"]] == [6, None, 0]
    assert doc["problems"][1]["problem"] == 2 and "bqm coefficients" in doc["problems"][1]["error"]


def test_file_errors(tmp_path, files, capsys):
    missing = tmp_path / "nowhere.rudy"
    code, _, err = run([missing], capsys)
    assert code == 2 and str(missing) in err and "No such file" in err

    code, _, err = run([files["g.rudy"], "--format", "metis"], capsys)
    assert code == 2 and "invalid choice: 'metis'" in err

    odd = tmp_path / "odd.dat"
    odd.write_text("hello\n")
    code, _, err = run([odd], capsys)
    assert code == 2 and "cannot tell the format" in err and str(odd) in err

    bad = tmp_path / "bad.rudy"
    bad.write_text("3 2\n1 2 1\n2 three 1\n")
    code, out, err = run([bad], capsys)
    assert code == 2 and f"{bad}, line 3: expected an edge 'i j w'" in err
    assert out == "" and "Traceback" not in err

    binary = tmp_path / "bin.qubo"
    binary.write_bytes(b"\xff\xfe\x00\x01")
    code, _, err = run([binary], capsys)
    assert code == 2 and "not a text file" in err


def test_format_option_overrides_the_extension(tmp_path, capsys):
    path = tmp_path / "graph.dat"
    path.write_text(RUDY)
    doc = run_json([path, "--format", "rudy", "--seed", 1], capsys)
    assert doc["format"] == "rudy" and doc["problems"][0]["cut"] == 6
    bare = tmp_path / "bare.coo"
    bare.write_text(dimod.serialization.coo.dumps(dimod.BinaryQuadraticModel({0: 1.0}, {}, 0.0, "BINARY")))
    assert run([bare], capsys)[0] == 2
    doc = run_json([bare, "--vartype", "SPIN", "--seed", 1], capsys)
    assert doc["problems"][0]["vartype"] == "SPIN" and doc["problems"][0]["best_energy"] == -1


def test_as_a_module_in_a_new_interpreter(files):
    def module(*args):
        return subprocess.run(
            [sys.executable, "-m", "dravena", *map(str, args)],
            capture_output=True,
            text=True,
            timeout=120,
            env=dict(os.environ, OMP_NUM_THREADS="1"),
        )

    done = module(files["g.rudy"], "--seed", 4, "--json")
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["problems"][0]["cut"] == 6
    bad = files["p.qubo"]
    bad.write_text("p qubo 0 3 1 0\n0 0 x\n")
    failed = module(bad)
    assert failed.returncode == 2 and failed.stdout == ""
    assert (
        failed.stderr
        == f"dravena: error: {bad}, line 2: expected an entry 'i j value', found '0 0 x' ('x' is not a number)\n"
    )


@pytest.mark.skipif(not (GSET / "G1.txt").exists(), reason="the Gset graphs are not at ../shared/data/gset")
def test_gset_g1_short_run(capsys):
    doc = run_json([GSET / "G1.txt", "--seed", 1, "--num-reads", 2, "--param", "num_sweeps=100"], capsys)
    (result,) = doc["problems"]
    assert result["num_variables"] == 800 and result["num_interactions"] == 19176
    assert result["total_weight"] == 19176
    assert result["cut"] == (result["total_weight"] - result["best_energy"]) / 2
    assert 11400 < result["cut"] <= 11624  # the best-known cut of G1 is 11624
