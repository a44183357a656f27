"""The command-line solver: read a problem file, sample it, print the best found.

    dravena G1.txt --num-reads 20 --seed 1
    dravena G1.txt --sampler sa --param num_sweeps=2000
    dravena bqp50.txt --sampler pt --param num_sweeps=2000 --json
    python -m dravena problem.qubo --sampler sqa --param trotter_slices=16 --time-limit 10

Exit codes: 0 when every problem was sampled, 2 for a usage error or a file
that cannot be read (the message names the file, and the line where there is
one), 1 when the sampler refuses its parameters or a problem (the problems
that were sampled are still printed, and with --json the document names the
failed ones), 130 on Ctrl-C. With --json, stdout holds one whole JSON document
or nothing.
"""

from __future__ import annotations

import argparse
import ast
import json
import math
import sys
import time
import warnings
from typing import Any

import dimod
import numpy as np

from . import SAMPLERS as SAMPLER_CLASSES
from . import io as problem_io
from .poly import PolyAnnealingSampler, PolyTemperingSampler

#: The sampler names that `--sampler` takes: every sampler of the package's
#: list, by the name it gives itself, and the samplers of higher-order models.
POLY_SAMPLER_CLASSES = (PolyAnnealingSampler, PolyTemperingSampler)
SAMPLERS = {cls.cli_name: cls for cls in (*SAMPLER_CLASSES, *POLY_SAMPLER_CLASSES)}
DEFAULT_SAMPLER = "auto"

#: The samplers that take higher-order models; a polynomial file goes to the first by default.
POLY_SAMPLERS = tuple(cls.cli_name for cls in POLY_SAMPLER_CLASSES)

DEFAULT_READS = 10

# Parameters that describe one problem rather than the run.
_PROBLEM_PARAMETERS = ("initial_states", "initial_states_generator")


class UsageError(Exception):
    """A mistake in the command line or the input that ends the program with exit code 2."""


def parser() -> argparse.ArgumentParser:
    from . import __version__

    p = argparse.ArgumentParser(
        prog="dravena",
        description="Solve an Ising or QUBO problem file with a dravena sampler and print the best found.",
        epilog="Formats: rudy (Gset Max-Cut graphs, .rudy/.gset), bqp (OR-Library, several problems per "
        "file, maximisation: the objective printed is minus the energy), qubo (.qubo), coo (dimod's "
        "coordinate format, .coo), json (dimod's serialised models, .json, or polynomials), poly (a term "
        "list of a higher-order model, .poly). A .txt file is told apart by its first line.",
    )
    p.add_argument("file", help="the problem file")
    p.add_argument("--format", choices=problem_io.FORMATS, help="the file's format (default: from the extension)")
    p.add_argument("--vartype", choices=("SPIN", "BINARY"), help="the variable type of a coo file without a header")
    p.add_argument(
        "--sampler",
        choices=tuple(SAMPLERS),
        help=f"the sampler (default {DEFAULT_SAMPLER}: the multi-spin annealer for couplings in whole units, "
        "else simulated annealing; poly for a higher-order model, which only poly and poly-pt take); "
        + ", ".join(f"{name} = {cls.__name__}" for name, cls in SAMPLERS.items()),
    )
    p.add_argument(
        "--param",
        action="append",
        default=[],
        metavar="NAME=VALUE",
        help="a sampler parameter, repeatable; the value is read as a Python literal "
        "(num_sweeps=500, beta_range=(0.1,5)), else taken as text",
    )
    p.add_argument("--num-reads", type=int, default=DEFAULT_READS, help=f"reads per problem (default {DEFAULT_READS})")
    p.add_argument("--seed", type=int, help="seed of the run (default: drawn, and printed)")
    p.add_argument(
        "--time-limit",
        type=float,
        metavar="SECONDS",
        help="time budget of each problem's sampling (wall clock): the reads' schedules are fitted to finish within it",
    )
    p.add_argument("--progress", action="store_true", help="draw a progress bar on stderr")
    p.add_argument("--json", action="store_true", help="print the results as one JSON document")
    p.add_argument("--version", action="version", version=f"dravena {__version__}")
    return p


