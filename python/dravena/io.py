"""Readers for the common problem files, each giving dimod binary quadratic models
(or binary polynomials, for the higher-order formats).

Formats (the names `read_problems` and the command line take):

rudy
    A Max-Cut graph (the Gset files): a first line `n m`, then `m` lines
    `i j w`, one per edge, vertices numbered from 1. The model is the Ising
    model E(s) = sum over edges of w_ij s_i s_j, whose ground state is a
    maximum cut: cut(s) = (W - E(s)) / 2 with W the total weight
    (`cut_value` gives it for a sample).
bqp
    The OR-Library quadratic binary problems, several per file: a first line
    with the number of problems, then per problem a line `n nonzeros` and
    `nonzeros` lines `i j q`, numbered from 1. They are maximisation problems,
    f(x) = x^T Q x over x in {0, 1}^n with Q symmetric and each unordered pair
    listed once, so an entry with i != j counts twice. The models are BINARY
    minimisation models with energy -f(x): the OR-Library objective of a sample
    is minus its energy.
qubo
    The `.qubo` text format: comment lines starting with `c`, a line
    `p qubo 0 maxDiagonals nDiagonals nElements`, then `nDiagonals` diagonal
    lines `i i value` and `nElements` coupler lines `i j value`, numbered from
    0. A BINARY model to minimise with `maxDiagonals` variables.
coo
    dimod's coordinate format: lines `i j bias` with non-negative integer
    indices (`i i bias` a field, repeated entries added up) and `#` comment
    lines. The variable type comes from its one `# vartype=SPIN|BINARY`
    header or, without one, from the `vartype` argument; both given must
    agree.
json
    A model serialised by dimod (`bqm.to_serializable()` written as JSON), or
    a list of them, read by dimod itself; a list may also hold polynomials,
    `{"type": "BinaryPolynomial", "vartype": "SPIN", "terms": [[["a", "b",
    "c"], -1.5], [[], 2.0]]}` (`polynomial_document` writes one).
poly
    A higher-order model as a term list (`.poly`): one term a line, `bias v1
    ... vk` (no variable: the constant), `#` comments, the variable type in a
    `# vartype=SPIN|BINARY` line or given. A `dimod.BinaryPolynomial`.

Variables are labelled 0 .. n-1 in every format of this module's own (rudy,
bqp, qubo); the dimod formats keep their labels. Numbers are written as in
C: integers `[+-]digits`, reals with an optional fraction and exponent (`5.`,
`1e-3`, `+0`); anything else (`1_000`, `0x10`) is a fault, and so are `inf`
and `nan`. A malformed file raises `FormatError`, whose message names the
file and the line, and so does a file too large to be a problem: a header's
number of variables is checked against the machine's memory before anything
is allocated, entries are read as they come, and no line or document is read
beyond a bound.
"""

from __future__ import annotations

import json
import os
import re
from collections.abc import Iterator, Mapping
from typing import Any

import dimod
import numpy as np

from ._models import memory_bytes

__all__ = [
    "FORMATS",
    "FormatError",
    "cut_value",
    "guess_format",
    "read_bqm_json",
    "read_bqp",
    "read_coo",
    "read_poly",
    "polynomial_document",
    "read_problems",
    "read_qubo",
    "read_rudy",
]

#: The format names, in the order of the module documentation.
FORMATS = ("rudy", "bqp", "qubo", "coo", "json", "poly")

_EXTENSIONS = {
    ".rudy": "rudy",
    ".gset": "rudy",
    ".bqp": "bqp",
    ".qubo": "qubo",
    ".coo": "coo",
    ".json": "json",
    ".poly": "poly",
}


class FormatError(ValueError):
    """A problem file that does not follow its format. `path` and `line` (1-based,
    None when the fault is not on one line) say where."""

    def __init__(self, path, line: int | None, message: str):
        self.path = os.fspath(path)
        self.line = line
        self.message = message
        where = self.path if line is None else f"{self.path}, line {line}"
        super().__init__(f"{where}: {message}")


# Python's int() and float() also take `1_000` and surrounding spaces; a
# problem file holds plain decimal numbers only.
_INTEGER = re.compile(r"[+-]?[0-9]+")
# (inf and nan are read as numbers to be refused as not finite.)
_REAL = re.compile(r"[+-]?(?:(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?|(?i:inf|infinity|nan))")

