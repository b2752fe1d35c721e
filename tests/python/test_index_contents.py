"""What a scan stores from a file: imports at module level only, definitions also in class bodies;
files read as UTF-8 whatever they declare; which names are constants; one artifact per qualified
name; and a package's own module path."""

import pytest


def stored(v):
    return sorted((a["qualified_name"], a["kind"], a["line_start"]) for a in v.search("", 1000))


def test_imports_come_from_module_level_only_definitions_also_from_class_bodies(native, make_project):
    root = make_project({
        "a.py": "import b\n\n\nclass C:\n    import c\n    from d import x\n\n    def m(self):\n        pass\n\n"
                "    class Inner:\n        def n(self):\n            pass\n",
        "b.py": "", "c.py": "", "d.py": "",
    })
    v = native.Vurav(str(root))
    v.scan()
    assert v.get_dependencies("a.py") == ["b.py"]
    assert stored(v) == [("a.C", "class", 4), ("a.C.Inner", "class", 11), ("a.C.Inner.n", "method", 12),
                         ("a.C.m", "method", 8)]


LATIN_1 = "# -*- coding: latin-1 -*-\n"


@pytest.mark.parametrize("data, indexed", [
    pytest.param((LATIN_1 + "def cafe():\n    return 'caf\u00e9'\n").encode(), True, id="declared-latin-1-bytes-utf-8"),
    pytest.param((LATIN_1 + "def cafe():\n    return 'caf\u00e9'\n").encode("latin-1"), False,
                 id="declared-latin-1-bytes-latin-1"),
    pytest.param("def cafe():\n    return 'caf\u00e9'\n".encode("latin-1"), False, id="undeclared-latin-1"),
])
def test_files_are_read_as_utf8_whatever_they_declare(native, make_project, data, indexed):
    root = make_project({"app.py": "def main():\n    pass\n"})
    (root / "m.py").write_bytes(data)
    v = native.Vurav(str(root))
    failed = [f["path"] for f in v.scan()["failed_files"]]
    assert [a["qualified_name"] for a in v.search("cafe")] == (["m.cafe"] if indexed else [])
    assert failed == ([] if indexed else [str(root / "m.py")])


def test_constants_are_module_level_upper_case_names_assigned_with_a_plain_equals(native, make_project):
    root = make_project({"m.py": (
        "MAX_SIZE = 1\n_PRIVATE_LIMIT = 2\nHTTP2_PORT = 3\nTyped: int = 4\nANNOTATED: int = 5\nX, Y = 6, 7\n"
        "lower = 8\n\n\nclass K:\n    INNER = 9\n")})
    v = native.Vurav(str(root))
    v.scan()
    assert sorted(a["qualified_name"] for a in v.search_by_feature("constant")) == ["m.MAX_SIZE", "m._PRIVATE_LIMIT"]


def test_one_artifact_per_qualified_name_at_the_later_definition(native, make_project):
    root = make_project({"m.py": (
        "class K:\n    @property\n    def value(self):\n        return 1\n\n    @value.setter\n"
        "    def value(self, v):\n        pass\n\n\ndef twice():\n    pass\n\n\ndef twice(x):\n    pass\n")})
    v = native.Vurav(str(root))
    v.scan()
    assert stored(v) == [("m.K", "class", 1), ("m.K.value", "method", 7), ("m.twice", "function", 15)]
    assert [a["signature"] for a in v.search("twice")] == ["twice(x)"]


def test_a_package_module_path_keeps_init(native, make_project):
    root = make_project({"pkg/__init__.py": "def name():\n    pass\n"})
    v = native.Vurav(str(root))
    v.scan()
    assert [(a["qualified_name"], a["module_path"]) for a in v.search("name")] == [
        ("pkg.__init__.name", "pkg.__init__")]
