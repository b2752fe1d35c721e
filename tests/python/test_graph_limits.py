"""Where the import analyses stop: 10 import steps, modules outside the project listed under the
path they would have, and the cycles of one depth-first walk only."""


def test_import_walks_stop_after_ten_steps_and_name_outside_modules_as_paths(native, make_project):
    chain = {f"m{i}.py": f"import m{i + 1}\n" for i in range(13)}
    chain["m13.py"] = ""
    chain["uses.py"] = "from typing import List\nimport os.path\nimport requests\n"
    v = native.Vurav(str(make_project(chain)))
    v.scan()
    assert v.get_dependencies("m0.py") == [f"m{i}.py" for i in range(1, 11)]
    assert v.get_dependents("m13.py") == [f"m{i}.py" for i in range(12, 2, -1)]
    impact = v.analyze_file_impact("m13.py")
    assert (impact["direct_importers"], impact["transitive_importers"]) == (1, 9)
    assert v.get_dependencies("uses.py") == ["typing/List.py", "os/path.py", "requests.py"]


def test_documented_limit_detect_cycles_misses_a_cycle_through_a_file_its_walk_finished(native, make_project):
    # A limit the README states, pinned so that lifting it shows here on purpose, not as a regression:
    # c.py lies on the cycle a -> c -> b -> a, but the walk reaches b first from a, closes a <-> b,
    # and later meets b again from c only as a finished file.
    v = native.Vurav(str(make_project({"a.py": "import b\nimport c\n", "b.py": "import a\n", "c.py": "import b\n"})))
    v.scan()
    assert v.detect_cycles() == [["a.py", "b.py"]]
    assert "c.py" in v.get_dependencies("a.py") and "a.py" in v.get_dependencies("c.py")