# No line of these formats comes near this length; a file without line ends
# (a binary file, a device) is refused here instead of read whole.
MAX_LINE_CHARS = 1 << 20
# A generous bound on the memory of one variable of a model (its bias, label
# and adjacency in dimod, a spin and a field in the samplers).
BYTES_PER_VARIABLE = 64


class _Lines:
    """The meaningful lines of a text file with their numbers, read one at a time."""

    def __init__(self, path, comment: str | None = None):
        self.path = path
        self.comment = comment
        self.number = 0
        # Held open across calls and closed by __exit__: the reader is itself the context manager.
        self._file = open(path, encoding="utf-8")  # noqa: SIM115
        self._lines = iter(self._read_line, "")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self._file.close()

    def _read_line(self) -> str:
        text = self._file.readline(MAX_LINE_CHARS + 1)
        if len(text) > MAX_LINE_CHARS:
            raise FormatError(
                self.path, self.number + 1, f"a line longer than {MAX_LINE_CHARS} characters: not a problem file"
            )
        return text

    def check_variables(self, n: int) -> None:
        """Refuses a header whose `n` variables could not fit in memory, before
        anything is allocated for them. (Entry counts allocate nothing: the
        entries are read as they come, up to the end of the file.)"""
        if n * BYTES_PER_VARIABLE > memory_bytes():
            raise self.error(
                f"{n} variables would need {n * BYTES_PER_VARIABLE / 2**30:.3g} GiB, more than this "
                f"machine's {memory_bytes() / 2**30:.3g} GiB"
            )

    def error(self, message: str, line: int | None = -1) -> FormatError:
        return FormatError(self.path, self.number if line == -1 else line, message)

    def next(self, what: str) -> list[str]:
        """The fields of the next non-blank line; a FormatError naming `what` at the end of the file."""
        for text in self:
            return text
        raise self.error(f"the file ends where {what} was expected", line=None)

    def __iter__(self) -> Iterator[list[str]]:
        # The counter lives on the reader, so that errors name the line being read.
        for self.number, text in enumerate(self._lines, self.number + 1):  # noqa: B020
            fields = text.split()
            if not fields or (self.comment and fields[0].startswith(self.comment)):
                continue
            yield fields
        self.number += 1

    def numbers(self, fields: list[str], kinds: str, what: str) -> list:
        """`fields` converted by `kinds` ("i" an integer, "f" a real number)."""
        if len(fields) != len(kinds):
            raise self.error(f"expected {what}, found {' '.join(fields)!r}")
        out = []
        for field, kind in zip(fields, kinds):
            if not (_INTEGER if kind == "i" else _REAL).fullmatch(field):
                raise self.error(f"expected {what}, found {' '.join(fields)!r} ({field!r} is not a number)")
            value = int(field) if kind == "i" else float(field)
            if kind == "f" and not np.isfinite(value):
                raise self.error(f"the value {field!r} is not a finite number")
            out.append(value)
        return out


def _check_index(lines: _Lines, index: int, n: int, base: int) -> int:
    if not base <= index < n + base:
        raise lines.error(f"vertex {index} is outside {base}..{n + base - 1}")
    return index - base


def _model(n: int, linear, rows, cols, values, offset: float, vartype) -> dimod.BinaryQuadraticModel:
    # from_numpy_vectors adds up repeated pairs, as the formats intend.
    return dimod.BinaryQuadraticModel.from_numpy_vectors(
        np.asarray(linear, dtype=float),
        (np.asarray(rows, dtype=np.int64), np.asarray(cols, dtype=np.int64), np.asarray(values, dtype=float)),
        offset,
        vartype,
    )


def read_rudy(path) -> dimod.BinaryQuadraticModel:
    """The Max-Cut graph of a rudy (Gset) file as a SPIN model whose ground state is a maximum cut."""
    with _Lines(path) as lines:
        header = lines.next("the line 'n m'")
        n, m = lines.numbers(header, "ii", "the line 'n m' (vertices, edges)")
        if n < 0 or m < 0:
            raise lines.error("the numbers of vertices and edges must be >= 0")
        lines.check_variables(n)
        rows: list[int] = []
        cols: list[int] = []
        weights: list[float] = []
        for fields in lines:
            if len(rows) == m:
                raise lines.error(f"more edges than the {m} announced")
            i, j, w = lines.numbers(fields, "iif", "an edge 'i j w'")
            i, j = _check_index(lines, i, n, 1), _check_index(lines, j, n, 1)
            if i == j:
                raise lines.error(f"edge {i + 1}-{j + 1} is a loop, which no cut can contain")
            rows.append(i)
            cols.append(j)
            weights.append(w)
        if len(rows) < m:
            raise lines.error(f"the file ends after {len(rows)} of the {m} announced edges", line=None)
    return _model(n, np.zeros(n), rows, cols, weights, 0.0, dimod.SPIN)


