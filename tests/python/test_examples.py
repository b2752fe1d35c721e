"""The README's Python examples and the demo script, run as a user runs them.

Each ```python block of README.md runs in a fresh interpreter from a folder that holds a copy of the
sample project at examples/sample_project (the README's examples run from the source tree); a
```text block right after it is the exact output. The demo script runs on a copy too, so neither
writes into the source tree.
"""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
README = REPO / "README.md"
SAMPLE_PROJECT = REPO / "examples" / "sample_project"
DEMO = REPO / "examples" / "demo.py"

FENCE = re.compile(r"^```(\w*)\n(.*?)^```\n", re.S | re.M)


def readme_examples(text):
    """[(code, expected output or None)] for the python blocks, in README order."""
    blocks = [(m.group(1), m.group(2), m.start(), m.end()) for m in FENCE.finditer(text)]
    examples = []
    for i, (lang, body, _, end) in enumerate(blocks):
        if lang != "python":
            continue
        expected = None
        if i + 1 < len(blocks):
            next_lang, next_body, next_start, _ = blocks[i + 1]
            # "prints" (or nothing) between the two blocks ties the output to the code.
            between = text[end:next_start].strip()
            if next_lang == "text" and between in ("", "prints"):
                expected = next_body
        examples.append((body, expected))
    return examples


def test_readme_example_parsing():
    text = (
        "Intro\n\n```python\nprint(1)\n```\n\nprints\n\n```text\n1\n```\n\n"
        "```sh\nls\n```\n\n```python\nprint(2)\n```\n\nSome prose.\n\n```text\nnot output\n```\n"
    )
    assert readme_examples(text) == [("print(1)\n", "1\n"), ("print(2)\n", None)]


def run_python(code_or_path, cwd, args=()):
    command = [sys.executable, *(["-c", code_or_path] if isinstance(code_or_path, str) else [str(code_or_path)]), *args]
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    return subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True, timeout=300)


@pytest.fixture
def source_tree_copy(tmp_path):
    """A folder laid out like the source tree as far as the examples need it."""
    shutil.copytree(SAMPLE_PROJECT, tmp_path / "examples" / "sample_project",
                    ignore=shutil.ignore_patterns(".tovik", "__pycache__"))
    return tmp_path


examples = readme_examples(README.read_text())


def test_readme_has_python_examples():
    assert examples, "README.md has no ```python block"


@pytest.mark.parametrize("code, expected", examples, ids=[f"example{i + 1}" for i in range(len(examples))])
def test_readme_example_runs(source_tree_copy, code, expected):
    result = run_python(code, source_tree_copy)
    assert result.returncode == 0, result.stderr
    if expected is not None:
        assert result.stdout == expected


def demo_output(project, cwd):
    result = run_python(DEMO, cwd, [str(project)])
    assert result.returncode == 0, result.stderr
    return result.stdout


def named_files(output):
    """Every relative .py path the demo names (the project root's own path left out)."""
    return set(re.findall(r"(?<![\w/.])((?:[\w.-]+/)*[\w.-]+\.py)\b", output))


def write_project(root, files):
    root.mkdir(parents=True, exist_ok=True)
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(text, bytes):
            path.write_bytes(text)
        else:
            path.write_text(text)


ALL = 2**64 - 1
MOST_IMPORTED = "the file with the most direct importers"


def section_lines(output, heading):
    """The entry lines of the section whose heading starts with `heading`, or None when it is not printed."""
    match = re.search(rf"^== {re.escape(heading)}.*\n((?:  .*\n)*)", output, re.M)
    return None if match is None else [line[2:] for line in match.group(1).splitlines()]


def check_claims(native, project, output):
    """The demo's headings checked against the module's own answers on the index the demo left."""
    atlas = native.Vurav(str(project))
    direct = {path: atlas.analyze_file_impact(path)["direct_importers"]
              for path in atlas.glob_python_files("**/*.py", limit=ALL)}
    chosen = re.search(rf"^== impact of changing (\S+) \({MOST_IMPORTED}\)", output, re.M)
    target = chosen and chosen.group(1)
    if max(direct.values(), default=0) == 0:
        assert target is None and "no file of the project imports another" in output
    else:
        assert target is not None and direct[target] == max(direct.values()), (target, direct)
    searched = re.search(rf"^== search '(\w+)' \(a name defined in (\S+?)(, {MOST_IMPORTED})?\)", output, re.M)
    if searched:
        name, where, said_target = searched.groups()
        assert any(a["symbol_name"] == name and a["file_path"] == where for a in atlas.search(name, limit=ALL))
        assert (where == target) == (said_target is not None)
    cycles = [" -> ".join(cycle) for cycle in atlas.detect_cycles()]
    assert section_lines(output, "import cycles") == (cycles or ["none"])
    assert "could not be answered" not in output
    return target, searched and searched.group(2)


