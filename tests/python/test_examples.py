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
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)


def test_demo_summarises_the_firewall_over_every_file(tmp_path):
    # More files than the demo lists, each with a blocked import: all are counted, a few are listed.
    project = tmp_path / "many"
    write_project(project, {f"pkg/mod{i:02}.py": "import pickle\n\ndef f():\n    return pickle\n" for i in range(25)})
    output = demo_output(project, tmp_path)
    assert "== firewall: 25 files checked, 25 with violations" in output
    assert '"blocked": 25' in output
    assert "== firewall: violations (25)" in output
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


def test_demo_on_another_project_names_only_its_files(tmp_path):
    project = tmp_path / "shop_project"
    write_project(project, SHOP)
    output = demo_output(project, tmp_path)
    assert named_files(output) <= set(SHOP), named_files(output) - set(SHOP)
    assert "== impact of changing shop/catalog.py (the most-imported file)" in output
    assert "== search 'Product' (a name defined in shop/catalog.py)" in output
    assert "app.models" not in output and "app/" not in output
    assert "== span search 'read_product' (the handler of the endpoint below)" in output
    assert "== FastAPI evidence bundle for GET /shop/products/1" in output
    assert "shop.api.read_product (shop/api.py:8)" in output
    assert "shop.catalog.Product (shop/catalog.py:4)" in output
    assert "tools/cleanup.py:1 pickle blocked" in output


def test_demo_says_when_a_project_has_nothing_to_show(tmp_path):
    project = tmp_path / "plain"
    write_project(project, {"one.py": "VALUE = 1\n", "two.py": "def helper():\n    return 2\n"})
    output = demo_output(project, tmp_path)
    assert named_files(output) <= {"one.py", "two.py"}
    for said in ("no file of the project imports another, so no change has an impact",
                 "the project declares no endpoint with a path and a method",
                 "no router found",
                 "none: every import is allowed"):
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
    assert "== impact of changing core.py (the most-imported file)" in output
    assert "== firewall: 301 files checked, 300 with violations" in output
    assert named_files(output) <= set(files)


def test_demo_runs_on_the_sample_project(source_tree_copy):
    project = source_tree_copy / "examples" / "sample_project"
    output = demo_output(project, source_tree_copy)
    sample_files = {str(p.relative_to(project)) for p in project.rglob("*.py")}
    named = named_files(output)
    assert "app/models.py" in named and named <= sample_files, named - sample_files
    # Every section still has something to show on the sample.
    for section in ("== search 'UserCreate' (a name defined in app/models.py)",
                    "== impact of changing app/models.py (the most-imported file)",
                    "== import cycles\n  app/services/billing.py -> app/services/invoices.py",
                    "== architectural patterns", "FastAPI scaling: violations",
                    "FastAPI scaling: middleware_stack\n  {",
                    "FastAPI scaling: auth_wiring (endpoints with security dependencies) (2)\n  {",
                    "== FastAPI router topology (2)", "== FastAPI evidence bundle for GET",
                    "app/services/legacy.py:3 pickle blocked", "app/services/legacy.py:2 reqeusts typosquat"):
        assert section in output