def parse_params(items: list[str], sampler) -> dict[str, Any]:
    params: dict[str, Any] = {}
    for item in items:
        name, sep, text = item.partition("=")
        name = name.strip()
        if not sep or not name:
            raise UsageError(f"--param takes NAME=VALUE, got {item!r}")
        if name not in sampler.parameters:
            known = ", ".join(sorted(sampler.parameters))
            raise UsageError(f"{type(sampler).__name__} has no parameter {name!r}; its parameters are {known}")
        if name in ("num_reads", "seed", "time_limit", "progress"):
            raise UsageError(f"give {name} with its own option, --{name.replace('_', '-')}")
        try:
            value = ast.literal_eval(text)
        except (ValueError, SyntaxError, MemoryError, RecursionError):
            value = text
        fault = _not_plain(value)
        if fault:
            raise UsageError(f"--param {name}={text}: {fault}")
        params[name] = value
    return params


def _not_plain(value) -> str | None:
    """Why a parameter value cannot be given on the command line (None when it can):
    the values are those JSON writes back, so that --json reports what was run."""
    if value is None or isinstance(value, (bool, int, float, str)):
        return None
    if isinstance(value, (set, frozenset)):
        return "a set has no order; write a tuple (a, b) or a list [a, b]"
    if isinstance(value, (list, tuple)):
        return next(filter(None, map(_not_plain, value)), None)
    if isinstance(value, dict):
        if not all(isinstance(k, str) for k in value):
            return "the keys of a dict must be strings"
        return next(filter(None, map(_not_plain, value.values())), None)
    return f"a {type(value).__name__} is not a parameter value"


def _plain(value):
    """`value` with numpy scalars and arrays turned into JSON-ready Python values."""
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, (list, tuple)):
        return [_plain(v) for v in value]
    if isinstance(value, dict):
        return {str(k): _plain(v) for k, v in value.items()}
    return value


def solve(bqm: dimod.BinaryQuadraticModel, sampler, kwargs: dict, fmt: str) -> dict[str, Any]:
    start = time.perf_counter()
    sampleset = sampler.sample(bqm, **kwargs)
    elapsed = time.perf_counter() - start
    polynomial = isinstance(bqm, dimod.BinaryPolynomial)
    out: dict[str, Any] = {
        "num_variables": len(bqm.variables) if polynomial else bqm.num_variables,
        # a polynomial's interactions are its terms of two or more variables
        "num_interactions": sum(len(t) > 1 for t in bqm) if polynomial else bqm.num_interactions,
        "vartype": bqm.vartype.name,
        "reads": len(sampleset),
        "seconds": elapsed,
        "seed": sampleset.info.get("seed"),
        "reads_finished": sampleset.info.get("num_finished", len(sampleset)),
    }
    if "sampler" in sampleset.info:
        # The sampler that the automatic choice ran, and why.
        out["engine"] = sampleset.info["sampler"]
        out["engine_reason"] = sampleset.info["sampler_reason"]
    if len(sampleset) == 0:
        out["best_energy"] = None
        return out
    best = sampleset.first
    out["best_energy"] = float(best.energy)
    out["variables"] = _plain(list(sampleset.variables))
    out["best_sample"] = [int(best.sample[v]) for v in sampleset.variables]
    energies = sampleset.record.energy
    out["mean_energy"] = float(np.mean(energies))
    out["reads_at_best"] = int(np.sum(sampleset.record.num_occurrences[np.isclose(energies, best.energy)]))
    if fmt == "rudy":
        out["cut"] = problem_io.cut_value(bqm, best.sample)
        out["total_weight"] = float(sum(bqm.quadratic.values()))
    if fmt == "bqp":
        out["objective"] = -float(best.energy) + 0.0  # never "-0"
    return out


def _number(x: float) -> str:
    return f"{x:.0f}" if math.isfinite(x) and x == round(x) and abs(x) < 1e15 else f"{x:.6g}"


def describe(result: dict[str, Any]) -> str:
    size = f"{result['num_variables']} variables, {result['num_interactions']} interactions"
    if result["best_energy"] is None:
        return f"{size}: no read finished ({result['seconds']:.2f} s)"
    text = f"{size}: best energy {_number(result['best_energy'])}"
    if "cut" in result:
        text += f", cut {_number(result['cut'])} (total weight {_number(result['total_weight'])})"
    if "objective" in result:
        text += f", objective {_number(result['objective'])}"
    text += f"; {result['reads_at_best']}/{result['reads']} reads at it, {result['seconds']:.2f} s"
    if "engine" in result:
        text += f", by {result['engine']}"
    if result["reads_finished"] < result["reads"]:
        text += f" ({result['reads_finished']} of {result['reads']} reads ran to the end before the time limit)"
    return text


