"""Module entry, contents, ArtifactKind, version, compute_file_hash and init_logging."""

import copy
import ctypes
import gc
import importlib
import inspect
import pathlib
import pickle
import re
import sys

import pytest

EXPECTED_ALL = ["__version__", "Vurav", "ArtifactKind", "version", "init_logging", "compute_file_hash", "Firewall"]


# ---------------------------------------------------------------------------------------------
# Entry and contents


def test_reimport_returns_the_cached_module(native):
    del sys.modules["tovik_native"]
    try:
        again = importlib.import_module("tovik_native")
    finally:
        sys.modules["tovik_native"] = native
    assert again is native
    assert again.__all__ == EXPECTED_ALL


def test_import_from_a_subinterpreter_fails(native, tmp_path):
    _testcapi = pytest.importorskip("_testcapi")
    out = tmp_path / "result.txt"
    code = (
        "try:\n"
        "    import tovik_native\n"
        "except ImportError as e:\n"
        f"    open({str(out)!r}, 'w').write('ImportError: ' + str(e))\n"
        "else:\n"
        f"    open({str(out)!r}, 'w').write('imported')\n"
    )
    assert _testcapi.run_in_subinterp(code) == 0
    result = out.read_text()
    assert result.startswith("ImportError: ")
    assert "subinterpreters" in result
    # The main interpreter keeps its module.
    assert native.version() == "0.1.3"


def test_all_version_and_members(native):
    assert native.__all__ == EXPECTED_ALL
    for name in EXPECTED_ALL:
        assert hasattr(native, name)
    assert native.__version__ == "0.1.3"
    assert native.version() == "0.1.3"
    with pytest.raises(TypeError):
        native.version(1)


@pytest.mark.parametrize(
    "name, signature, first_doc_line",
    [
        ("version", "()", "Get the version of the tovik_native module."),
        ("init_logging", "(level=None)", "Initialize logging for the Tovik library."),
        ("compute_file_hash", "(file_path)", "Compute the blake3 hash of a file."),
    ],
)
def test_functions_are_builtins_with_text_signatures(native, name, signature, first_doc_line):
    fn = getattr(native, name)
    assert type(fn).__name__ == "builtin_function_or_method"
    assert fn.__module__ == "tovik_native"
    assert fn.__text_signature__ == signature
    assert fn.__doc__.splitlines()[0] == first_doc_line


# Each class with one of its own attributes and, for classes with instances, how to make one.
CLASSES = [
    ("Vurav", "scan", lambda native, root: native.Vurav(root)),
    ("Firewall", "check_import", lambda native, root: native.Firewall(root)),
    ("ArtifactKind", "FUNCTION", None),
]


@pytest.mark.parametrize("name, attribute, make", CLASSES, ids=[row[0] for row in CLASSES])
def test_classes_are_immutable_module_classes(native, project, name, attribute, make):
    cls = getattr(native, name)
    assert cls.__module__ == "tovik_native"
    assert cls.__qualname__ == cls.__name__ == name
    assert repr(cls) == f"<class 'tovik_native.{name}'>"
    before = cls.__dict__[attribute]
    changes = [
        lambda: setattr(cls, attribute, "x"),
        lambda: setattr(cls, "added", 1),
        lambda: delattr(cls, attribute),
        lambda: setattr(cls, "__new__", lambda c, *a: object.__new__(c)),
        lambda: setattr(cls, "__repr__", lambda self: "x"),
    ]
    for change in changes:
        with pytest.raises(TypeError, match="immutable type"):
            change()
    assert cls.__dict__[attribute] is before
    assert not hasattr(cls, "added")
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (cls,), {})
    with pytest.raises(TypeError):
        object.__new__(cls)
    # The class itself pickles by reference now that its module can be imported.
    assert pickle.loads(pickle.dumps(cls)) is cls
    if make is not None:
        obj = make(native, str(project))
        for copier in (pickle.dumps, copy.copy, copy.deepcopy):
            with pytest.raises(TypeError, match=f"cannot pickle 'tovik_native.{name}' object"):
                copier(obj)


@pytest.mark.parametrize("name, method", [("Vurav", "count"), ("Firewall", "get_allowed_packages")])
def test_an_object_made_without_its_constructor_says_so(native, name, method, capfd, monkeypatch):
    # C code can allocate an object of the class without running its constructor; ctypes stands in.
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    allocate = ctypes.pythonapi.PyType_GenericAlloc
    allocate.restype = ctypes.py_object
    allocate.argtypes = [ctypes.py_object, ctypes.c_ssize_t]
    obj = allocate(getattr(native, name), 0)
    message = f"{name} object was never initialised; create it by calling {name}()"
    for use in (repr, lambda o: getattr(o, method)()):
        with pytest.raises(RuntimeError) as err:
            use(obj)
        assert str(err.value) == message
    del obj
    gc.collect()
    assert unraisable == []
    assert capfd.readouterr().err == ""


def test_class_signature_and_doc(native):
    assert native.Vurav.__text_signature__ == "(project_root)"
    assert native.Vurav.__doc__.startswith("Vurav - Python interface to the Tovik codebase indexing system.")
    assert inspect.signature(native.Vurav) == inspect.Signature(
        [inspect.Parameter("project_root", inspect.Parameter.POSITIONAL_OR_KEYWORD)]
    )


# ---------------------------------------------------------------------------------------------
# ArtifactKind

KINDS = [
    ("FUNCTION", "function"),
    ("ASYNC_FUNCTION", "async_function"),
    ("CLASS", "class"),
    ("METHOD", "method"),
    ("ENDPOINT", "endpoint"),
    ("CONTRACT", "contract"),
    ("MODEL", "model"),
    ("CONSTANT", "constant"),
]


