"""The command-line solver: read a problem file, sample it, print the best found.

    dravena G1.txt --num-reads 20 --seed 1
    dravena G1.txt --sampler sa --param num_sweeps=2000
    dravena bqp50.txt --sampler pt --param num_sweeps=2000 --json
    python -m dravena problem.qubo --sampler sqa --param trotter_slices=16 --time-limit 10

Exit codes: 0 when every problem was sampled, 2 for a usage error or a file
that cannot be read (the message names the file, and the line where there is
one), 1 when a sampler refuses its parameters, 130 on Ctrl-C.
"""

from __future__ import annotations

import argparse
import ast
import json
import math
import sys
import time
from typing import Any

import dimod
import numpy as np

from . import SAMPLERS as SAMPLER_CLASSES
from . import io as problem_io

#: The sampler names that `--sampler` takes: every sampler of the package's
#: list, by the name it gives itself.
SAMPLERS = {cls.cli_name: cls for cls in SAMPLER_CLASSES}
DEFAULT_SAMPLER = "auto"

DEFAULT_READS = 10


class UsageError(Exception):
    """A mistake in the command line or the input that ends the program with exit code 2."""


def parser() -> argparse.ArgumentParser:
    from . import __version__

    p = argparse.ArgumentParser(
        prog="dravena",
        description="Solve an Ising or QUBO problem file with a dravena sampler and print the best found.",
        epilog="Formats: rudy (Gset Max-Cut graphs, .rudy/.gset), bqp (OR-Library, several problems per "
        "file, maximisation: the objective printed is minus the energy), qubo (.qubo), coo (dimod's "
        "coordinate format, .coo), json (dimod's serialised models, .json). A .txt file is told apart "
        "by its first line.",
    )
    p.add_argument("file", help="the problem file")
    p.add_argument("--format", choices=problem_io.FORMATS, help="the file's format (default: from the extension)")
    p.add_argument("--vartype", choices=("SPIN", "BINARY"), help="the variable type of a coo file without a header")
    p.add_argument(
        "--sampler",
        choices=tuple(SAMPLERS),
        default=DEFAULT_SAMPLER,
        help=f"the sampler (default {DEFAULT_SAMPLER}: the multi-spin annealer for couplings in whole units, "
        "else simulated annealing); " + ", ".join(f"{name} = {cls.__name__}" for name, cls in SAMPLERS.items()),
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
    p.add_argument("--time-limit", type=float, metavar="SECONDS", help="wall-clock limit of each problem's sampling")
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
            params[name] = ast.literal_eval(text)
        except (ValueError, SyntaxError):
            params[name] = text
    return params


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
    out: dict[str, Any] = {
        "num_variables": bqm.num_variables,
        "num_interactions": bqm.num_interactions,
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
        out["objective"] = -float(best.energy)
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
    sampler = SAMPLERS[args.sampler]()
    params = parse_params(args.param, sampler)
    if args.num_reads < 1:
        raise UsageError(f"--num-reads must be >= 1, got {args.num_reads}")
    if args.seed is not None and args.seed < 0:
        raise UsageError(f"--seed must be >= 0, got {args.seed}")
    if args.time_limit is not None and not args.time_limit > 0:
        raise UsageError(f"--time-limit must be > 0 seconds, got {args.time_limit}")
    try:
        fmt, models = problem_io.read_problems(args.file, args.format, args.vartype)
    except OSError as e:
        raise UsageError(f"cannot read {args.file}: {e.strerror or e}") from None
    except UnicodeDecodeError:
        raise UsageError(f"{args.file} is not a text file") from None

    kwargs = dict(params, num_reads=args.num_reads, progress=args.progress)
    if args.seed is not None:
        kwargs["seed"] = args.seed
    if args.time_limit is not None:
        kwargs["time_limit"] = args.time_limit

    results = []
    if not args.json:
        kind = {"rudy": "Max-Cut graph", "bqp": f"{len(models)} OR-Library problems (maximised)"}.get(
            fmt, f"{fmt} model"
        )
        print(f"{args.file}: {kind}; sampler {args.sampler} ({type(sampler).__name__}), {args.num_reads} reads")
    for k, bqm in enumerate(models):
        try:
            result = solve(bqm, sampler, kwargs, fmt)
        except (ValueError, TypeError) as e:
            print(f"dravena: the sampler refused the run: {e}", file=sys.stderr)
            return 1
        results.append(result)
        if not args.json:
            prefix = f"problem {k + 1}: " if len(models) > 1 or fmt == "bqp" else ""
            print(prefix + describe(result))
            sys.stdout.flush()
    if not args.json and results and all(r["seed"] == results[0]["seed"] for r in results):
        print(f"seed {results[0]['seed']}")
    if args.json:
        document = {
            "file": args.file,
            "format": fmt,
            "sampler": args.sampler,
            "parameters": _plain(params),
            "num_reads": args.num_reads,
            "time_limit": args.time_limit,
            "problems": results,
        }
        json.dump(_plain(document), sys.stdout)
        sys.stdout.write("\n")
    return 0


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