def run(args: argparse.Namespace) -> int:
    try:
        fmt, models = problem_io.read_problems(args.file, args.format, args.vartype)
    except OSError as e:
        raise UsageError(f"cannot read {args.file}: {e.strerror or e}") from None
    except UnicodeDecodeError:
        raise UsageError(f"{args.file} is not a text file") from None
    except MemoryError:
        raise UsageError(f"{args.file}: not enough memory to read it") from None
    higher = any(isinstance(m, dimod.BinaryPolynomial) for m in models)
    if args.sampler is None:
        args.sampler = POLY_SAMPLERS[0] if higher else DEFAULT_SAMPLER
    if higher and args.sampler not in POLY_SAMPLERS:
        raise UsageError(f"{args.file} holds a higher-order model: use --sampler {' or '.join(POLY_SAMPLERS)}")
    sampler = SAMPLERS[args.sampler]()
    params = parse_params(args.param, sampler)
    if args.num_reads < 1:
        raise UsageError(f"--num-reads must be >= 1, got {args.num_reads}")
    if args.seed is not None and args.seed < 0:
        raise UsageError(f"--seed must be >= 0, got {args.seed}")
    if args.time_limit is not None and not args.time_limit > 0:
        raise UsageError(f"--time-limit must be > 0 seconds, got {args.time_limit}")

    kwargs = dict(params, num_reads=args.num_reads)
    if args.sampler not in POLY_SAMPLERS or args.progress:
        kwargs["progress"] = args.progress
    if args.seed is not None:
        kwargs["seed"] = args.seed
    if args.time_limit is not None:
        kwargs["time_limit"] = args.time_limit

    def refused(e: BaseException) -> str:
        return "not enough memory for this problem" if isinstance(e, MemoryError) else str(e)

    document = {
        "file": args.file,
        "format": fmt,
        "sampler": args.sampler,
        "parameters": _plain(params),
        "num_reads": args.num_reads,
        "time_limit": args.time_limit,
        "problems": [],
    }
    # The parameters are checked on an empty model of the same kind before
    # any problem is sampled (a start state belongs to its problem, so it is
    # left to the problem's own run).
    if models:
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                probe = {k: v for k, v in kwargs.items() if k not in ("progress", *_PROBLEM_PARAMETERS)}
                sampler.sample(dimod.BinaryQuadraticModel(models[0].vartype), **probe)
        except (ValueError, TypeError, OverflowError) as e:
            print(f"dravena: the sampler refused the parameters: {e}", file=sys.stderr)
            if args.json:
                document["error"] = f"the sampler refused the parameters: {e}"
                _print_json(document)
            return 1

    if not args.json:
        kind = {"rudy": "Max-Cut graph", "bqp": f"{len(models)} OR-Library problems (maximised)"}.get(
            fmt, f"{fmt} model"
        )
        print(f"{args.file}: {kind}; sampler {args.sampler} ({type(sampler).__name__}), {args.num_reads} reads")
    results = []
    failed = 0
    several = len(models) > 1 or fmt == "bqp"
    for k, bqm in enumerate(models):
        prefix = f"problem {k + 1}: " if several else ""
        try:
            result = solve(bqm, sampler, kwargs, fmt)
        except (ValueError, TypeError, OverflowError, MemoryError) as e:
            # The other problems of the file are still solved and printed.
            failed += 1
            print(f"dravena: {prefix}the sampler refused the run: {refused(e)}", file=sys.stderr)
            if args.json:
                document["problems"].append({"problem": k + 1, "error": refused(e)})
            continue
        results.append(result)
        if args.json:
            document["problems"].append(result)
        else:
            print(prefix + describe(result))
            sys.stdout.flush()
    if not args.json and results and all(r["seed"] == results[0]["seed"] for r in results):
        print(f"seed {results[0]['seed']}")
    if args.json:
        _print_json(document)
    return 1 if failed else 0


def _print_json(document: dict) -> None:
    # Serialised whole before anything is written: stdout holds one complete
    # document or nothing.
    text = json.dumps(_plain(document))
    sys.stdout.write(text + "\n")


def main(argv: list[str] | None = None) -> int:
    args = parser().parse_args(argv)
    try:
        return run(args)
    except (UsageError, problem_io.FormatError) as e:
        print(f"dravena: error: {e}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("dravena: interrupted", file=sys.stderr)
        return 130