def test_artifact_kind_constants_are_plain_str_in_kind_order(native):
    kind = native.ArtifactKind
    for attr, text in KINDS:
        value = getattr(kind, attr)
        assert type(value) is str
        assert value == text
    declared = [name for name in vars(kind) if name.isupper()]
    assert declared == [attr for attr, _ in KINDS]
    assert not hasattr(kind, "TYPE_ALIAS")


def test_artifact_kind_cannot_be_instantiated(native):
    with pytest.raises(TypeError):
        native.ArtifactKind()
    assert native.ArtifactKind.__doc__.startswith("Artifact kind enumeration exposed to Python.")


# ---------------------------------------------------------------------------------------------
# compute_file_hash

# Published BLAKE3 digests.
KNOWN_VECTORS = [
    (b"", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"),
    (b"abc", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"),
]


@pytest.mark.parametrize("content, digest", KNOWN_VECTORS, ids=["empty", "abc"])
def test_hash_matches_known_vectors(native, tmp_path, content, digest):
    path = tmp_path / "f.bin"
    path.write_bytes(content)
    assert native.compute_file_hash(str(path)) == digest
    assert native.compute_file_hash(file_path=str(path)) == digest


def pattern_bytes(n):
    # The official test-vector input: bytes 0..250 repeating.
    return bytes(i % 251 for i in range(251)) * (n // 251) + bytes(i % 251 for i in range(n % 251))


@pytest.mark.parametrize(
    "size",
    [1, 1023, 1024, 1025, 65535, 65536, 65537, 3 * 65536, 3 * 1024 * 1024 + 17],
    ids=lambda n: f"{n}_bytes",
)
def test_hash_matches_reference_across_chunk_boundaries(native, tmp_path, blake3_reference, size):
    path = tmp_path / "data.bin"
    path.write_bytes(pattern_bytes(size))
    digest = native.compute_file_hash(str(path))
    assert digest == blake3_reference(path)
    assert len(digest) == 64 and digest == digest.lower()


def test_hash_read_failures_raise_oserror_with_path(native, tmp_path):
    missing = str(tmp_path / "missing.txt")
    with pytest.raises(OSError) as err:
        native.compute_file_hash(missing)
    assert str(err.value) == f"Failed to read {missing}: No such file or directory (os error 2)"
    assert type(err.value) is OSError

    with pytest.raises(OSError) as err:
        native.compute_file_hash(str(tmp_path))
    assert str(err.value) == f"Failed to read {tmp_path}: Is a directory (os error 21)"

    with pytest.raises(OSError) as err:
        native.compute_file_hash("bad\0name")
    assert str(err.value) == "Failed to read bad\0name: file name contained an unexpected NUL byte"


@pytest.mark.parametrize(
    "arg, type_name",
    [(b"/tmp/x", "bytes"), (pathlib.Path("/tmp/x"), "PosixPath"), (None, "NoneType"), (3, "int")],
    ids=["bytes", "path_object", "none", "int"],
)
def test_hash_refuses_non_str(native, arg, type_name):
    with pytest.raises(TypeError) as err:
        native.compute_file_hash(arg)
    assert str(err.value) == f"argument 'file_path': '{type_name}' object cannot be cast as 'str'"


def test_hash_lone_surrogate_raises_encoding_error(native):
    with pytest.raises(UnicodeEncodeError):
        native.compute_file_hash("bad\udcffname")


def test_hash_accepts_str_subclass(native, tmp_path):
    class Name(str):
        pass

    path = tmp_path / "e"
    path.write_bytes(b"")
    assert native.compute_file_hash(Name(str(path))) == KNOWN_VECTORS[0][1]


# ---------------------------------------------------------------------------------------------
# init_logging (once per process, so each case runs in a fresh interpreter)

CONSTRUCT = "tovik_native.Vurav({root!r})\n"


@pytest.mark.parametrize(
    "calls, env, logged",
    [
        ("", {}, False),
        ("tovik_native.init_logging()\n", {}, True),
        ("tovik_native.init_logging(None)\n", {}, True),
        ("tovik_native.init_logging(level='debug')\n", {}, True),
        ("tovik_native.init_logging('error')\n", {}, False),
        # The second call changes nothing.
        ("tovik_native.init_logging('error')\ntovik_native.init_logging('info')\n", {}, False),
        ("tovik_native.init_logging('info')\ntovik_native.init_logging('error')\n", {}, True),
    ],
    ids=["never_called", "default_info", "none_is_info", "debug", "error_hides_info", "second_call_ignored",
         "second_call_cannot_silence"],
)
def test_init_logging_installs_the_sink_once(run_python, project, calls, env, logged):
    code = "import tovik_native\n" + calls + CONSTRUCT.format(root=str(project)) + "print('done')\n"
    result = run_python(code, env={"TOVIK_LOG": None, **env})
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "done"
    plain = re.sub(r"\x1b\[[0-9;]*m", "", result.stderr)
    binding_event = f'INFO tovik_native: Vurav initialized project="{project}"'
    assert any(line.endswith(binding_event) for line in plain.splitlines()) == logged
    if not logged:
        assert plain == ""


def test_init_logging_argument_errors(native):
    with pytest.raises(TypeError) as err:
        native.init_logging(5)
    assert str(err.value) == "argument 'level': 'int' object cannot be cast as 'str'"
    with pytest.raises(TypeError) as err:
        native.init_logging("info", "debug")
    assert str(err.value) == "init_logging() takes from 0 to 1 positional arguments but 2 were given"
