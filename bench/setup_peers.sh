#!/usr/bin/env bash
# Creates bench/.venv-peers, a separate interpreter for the two peer samplers
# that the classical benchmark compares against (dwave-neal 0.5.x and OpenJij),
# run only as black boxes through bench/peers.py.
#
# The 0.5 line of dwave-neal ships wheels up to CPython 3.10 only, so this
# environment cannot share the project's 3.13 interpreter. Safe to run again:
# it does nothing when the environment already imports both peers.
#
#   bash bench/setup_peers.sh          # create if missing
#   bash bench/setup_peers.sh --force  # rebuild from scratch
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
venv="$here/.venv-peers"
stamp="$venv/.peers-installed"

check() {
    "$venv/bin/python" - <<'EOF' >/dev/null 2>&1
import neal, openjij, dimod, numpy
EOF
}

if [[ "${1:-}" == "--force" ]]; then
    rm -rf "$venv"
elif [[ -f "$stamp" ]] && check; then
    echo "peer environment ready: $venv"
    exit 0
fi

# An interpreter of the newest CPython that still has dwave-neal 0.5 wheels.
pick_python() {
    local root cand
    root="$(pyenv root 2>/dev/null || true)"
    for minor in 3.10 3.9; do
        for cand in "python$minor" \
            $(ls -d "$root"/versions/"$minor"*/bin/python"$minor" 2>/dev/null | sort -rV) \
            "/usr/local/bin/python$minor" "/usr/bin/python$minor"; do
            if "$cand" -c "import sys, venv; sys.exit(sys.version_info[:2] != tuple(map(int, '$minor'.split('.'))))" \
                >/dev/null 2>&1; then
                echo "$cand"
                return 0
            fi
        done
    done
    return 1
}

py="$(pick_python)" || {
    echo "setup_peers: no CPython 3.10 or 3.9 found (dwave-neal 0.5.x has no wheels for newer versions);" >&2
    echo "setup_peers: install one, e.g. 'pyenv install 3.10', and run this script again." >&2
    exit 1
}
echo "setup_peers: using $py ($("$py" --version 2>&1))"

rm -rf "$venv"
"$py" -m venv "$venv"
log="$venv/pip.log"
# Only the two peers; numpy and dimod arrive as their own dependencies.
if ! { "$venv/bin/python" -m pip install --upgrade pip &&
       "$venv/bin/python" -m pip install --only-binary=:all: "dwave-neal>=0.5,<0.6" "openjij"; } >"$log" 2>&1; then
    tail -n 20 "$log" >&2
    echo "setup_peers: pip failed (full log: $log)" >&2
    exit 1
fi

if ! check; then
    echo "setup_peers: the peers were installed but do not import" >&2
    exit 1
fi
"$venv/bin/python" - <<'EOF'
from importlib.metadata import version
print("setup_peers: " + ", ".join(f"{p} {version(p)}" for p in ("dwave-neal", "openjij", "dimod", "numpy")))
EOF
touch "$stamp"
