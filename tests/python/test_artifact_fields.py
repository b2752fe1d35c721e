"""What a scan stores of a definition: the signature's parameters, the constants of an assignment,
the lines of a decorated definition and of a constant, and the feature taken from the path."""

import textwrap

import pytest

SOURCE = textwrap.dedent(
    """\
    import dataclasses
    import functools
    A = B = 1
    C, D = 2, 3
    LONG = (
        1,
        2,
    )
    def f(a, /, b, *args, c, **kw): pass
    def g(x: int = 1, *, y=2): pass
    async def h(p, q=3): pass
    class K:
        def m(self, a, /, b): pass
        def n(self, x): pass
    @functools.lru_cache
    @functools.wraps(f)
    def decorated():
        pass
    @dataclasses.dataclass
    class Point:
        x: int = 0
    """
)


@pytest.fixture(scope="module")
def artifacts(tmp_path_factory):
    import tovik_native

    root = tmp_path_factory.mktemp("fields")
    (root / "m.py").write_text(SOURCE)
    v = tovik_native.Vurav(str(root))
    v.scan()
    found = {a["qualified_name"]: a for a in v.search("m.", limit=100)}
    del v
    return found


@pytest.mark.parametrize("name, signature", [
    ("m.f", "f(b)"),
    ("m.g", "g(x)"),
    ("m.h", "h(p, q)"),
    ("m.K.m", "m(b)"),
    ("m.K.n", "n(self, x)"),
])
def test_documented_limit_signature_keeps_only_positional_or_keyword_parameters(artifacts, name, signature):
    assert artifacts[name]["signature"] == signature


def test_documented_limit_constants_of_chained_and_tuple_assignments(artifacts):
    constants = sorted(name for name, a in artifacts.items() if a["kind"] == "constant")
    assert constants == ["m.A", "m.LONG"]
    assert (artifacts["m.LONG"]["line_start"], artifacts["m.LONG"]["line_end"]) == (5, 5)


@pytest.mark.parametrize("name, first_line", [("m.decorated", 17), ("m.Point", 20)])
def test_decorated_definitions_start_at_their_def_or_class_line(artifacts, name, first_line):
    assert artifacts[name]["line_start"] == first_line


FEATURES = [
    ("features/billing/api/x.py", "billing"),
    ("lib/features/search/z.py", "search"),
    ("app/features/auth.py", "auth.py"),
    ("app/orders/models.py", "orders"),
    ("app/main.py", "main.py"),
    ("src/catalog/items.py", "catalog"),
    ("app/Lib/q.py", "Lib"),
    ("app/core/x.py", None),
    ("src/utils/u.py", None),
    ("lib/app/users/y.py", None),
    ("pkg/src/inner/w.py", None),
    ("features/last.py", "last.py"),
]


def test_feature_is_the_folder_after_features_or_the_second_component_under_app_or_src(native, make_project):
    root = make_project({path: f"def f{i}():\n    pass\n" for i, (path, _) in enumerate(FEATURES)})
    v = native.Vurav(str(root))
    v.scan()
    stored = {a["file_path"]: a["feature"] for a in v.search("f", limit=100) if a["kind"] == "function"}
    assert stored == dict(FEATURES)
    assert [a["file_path"] for a in v.search_by_feature("main.py")] == ["app/main.py"]