def cut_value(bqm: dimod.BinaryQuadraticModel, sample) -> float:
    """The weight of the cut that a sample of a Max-Cut model (as `read_rudy`
    builds it) makes: the total weight of the edges whose ends differ. A
    sample is a mapping from variables to spins or a sequence in the order of
    `bqm.variables`."""
    if not isinstance(sample, Mapping):
        sample = dict(zip(bqm.variables, np.asarray(sample).ravel().tolist()))
    return float(sum(w for (u, v), w in bqm.quadratic.items() if sample[u] != sample[v]))


def read_bqp(path) -> list[dimod.BinaryQuadraticModel]:
    """Every problem of an OR-Library bqp file, as BINARY models of energy -x^T Q x."""
    problems = []
    with _Lines(path) as lines:
        (count,) = lines.numbers(lines.next("the number of problems"), "i", "the number of problems")
        if count < 0:
            raise lines.error("the number of problems must be >= 0")
        for p in range(count):
            n, nonzeros = lines.numbers(
                lines.next(f"the line 'n nonzeros' of problem {p + 1}"),
                "ii",
                f"the line 'n nonzeros' of problem {p + 1}",
            )
            if n < 0 or nonzeros < 0:
                raise lines.error("the numbers of variables and non-zeros must be >= 0")
            lines.check_variables(n)
            linear = np.zeros(n)
            rows, cols, values = [], [], []
            for _ in range(nonzeros):
                i, j, q = lines.numbers(lines.next(f"an entry 'i j q' of problem {p + 1}"), "iif", "an entry 'i j q'")
                i, j = _check_index(lines, i, n, 1), _check_index(lines, j, n, 1)
                if i == j:
                    linear[i] -= q
                else:
                    # The symmetric matrix holds q at (i, j) and (j, i).
                    rows.append(i)
                    cols.append(j)
                    values.append(-2.0 * q)
            problems.append(_model(n, linear, rows, cols, values, 0.0, dimod.BINARY))
        for _fields in lines:
            raise lines.error(f"unexpected text after the {count} announced problems")
    return problems


def read_qubo(path) -> dimod.BinaryQuadraticModel:
    """The BINARY model of a `.qubo` file."""
    with _Lines(path, comment="c") as lines:
        header = lines.next("the line 'p qubo 0 maxDiagonals nDiagonals nElements'")
        what = "the line 'p qubo 0 maxDiagonals nDiagonals nElements'"
        if len(header) != 6 or header[:2] != ["p", "qubo"]:
            raise lines.error(f"expected {what}, found {' '.join(header)!r}")
        n, diagonals, elements = lines.numbers(header[3:], "iii", what)
        if min(n, diagonals, elements) < 0:
            raise lines.error("the counts of the 'p' line must be >= 0")
        lines.check_variables(n)
        linear = np.zeros(n)
        rows, cols, values = [], [], []
        for k in range(diagonals + elements):
            fields = lines.next(f"{diagonals} diagonal and {elements} coupler lines")
            i, j, q = lines.numbers(fields, "iif", "an entry 'i j value'")
            i, j = _check_index(lines, i, n, 0), _check_index(lines, j, n, 0)
            if (k < diagonals) != (i == j):
                expected = "a diagonal entry 'i i value'" if k < diagonals else "a coupler 'i j value' with i != j"
                raise lines.error(
                    f"expected {expected}: the {diagonals} diagonal lines come first, then the {elements} couplers"
                )
            if i == j:
                linear[i] += q
            else:
                rows.append(i)
                cols.append(j)
                values.append(q)
        for _fields in lines:
            raise lines.error(f"more entries than the {diagonals} + {elements} announced")
    return _model(n, linear, rows, cols, values, 0.0, dimod.BINARY)


