"""The calling convention: argument matching, thread binding, release on a foreign thread and the
internal-fault exception."""

import gc
import os
import re
import sqlite3
import sys
import threading

import pytest

UNSENDABLE = "tovik_native::PyAtlas is unsendable, but sent to another thread"
DROPPED = "tovik_native::PyAtlas is unsendable, but is being dropped on another thread"


# ---------------------------------------------------------------------------------------------
# Argument matching


def matching_cases(native, root):
    V, h = native.Vurav, native.compute_file_hash
    return [
        ("missing_one", lambda: h(), "compute_file_hash() missing 1 required positional argument: 'file_path'"),
        ("too_many_required_only", lambda: h("a", "b"),
         "compute_file_hash() takes 1 positional arguments but 2 were given"),
        ("too_many_with_defaults", lambda: native.init_logging("a", "b", "c"),
         "init_logging() takes from 0 to 1 positional arguments but 3 were given"),
        ("unexpected_keyword", lambda: h(path="x"), "compute_file_hash() got an unexpected keyword argument 'path'"),
        ("unexpected_keyword_after_match", lambda: h("x", path="y"),
         "compute_file_hash() got an unexpected keyword argument 'path'"),
        ("multiple_values", lambda: h("x", file_path="y"),
         "compute_file_hash() got multiple values for argument 'file_path'"),
        ("constructor_missing", lambda: V(), "Vurav.__new__() missing 1 required positional argument: 'project_root'"),
        ("constructor_too_many", lambda: V(root, root),
         "Vurav.__new__() takes 1 positional arguments but 2 were given"),
        ("constructor_unexpected", lambda: V(root=root), "Vurav.__new__() got an unexpected keyword argument 'root'"),
        ("constructor_multiple", lambda: V(root, project_root=root),
         "Vurav.__new__() got multiple values for argument 'project_root'"),
        ("constructor_wrong_type", lambda: V(b"/tmp"), "argument 'project_root': 'bytes' object cannot be cast as 'str'"),
    ]


def test_argument_mismatches_raise_the_interpreter_forms(native, project):
    for name, call, message in matching_cases(native, str(project)):
        with pytest.raises(TypeError) as err:
            call()
        assert str(err.value) == message, name


def test_matching_happens_before_conversion(native):
    # A bad type and an extra argument together report the count, as the interpreter would.
    with pytest.raises(TypeError) as err:
        native.compute_file_hash(1, 2)
    assert "takes 1 positional arguments" in str(err.value)


def test_keyword_form_matches_positional_form(native, project):
    a = native.Vurav(project_root=str(project))
    b = native.Vurav(str(project))
    assert repr(a) == repr(b)


@pytest.mark.parametrize("method", ["count", "health"])
def test_methods_without_parameters_refuse_arguments(native, project, method):
    v = native.Vurav(str(project))
    with pytest.raises(TypeError) as err:
        getattr(v, method)(1)
    assert "takes no arguments" in str(err.value)
    assert getattr(native.Vurav, method).__text_signature__ == "($self)"


# ---------------------------------------------------------------------------------------------
# Borrow flag
#
# Converting an integer argument calls its __index__, so Python code can run on the owner thread
# while the call already holds its borrow; that is where a second call on the same object meets it.


class Reenter:
    """An integer whose conversion runs `inner` and records what it raised."""

    def __init__(self, inner, value=3, fail=False):
        self.inner, self.value, self.fail = inner, value, fail
        self.outcome = None

    def __index__(self):
        try:
            self.inner()
            self.outcome = "no error"
        except RuntimeError as exc:
            self.outcome = (type(exc), str(exc))
        if self.fail:
            raise ValueError("conversion refused")
        return self.value


