"""Where a scan records a call, and where it does not: the impact analyses see only the recorded
callers. The places not recorded are a documented limit; lifting one turns its row into a recorded
one."""

import pytest

# Each case is one file whose code calls `target` once; the file's own definitions are named so that
# the caller, where one is recorded, is `<case>.c` (or `<case>.K.c` for a method).
RECORDED = {
    "statement": "def c():\n    target()\n",
    "return_value": "def c():\n    return target()\n",
    "positional_argument": "def c():\n    print(target())\n",
    "awaited": "async def c():\n    await target()\n",
    "if_condition": "def c():\n    if target():\n        pass\n",
    "with_item": "def c():\n    with target():\n        pass\n",
    "for_iterable": "def c():\n    for x in target():\n        pass\n",
    "raise": "def c():\n    raise target()\n",
    "comprehension_element": "def c():\n    return [target() for x in range(3)]\n",
    "container": "def c():\n    return [1, target()]\n",
    "method_body": "class K:\n    def c(self):\n        target()\n",
}

NOT_RECORDED = {
    "keyword_argument": "def c():\n    print(end=target())\n",
    "assert": "def c():\n    assert target()\n",
    "augmented_assignment": "def c():\n    n = 0\n    n += target()\n",
    "f_string": "def c():\n    return f'{target()}'\n",
    "yield": "def c():\n    yield target()\n",
    "walrus": "def c():\n    if (n := target()):\n        return n\n",
    "del": "def c():\n    del target().x\n",
    "lambda": "def c():\n    return lambda: target()\n",
    "nested_function": "def c():\n    def inner():\n        target()\n    return inner\n",
    "decorator": "@target()\ndef c():\n    pass\n",
    "default_value": "def c(x=target()):\n    pass\n",
    "comprehension_iterable": "def c():\n    return [x for x in target()]\n",
    "class_body": "class K:\n    X = target()\n",
    "module_level": "X = target()\n",
}


@pytest.fixture(scope="module")
def callers(tmp_path_factory):
    import tovik_native

    root = tmp_path_factory.mktemp("calls")
    (root / "lib.py").write_text("def target():\n    pass\n")
    for name, code in {**RECORDED, **NOT_RECORDED}.items():
        (root / f"{name}.py").write_text(code)
    v = tovik_native.Vurav(str(root))
    assert v.scan()["failed_files"] == []
    report = v.analyze_function_impact("target")
    found = {item["file_path"][:-3] for item in report["affected_items"] if item["impact_type"] == "direct_caller"}
    assert report["direct_callers"] == len(found)
    del v
    return found


@pytest.mark.parametrize("case", RECORDED)
def test_calls_in_function_bodies_are_recorded(callers, case):
    assert case in callers


@pytest.mark.parametrize("case", NOT_RECORDED)
def test_documented_limit_calls_elsewhere_are_not_recorded(callers, case):
    assert case not in callers