_VARTYPE_HEADER = re.compile(r"#\s*vartype\s*=\s*(\S*)\s*$")


def read_coo(path, vartype=None) -> dimod.BinaryQuadraticModel:
    """A model in dimod's coordinate format; `vartype` is needed when the file has no vartype header."""
    given = None if vartype is None else dimod.as_vartype(vartype)
    header = None  # (vartype, line)
    linear: dict[int, float] = {}
    quadratic: dict[tuple[int, int], float] = {}
    with _Lines(path) as lines:
        for fields in lines:
            if fields[0].startswith("#"):
                match = _VARTYPE_HEADER.match(" ".join(fields))
                if match is None:
                    continue  # a comment
                name = match.group(1)
                if name.upper() not in ("SPIN", "BINARY"):
                    raise lines.error(f"unknown variable type {name!r} in the header; it is SPIN or BINARY")
                if header is not None:
                    raise lines.error(f"a second '# vartype=' header (the first is on line {header[1]})")
                header = (dimod.as_vartype(name.upper()), lines.number)
                continue
            i, j, bias = lines.numbers(fields, "iif", "an entry 'i j bias'")
            if i < 0 or j < 0:
                raise lines.error(f"the index {min(i, j)} is negative; indices are integers >= 0")
            # Repeated entries add up, in the file's order, as dimod's reader adds them.
            if i == j:
                linear[i] = linear.get(i, 0.0) + bias
            else:
                linear.setdefault(i, 0.0)
                linear.setdefault(j, 0.0)
                key = (i, j) if (j, i) not in quadratic else (j, i)
                quadratic[key] = quadratic.get(key, 0.0) + bias
    if header is None and given is None:
        raise FormatError(path, None, "the file has no '# vartype=SPIN|BINARY' header; give the vartype")
    if header is not None and given is not None and header[0] is not given:
        raise FormatError(
            path, header[1], f"the header says {header[0].name}, but the variable type given is {given.name}"
        )
    bqm = dimod.BinaryQuadraticModel(header[0] if header is not None else given)
    bqm.add_linear_from(linear.items())
    bqm.add_quadratic_from((u, v, bias) for (u, v), bias in quadratic.items())
    return bqm


def _read_json_text(path) -> str:
    """The whole of a JSON file, refused (FormatError) at its first characters
    when they cannot open a document, and beyond what memory could parse."""
    # A parsed document takes several times its size.
    limit = memory_bytes() // 8
    with open(path, encoding="utf-8") as f:
        parts = [f.read(1 << 16)]
        while parts[-1] and not parts[-1].strip():  # leading white space, however long
            parts = [f.read(1 << 16)]
        if parts[0].lstrip()[:1] not in ("{", "["):
            raise FormatError(path, 1, "not valid JSON (a model is a document opening with '{' or '[')")
        size = len(parts[0])
        while size <= limit and (part := f.read(1 << 24)):
            parts.append(part)
            size += len(part)
    if size > limit:
        raise FormatError(path, None, f"larger than {limit} characters: too large to be read as one document")
    return "".join(parts)


def read_bqm_json(path) -> list[dimod.BinaryQuadraticModel]:
    """The model, or list of models, of a JSON file written from dimod's `to_serializable()`."""
    text = _read_json_text(path)
    try:
        data = json.loads(text)
    except json.JSONDecodeError as e:
        raise FormatError(path, e.lineno, f"not valid JSON ({e.msg})") from None
    except RecursionError:
        raise FormatError(path, None, "not a serialised model: its JSON is nested too deeply to read") from None
    items = data if isinstance(data, list) else [data]
    models = []
    for item in items:
        if isinstance(item, dict) and item.get("type") == "BinaryPolynomial":
            models.append(_polynomial_of_document(path, item))
            continue
        if not isinstance(item, dict) or item.get("type") != "BinaryQuadraticModel":
            raise FormatError(
                path, None, "expected a serialised BinaryQuadraticModel or BinaryPolynomial, or a list of them"
            )
        try:
            models.append(dimod.BinaryQuadraticModel.from_serializable(item))
        except Exception as e:  # dimod raises several kinds on a damaged document
            raise FormatError(path, None, f"dimod cannot read this model ({type(e).__name__}: {e})") from None
    return models