def test_demo_summarises_the_firewall_over_every_file(tmp_path):
    # More files than the demo lists, each with a blocked import: all are counted, a few are listed.
    project = tmp_path / "many"
    write_project(project, {f"pkg/mod{i:02}.py": "import pickle\n\ndef f():\n    return pickle\n" for i in range(25)})
    output = demo_output(project, tmp_path)
    assert "== firewall: 25 files checked, 25 with violations" in output
    assert "== firewall: violations {'blocked': 25} (25)" in output
    assert "pkg/mod00.py:1 pickle blocked" in output
    assert "... and 13 more" in output


# A second small FastAPI project, unlike the sample: each section must be chosen from it.
SHOP = {
    "shop/__init__.py": "",
    "shop/catalog.py": (
        "from pydantic import BaseModel\n\n\nclass Product(BaseModel):\n    sku: str\n\n\n"
        "def price_of(product):\n    return 1\n"
    ),
    "shop/api.py": (
        "from fastapi import APIRouter\nfrom shop.catalog import Product, price_of\n\n"
        "router = APIRouter(prefix=\"/shop\")\n\n\n@router.get(\"/products/{sku}\", response_model=Product)\n"
        "async def read_product(sku: str):\n    return price_of(sku)\n"
    ),
    "shop/app.py": (
        "from fastapi import FastAPI\nfrom shop import api\nfrom shop.catalog import Product\n\napp = FastAPI()\n"
    ),
    "tools/cleanup.py": "import pickle\nimport shop.catalog\n",
}


def test_demo_on_another_project_names_only_its_files(native, tmp_path):
    project = tmp_path / "shop_project"
    write_project(project, SHOP)
    output = demo_output(project, tmp_path)
    assert check_claims(native, project, output) == ("shop/catalog.py", "shop/catalog.py")
    assert named_files(output) <= set(SHOP), named_files(output) - set(SHOP)
    assert "== impact of changing shop/catalog.py (the file with the most direct importers)" in output
    assert "== search 'Product' (a name defined in shop/catalog.py, the file with the most direct importers)" \
        in output
    assert "app.models" not in output and "app/" not in output
    assert "== span search 'read_product' (the handler of the endpoint below)" in output
    assert "== FastAPI evidence bundle for GET /shop/products/1" in output
    assert "shop.api.read_product (shop/api.py:8)" in output
    assert "shop.catalog.Product (shop/catalog.py:4)" in output
    assert "tools/cleanup.py:1 pickle blocked" in output
    # shop is imported by more files, but it is the project's own package; pickle is the standard library's.
    assert "== firewall: check_import('fastapi') (imported by 2 files, the most of any outside package)" in output


def test_demo_says_when_a_project_has_nothing_to_show(tmp_path):
    project = tmp_path / "plain"
    write_project(project, {"one.py": "VALUE = 1\n", "two.py": "def helper():\n    return 2\n"})
    output = demo_output(project, tmp_path)
    assert named_files(output) <= {"one.py", "two.py"}
    for said in ("no file of the project imports another, so no change has an impact",
                 "the project declares no endpoint with a path and a method",
                 "no router found",
                 "none: every import is allowed",
                 "none: the project imports only its own modules and the standard library"):
        assert said in output


def test_demo_on_a_large_project_stays_short(tmp_path):
    # Hundreds of files with imports, endpoints and violations: the output is cut, not the project.
    project = tmp_path / "big"
    files = {"core.py": "def shared():\n    return 1\n"}
    for i in range(300):
        files[f"pkg{i % 10}/mod{i:03}.py"] = (
            f"import pickle\nimport reqeusts\nfrom fastapi import APIRouter\nfrom core import shared\n\n"
            f"router{i} = APIRouter(prefix=\"/r{i}\")\n\n\n@router{i}.get(\"/items\")\ndef items{i}():\n"
            f"    return shared()\n"
        )
    write_project(project, files)
    output = demo_output(project, tmp_path)
    assert len(output.splitlines()) < 400
    assert "== impact of changing core.py (the file with the most direct importers)" in output
    assert "== firewall: 301 files checked, 300 with violations" in output
    assert named_files(output) <= set(files)


