"""Inputs shaped to make a careless loop quadratic: one line of many statements and trailing
blanks, one line of many string literals, a run of triple quotes, a name of many dots (by itself,
next to an allowed entry as long as it, and as the module of a `from` line), a long name two edits
from an allowed one, and a router prefix of hundreds of thousands of characters.
Each runs in a child interpreter that must give the expected answer well within a generous time
limit: these take milliseconds, where a loop that goes over the rest of the line (or the prefix)
once per piece takes minutes."""

import json
import subprocess
import sys
import textwrap

import pytest

# Seconds a child may take: interpreter start and writing the input included.
LIMIT = 20

CHILD = """
import json, os, sys, tempfile
import tovik_native

shape = sys.argv[1]
tmp = tempfile.mkdtemp(dir=sys.argv[2])
firewall = tovik_native.Firewall(os.path.join(tmp, "no-policy"))


def analyze(text):
    path = os.path.join(tmp, "source.py")
    with open(path, "w") as f:
        f.write(text)
    result = firewall.analyze_file(path)
    return [[v["import"][:20], v["status"], v["line"]] for v in result["violations"]]


if shape == "statements and trailing blanks":
    answer = analyze("x;" * 200_000 + " " * 200_000 + "\\nimport pickle\\n")
elif shape == "string literals":
    answer = analyze("x = [" + ", ".join(['"abcdefgh"'] * 800_000) + "]; import pickle\\n")
elif shape == "triple quotes":
    answer = analyze('\"\"\"' * 1_500_000 + "\\nimport pickle\\n")
elif shape == "dotted name":
    answer = firewall.check_import("a." * 400_000 + "b")["status"]
elif shape == "dotted name and a long allowed entry":
    root = os.path.join(tmp, "policy")
    os.makedirs(os.path.join(root, ".tovik"))
    with open(os.path.join(root, ".tovik", "firewall.yaml"), "w") as f:
        f.write("allowed_packages: ['" + "a." * 1_000_000 + "']\\n")
    long_entry = tovik_native.Firewall(root)
    answer = [long_entry.check_import("a." * 1_000_000 + tail)["status"] for tail in ("b", ".b")]
elif shape == "long name near an allowed one":
    root = os.path.join(tmp, "policy")
    os.makedirs(os.path.join(root, ".tovik"))
    allowed = "ab" * 400_000
    with open(os.path.join(root, ".tovik", "firewall.yaml"), "w") as f:
        f.write(f"allowed_packages: [{allowed}]\\n")
    near = tovik_native.Firewall(root)
    verdicts = [near.check_import(name) for name in ("z" + allowed[1:-1] + "z", "z" + allowed[1:-2] + "zz")]
    answer = [[v["status"], v["suggestion"] == allowed, v["reason"].endswith("(distance: 2)")] for v in verdicts]
elif shape == "from line of dots":
    answer = analyze("from " + "a." * 400_000 + "a import c\\n")
elif shape == "router prefix":
    root = os.path.join(tmp, "project")
    os.mkdir(root)
    routers = {f"r{i}": "/" + letter * 600_000 for i, letter in enumerate("abcdefgh")} | {"top": "/a"}
    for name, prefix in routers.items():
        with open(os.path.join(root, f"{name}.py"), "w") as f:
            f.write(f"from fastapi import APIRouter\\n{name} = APIRouter(prefix='{prefix}')\\n"
                    f"@{name}.get('/')\\ndef {name}_route():\\n    return 1\\n")
    topology = tovik_native.Vurav(root).analyze_fastapi_router_topology()
    answer = {r["name"]: [len(r["prefix"] or ""), r["includes"]] for r in topology["routers"]}
print(json.dumps(answer))
"""

SHAPES = [
    ("statements and trailing blanks", [["pickle", "blocked", 2]]),
    ("string literals", [["pickle", "blocked", 1]]),
    # An even number of triple quotes: every string closes on the line, so pickle is code.
    ("triple quotes", [["pickle", "blocked", 2]]),
    ("dotted name", "typosquat"),
    # The entry is a leading part of both names, but only the second has a "." right after it.
    ("dotted name and a long allowed entry", ["unknown", "allowed"]),
    ("from line of dots", [["a.a.a.a.a.a.a.a.a.a.", "typosquat", 1]]),
    # Two edits from the allowed name of 800,000 characters, then three: only distances up to the
    # limit are worked out, along the diagonal.
    ("long name near an allowed one", [["typosquat", True, True], ["unknown", False, False]]),
    # Each long prefix is looked for among the shorter ones; only "/aaa…" finds one, "/a".
    ("router prefix", {**{f"r{i}": [600_001, []] for i in range(8)}, "top": [2, ["r0"]]}),
]


@pytest.mark.parametrize("shape, expected", SHAPES, ids=[s[0] for s in SHAPES])
def test_hostile_shape_is_answered_quickly(shape, expected, tmp_path):
    try:
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD), shape, str(tmp_path)],
                              capture_output=True, text=True, timeout=LIMIT)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{shape}: no answer within {LIMIT} s")
    assert done.returncode == 0, done.stderr[-2000:]
    assert json.loads(done.stdout) == expected