INNER_CALLS = [
    ("count", lambda v: v.count(), "Already mutably borrowed"),
    ("health", lambda v: v.health(), "Already mutably borrowed"),
    ("repr", lambda v: repr(v), "Already mutably borrowed"),
    ("project_root", lambda v: v.project_root, "Already mutably borrowed"),
    ("search", lambda v: v.search("x"), "Already borrowed"),
    ("scan", lambda v: v.scan(), "Already borrowed"),
    ("grep_spans", lambda v: v.grep_spans("main"), "Already mutably borrowed"),
    ("read_span", lambda v: v.read_span("app.py", 1, 1), "Already mutably borrowed"),
    ("glob_python_files", lambda v: v.glob_python_files("*"), "Already mutably borrowed"),
    ("search_spans", lambda v: v.search_spans("main"), "Already borrowed"),
]


@pytest.mark.parametrize("inner, message", [(c, m) for _, c, m in INNER_CALLS], ids=[n for n, _, _ in INNER_CALLS])
def test_call_during_an_exclusive_call_is_refused(native, project, inner, message):
    v = native.Vurav(str(project))
    limit = Reenter(lambda: inner(v))
    assert v.search("main", limit) != []
    assert limit.outcome == (RuntimeError, message)
    # Released afterwards: both kinds of borrow are free again.
    assert inner(v) is not None
    assert v.search("main", 1)[0]["symbol_name"] == "main"


SHARED_OUTER_INNER_CALLS = [
    ("count", lambda v: v.count(), "no error"),
    ("read_span", lambda v: v.read_span("app.py", 1, 1), "no error"),
    ("search_spans", lambda v: v.search_spans("main"), (RuntimeError, "Already borrowed")),
    ("scan", lambda v: v.scan(), (RuntimeError, "Already borrowed")),
]


@pytest.mark.parametrize(
    "inner, outcome", [(c, o) for _, c, o in SHARED_OUTER_INNER_CALLS], ids=[n for n, _, _ in SHARED_OUTER_INNER_CALLS]
)
def test_call_during_a_shared_call(native, project, inner, outcome):
    # Shared borrows stack; an exclusive one waits for all of them to end.
    v = native.Vurav(str(project))
    limit = Reenter(lambda: inner(v))
    assert [h["line_start"] for h in v.grep_spans("main", limit)] == [1]
    assert limit.outcome == outcome
    assert v.search_spans("main", 1)[0]["file_path"] == "app.py"


def test_borrow_is_released_when_conversion_fails(native, project):
    v = native.Vurav(str(project))
    limit = Reenter(lambda: None, fail=True)
    with pytest.raises(ValueError):
        v.search("main", limit)
    # A leaked exclusive borrow would refuse both of these.
    assert v.count() == 0
    assert v.scan()["artifacts_found"] == 1


def test_borrow_is_released_when_the_engine_fails(native, project):
    v = native.Vurav(str(project))
    db = project / ".tovik" / "atlas.sqlite"
    with sqlite3.connect(db) as other:
        other.execute("ALTER TABLE artifacts RENAME TO artifacts_away")
    with pytest.raises(RuntimeError) as err:
        v.search("main")
    assert str(err.value).startswith("Database error: ")
    with sqlite3.connect(db) as other:
        other.execute("ALTER TABLE artifacts_away RENAME TO artifacts")
    assert v.search("main")[0]["symbol_name"] == "main"


# ---------------------------------------------------------------------------------------------
# Thread binding


def run_in_thread(fn):
    """Runs fn on a new thread; returns (result, exception)."""
    box = {}

    def target():
        try:
            box["result"] = fn()
        except BaseException as exc:  # noqa: B902 - the fault is a BaseException on purpose
            box["error"] = exc

    t = threading.Thread(target=target)
    t.start()
    t.join()
    return box.get("result"), box.get("error")


FOREIGN_USES = [
    ("count", lambda v: v.count()),
    ("health", lambda v: v.health()),
    ("repr", lambda v: repr(v)),
    ("str", lambda v: str(v)),
    ("project_root", lambda v: v.project_root),
]