def _polynomial_of_document(path, item) -> dimod.BinaryPolynomial:
    """A polynomial from {"type": "BinaryPolynomial", "vartype": "SPIN"|"BINARY",
    "terms": [[[variable, ...], bias], ...]} (variables are JSON scalars; [] is the constant)."""
    vartype, terms = item.get("vartype"), item.get("terms")
    if vartype not in ("SPIN", "BINARY") or not isinstance(terms, list):
        raise FormatError(path, None, "a BinaryPolynomial needs a vartype (SPIN or BINARY) and a list of terms")
    poly = dimod.BinaryPolynomial({}, vartype)
    for term in terms:
        if not (isinstance(term, list) and len(term) == 2 and isinstance(term[0], list)):
            raise FormatError(path, None, f"a term is [[variables], bias], found {term!r}")
        variables, bias = term
        if isinstance(bias, bool) or not isinstance(bias, (int, float)) or not np.isfinite(bias):
            raise FormatError(path, None, f"the bias {bias!r} is not a finite number")
        key = frozenset(variables)
        poly[key] = poly.get(key, 0.0) + float(bias)
    return poly


def polynomial_document(poly: dimod.BinaryPolynomial) -> dict:
    """The JSON document read_bqm_json reads back as `poly`."""
    return {
        "type": "BinaryPolynomial",
        "vartype": poly.vartype.name,
        "terms": [[sorted(term, key=str), float(bias)] for term, bias in poly.items()],
    }


def read_poly(path, vartype=None) -> dimod.BinaryPolynomial:
    """A term list: one term a line, `bias v1 v2 ... vk` (k >= 0 variables, integers
    or names; no variable is the constant), `#` comments, and the variable type
    in a `# vartype=SPIN|BINARY` line or given. Equal terms are summed."""
    terms: dict[frozenset, float] = {}
    with _Lines(path) as lines:
        for fields in lines:
            if fields[0].startswith("#"):
                text = " ".join(fields)
                if text.replace(" ", "").startswith("#vartype="):
                    vartype = vartype or text.split("=", 1)[1].strip()
                continue
            (bias,) = lines.numbers(fields[:1], "f", "a bias and its variables")
            key = frozenset(int(v) if v.lstrip("-").isdigit() else v for v in fields[1:])
            if len(key) != len(fields) - 1 and vartype == "SPIN":
                raise lines.error("a variable repeated in one term (s*s = 1): write the term without it")
            terms[key] = terms.get(key, 0.0) + bias
    if vartype not in ("SPIN", "BINARY"):
        raise FormatError(path, None, "the file has no '# vartype=SPIN|BINARY' line; give the vartype")
    return dimod.BinaryPolynomial(terms, vartype)


def guess_format(path) -> str:
    """The format of a file, from its extension or, for `.txt` and unknown
    extensions, from its first meaningful line: one integer is a bqp file, two
    a rudy graph, a `c` or `p` line a `.qubo` file, `{` or `[` JSON."""
    ext = os.path.splitext(os.fspath(path))[1].lower()
    if ext in _EXTENSIONS:
        return _EXTENSIONS[ext]
    with _Lines(path) as lines:
        for fields in lines:
            text = " ".join(fields)
            if not fields:
                continue
            if fields[0][0] in "{[":
                return "json"
            if fields[0] in ("c", "p"):
                return "qubo"
            if _VARTYPE_HEADER.match(text):
                return "coo"
            if all(_INTEGER.fullmatch(field) for field in fields) and len(fields) in (1, 2):
                return "bqp" if len(fields) == 1 else "rudy"
            break
    raise FormatError(
        path, None, f"cannot tell the format from the name or the first line; name it (one of {', '.join(FORMATS)})"
    )


def read_problems(path, format: str | None = None, vartype=None) -> tuple[str, list[dimod.BinaryQuadraticModel]]:
    """(format, models) for any file of the formats above; `format` None guesses it."""
    format = guess_format(path) if format is None else format
    readers: dict[str, Any] = {
        "rudy": lambda: [read_rudy(path)],
        "bqp": lambda: read_bqp(path),
        "qubo": lambda: [read_qubo(path)],
        "coo": lambda: [read_coo(path, vartype)],
        "json": lambda: read_bqm_json(path),
        "poly": lambda: [read_poly(path, vartype)],
    }
    if format not in readers:
        raise ValueError(f"unknown format {format!r}; the formats are {', '.join(FORMATS)}")
    return format, readers[format]()
