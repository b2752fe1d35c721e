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


def test_demo_checks_every_file_with_the_firewall(tmp_path):
    # More files than any default limit, each with a blocked import: every one must be reported.
    project = tmp_path / "many"
    names = [f"pkg/mod{i:02}.py" for i in range(25)]
    for name in names:
        path = project / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("import pickle\n\ndef f():\n    return pickle\n")
    result = run_python(DEMO, tmp_path, [str(project)])
    assert result.returncode == 0, result.stderr
    reported = set(re.findall(r"^== firewall: (\S+\.py)$", result.stdout, re.M))
    assert reported == set(names)


def test_demo_runs_on_the_sample_project(source_tree_copy):
    result = run_python(DEMO, source_tree_copy, [str(source_tree_copy / "examples" / "sample_project")])
    assert result.returncode == 0, result.stderr
    assert "== firewall: app/services/legacy.py" in result.stdout