@pytest.mark.parametrize("use", [u for _, u in FOREIGN_USES], ids=[n for n, _ in FOREIGN_USES])
def test_use_from_another_thread_raises_the_internal_fault(native, project, use):
    v = native.Vurav(str(project))
    _, error = run_in_thread(lambda: use(v))
    assert error is not None
    assert isinstance(error, BaseException) and not isinstance(error, Exception)
    assert UNSENDABLE in str(error)
    # The owner is unaffected.
    assert v.count() == 0


def test_internal_fault_escapes_except_exception(native, project):
    v = native.Vurav(str(project))

    def swallow_exceptions():
        try:
            v.count()
        except Exception:  # the fault must not be caught here
            return "swallowed"
        return "no error"

    result, error = run_in_thread(swallow_exceptions)
    assert result is None
    assert type(error).__mro__[1] is BaseException
    assert type(error).__name__ == "InternalFault"
    assert not hasattr(native, "InternalFault")


def test_owner_identity_is_not_reused_by_later_threads(native, project, monkeypatch):
    # An object made on a thread that has ended must not be usable from threads started later,
    # even when the system hands them the ended thread's identifier.
    v, error = run_in_thread(lambda: native.Vurav(str(project)))
    assert error is None
    for _ in range(20):
        err, _ = run_in_thread(lambda: _try_count(v))
        assert err is not None and UNSENDABLE in str(err)
    with pytest.raises(BaseException) as err:
        v.count()
    assert UNSENDABLE in str(err.value)
    del err
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reports.append(str(u.exc_value)))
    del v
    gc.collect()
    assert reports == [DROPPED]


def _try_count(v):
    try:
        v.count()
    except BaseException as exc:  # noqa: B902
        return exc
    return None


# ---------------------------------------------------------------------------------------------
# Release


def open_fds_to(path):
    target = os.path.realpath(path)
    found = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == target:
                found += 1
        except OSError:
            pass
    return found


def test_release_on_owner_thread_closes_the_database(native, project):
    v = native.Vurav(str(project))
    db = v.health()["db_path"]
    assert open_fds_to(db) == 1
    del v
    gc.collect()
    assert open_fds_to(db) == 0


@pytest.mark.parametrize("made_on", ["worker", "main"])
def test_release_on_a_foreign_thread_reports_and_leaks(native, make_project, monkeypatch, made_on):
    project = make_project(name=f"proj_{made_on}")
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reports.append((u.exc_type, str(u.exc_value), u.object)))

    holder = []
    if made_on == "worker":
        run_in_thread(lambda: holder.append(native.Vurav(str(project))))
        db = str(project / ".tovik" / "atlas.sqlite")
        holder.clear()  # last reference dropped on the main thread
    else:
        holder.append(native.Vurav(str(project)))
        db = holder[0].health()["db_path"]
        run_in_thread(holder.clear)  # last reference dropped on the worker
    gc.collect()

    assert reports == [(RuntimeError, DROPPED, native.Vurav)]
    # The engine was not released: its connection is still open.
    assert open_fds_to(db) == 1


def test_foreign_thread_call_is_logged_as_an_internal_fault(run_python, project):
    code = f"""
        import threading
        import tovik_native
        tovik_native.init_logging()
        v = tovik_native.Vurav({str(project)!r})

        def use():
            try:
                v.count()
            except BaseException as exc:
                print(type(exc).__name__, exc)

        t = threading.Thread(target=use)
        t.start()
        t.join()
        print(v.count())
        """
    result = run_python(code, env={"TOVIK_LOG": None})
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [f"InternalFault {UNSENDABLE}", "0"]
    plain = re.sub(r"\x1b\[[0-9;]*m", "", result.stderr)
    [line] = [l for l in plain.splitlines() if "PANIC" in l]
    assert "ERROR tovik_core::logging: PANIC - This is a bug in Tovik. Please report it." in line
    assert UNSENDABLE in line