def test_demo_runs_on_the_sample_project(native, source_tree_copy):
    project = source_tree_copy / "examples" / "sample_project"
    output = demo_output(project, source_tree_copy)
    assert check_claims(native, project, output) == ("app/models.py", "app/models.py")
    sample_files = {str(p.relative_to(project)) for p in project.rglob("*.py")}
    named = named_files(output)
    assert "app/models.py" in named and named <= sample_files, named - sample_files
    # Every section still has something to show on the sample.
    for section in ("== search 'UserCreate' (a name defined in app/models.py, the file with the most direct importers)",
                    "== impact of changing app/models.py (the file with the most direct importers)",
                    "== import cycles\n  app/services/billing.py -> app/services/invoices.py",
                    "== architectural patterns", "FastAPI scaling: violations",
                    "FastAPI scaling: middleware_stack\n  {",
                    "FastAPI scaling: auth_wiring (endpoints with security dependencies) (2)\n  {",
                    "== FastAPI router topology (2)", "== FastAPI evidence bundle for GET",
                    "app/services/legacy.py:3 pickle blocked", "app/services/legacy.py:2 reqeusts typosquat",
                    "== firewall: check_import('fastapi') (imported by 4 files, the most of any outside package)"):
        assert section in output
    # Each fact once: the scan's counters are not repeated by the index's, and the commit of
    # archive_report is one line although four of the report's lists hold it.
    assert "\n== count\n" not in output and output.count("artifact_count") == 1
    assert [line for line in output.splitlines() if "session.commit" in line] == [
        "  app.routers.reports.archive_report calls session.commit in app/routers/reports.py severity High: "
        "commit in side_effects; db_commit in external_calls, db_queries, db_patterns"]
    assert output.count("GET /health -> app.main.health_check") == 1
    assert "== impact of changing app/models.py (the file with the most direct importers): affected files (4)\n" \
           "  Change to 'app/models.py' affects: 2 direct importer(s)" in output


# Awkward shapes of project: (files, most-imported file, file of the name searched, files that fail
# to parse, files the firewall cannot read).
AWKWARD_PROJECTS = [
    pytest.param({}, None, None, [], [], id="empty"),
    pytest.param({"legacy.py": b"# caf\xe9\nimport pickle\n"}, None, None, ["legacy.py"], ["legacy.py"],
                 id="latin1-comment"),
    # The most-imported file does not parse: the name comes from a file that defines one, and says so.
    pytest.param({"core.py": "def broken(:\n", "a.py": "import core\n", "b.py": "import core\n",
                  "other.py": "class Other:\n    pass\n"}, "core.py", "other.py", ["core.py"], [],
                 id="syntax-error-in-most-imported"),
    # base.py has the most files depending on it (six, through mid*.py), hub.py the most importers.
    pytest.param({"base.py": "def f():\n    return 1\n", "mid1.py": "import base\n", "mid2.py": "import base\n",
                  "x1.py": "import mid1\n", "x2.py": "import mid1\n", "y1.py": "import mid2\n",
                  "y2.py": "import mid2\n", "hub.py": "class Hub:\n    pass\n", "a.py": "import hub\n",
                  "b.py": "import hub\n", "c.py": "import hub\n"}, "hub.py", "hub.py", [], [],
                 id="no-endpoints-importers-unlike-dependents"),
    pytest.param({"src/shop/__init__.py": "", "src/shop/orders.py": "class Order:\n    pass\n",
                  "src/shop/api.py": "from shop.orders import Order\n",
                  "tests/test_orders.py": "from shop.orders import Order\n"},
                 "src/shop/orders.py", "src/shop/orders.py", [], [], id="src-layout"),
    # Every `import logging` is the standard library's, not src/logging.py.
    pytest.param({"src/__init__.py": "", "src/logging.py": "import logging\n\n\ndef get_logger():\n    return 1\n",
                  "src/jobs.py": "import logging\nfrom src.logging import get_logger\n",
                  "main.py": "import logging\nfrom src import jobs\nfrom src.logging import get_logger\n"},
                 "src/logging.py", "src/logging.py", [], [], id="src-package"),
]


@pytest.mark.parametrize("files, target, name_file, failed, unreadable", AWKWARD_PROJECTS)
def test_demo_tells_the_truth_on_awkward_projects(native, tmp_path, files, target, name_file, failed, unreadable):
    project = tmp_path / "project"
    write_project(project, files)
    output = demo_output(project, tmp_path)
    assert check_claims(native, project, output) == (target, name_file)
    failures = section_lines(output, "scan: files that failed to parse")
    assert [line.split(":")[0] for line in failures if line != "none: every file parsed"] == failed
    count = len(files)
    assert f"== firewall: {count} file{'' if count == 1 else 's'} checked," in output
    assert f", {len(unreadable)} could not be read" in output
    unread = section_lines(output, "firewall: files it could not read") or []
    assert [line.split(":")[0] for line in unread] == unreadable
