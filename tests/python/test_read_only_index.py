"""An index that cannot be written (a read-only mount, a database of another user) and is stale
answers when only file times moved, and fails naming the file when a content changed or when a
rescan would leave an indexed file out.

The mounts need root; each test skips where a mount cannot be made."""

import contextlib
import gc
import hashlib
import os
import pwd
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest

from conftest import backdate, scan_runs, write_files

FILES = {
    "app/models.py": "class User:\n    pass\n",
    "app/users.py": "def find_user():\n    return 1\n",
    "tools.py": "def find_tool():\n    return 2\n",
}


def names(results):
    return sorted(hit["qualified_name"] for hit in results)


def indexed_project(native, root):
    write_files(root, FILES)
    backdate(root)
    vurav = native.Vurav(str(root))
    vurav.scan()
    answer = names(vurav.search("find_"))
    del vurav
    return answer


@contextlib.contextmanager
def bind_view(source, target, read_only=True):
    """`source` bind-mounted at `target`, read-only unless told otherwise."""
    if os.geteuid() != 0:
        pytest.skip("bind mounts need root")
    target.mkdir()
    if subprocess.run(["mount", "--bind", source, target], capture_output=True).returncode != 0:
        pytest.skip("no bind mount here")
    try:
        if read_only and subprocess.run(["mount", "-o", "remount,bind,ro", target], capture_output=True).returncode != 0:
            pytest.skip("no read-only bind mount here")
        yield target
    finally:
        # An engine left in a failed assertion's traceback keeps the index open: collected first,
        # and unmounted lazily if still busy, so that no mount outlives the test.
        gc.collect()
        if subprocess.run(["umount", target], capture_output=True).returncode != 0:
            subprocess.run(["umount", "-l", target], check=True)


def read_only_view(source, target):
    return bind_view(source, target)


def chmod_one(root, tmp_path):
    os.chmod(root / "app/users.py", 0o600)
    return root


def chmod_all(root, tmp_path):
    subprocess.run(["chmod", "-R", "a+rX", root], check=True)
    return root


def copy_keeping_times(root, tmp_path):
    subprocess.run(["cp", "-a", root, tmp_path / "copy"], check=True)
    return tmp_path / "copy"


def age_by_two_hours(root, tmp_path):
    with sqlite3.connect(root / ".tovik" / "atlas.sqlite") as db:
        db.execute("UPDATE scan_runs SET completed_at = datetime('now', '-2 hours')")
    db.close()
    return root


def date_after_2262(root, tmp_path):
    # Past what nanoseconds since the epoch hold in 64 bits, as an archive may date a file.
    subprocess.run(["touch", "-d", "2300-01-01", root / "tools.py"], check=True)
    return root


# New `.py` entries that no scan reads: each dates something a writable index's check walks over.
def new_denied_file(root):
    (root / "password_reset.py").write_text("def find_password():\n    pass\n")


def new_ignored_file(root):
    (root / ".tovikignore").write_text("scratch.py\n")
    (root / "scratch.py").write_text("def find_scratch():\n    pass\n")


def new_hidden_file(root):
    (root / ".draft.py").write_text("def find_draft():\n    pass\n")


def new_large_file(root):
    (root / "big.py").write_text("def find_big():\n    pass\n" + "#\n" * 600_000)


def new_fifo(root):
    os.mkfifo(root / "pipe.py")


PASSED_OVER = [new_denied_file, new_ignored_file, new_hidden_file, new_large_file, new_fifo]


def add_what_a_scan_passes_over(root, tmp_path):
    # They give the check its reason to compare, and the comparison finds every indexed file as it was.
    for add in PASSED_OVER:
        add(root)
    return root


@pytest.mark.parametrize(
    "change",
    [chmod_one, chmod_all, copy_keeping_times, age_by_two_hours, date_after_2262, add_what_a_scan_passes_over],
    ids=lambda f: f.__name__,
)
def test_times_moved_alone_answer_from_the_read_only_index(native, tmp_path, change):
    before = indexed_project(native, tmp_path / "proj")
    source = change(tmp_path / "proj", tmp_path)
    runs = scan_runs(source)
    with read_only_view(source, tmp_path / "ro") as view:
        vurav = native.Vurav(str(view))
        for _ in range(2):
            assert names(vurav.search("find_")) == before
        assert ("tools.py", 1) in [(s["file_path"], s["line_start"]) for s in vurav.search_spans("find_tool")]
        del vurav
    assert scan_runs(source) == runs


def edit(root):
    with open(root / "app/users.py", "a") as f:
        f.write("\n\ndef find_admin():\n    return 3\n")
    return "stale: 'app/users.py' changed since the last scan"


def add(root):
    (root / "app/extra.py").write_text("def find_extra():\n    pass\n")
    return "stale: 'app/extra.py' is not in the index"


def delete(root):
    # A deletion alone dates no file, so that the check does not look (as with a writable index);
    # with another file's times moved it does, and finds the file gone.
    (root / "tools.py").unlink()
    os.chmod(root / "app/models.py", 0o600)
    return "stale: 'tools.py' was removed since the last scan"


def deleted_beside(add):
    """A deletion, with a new entry that no scan reads giving the check its reason to look."""

    def change(root):
        (root / "tools.py").unlink()
        add(root)
        return "stale: 'tools.py' was removed since the last scan"

    change.__name__ = f"delete_beside_{add.__name__}"
    return change


def forget_the_scans(root):
    # Rows, but no completed scan to compare against: the query fails before reading any file.
    with sqlite3.connect(root / ".tovik" / "atlas.sqlite") as db:
        db.execute("DELETE FROM scan_runs")
    db.close()
    return "has no completed scan"


def edit_dated_after_2262(root):
    edit(root)
    subprocess.run(["touch", "-d", "2300-01-01", root / "app/users.py"], check=True)
    return "stale: 'app/users.py' changed since the last scan"


def forget_the_hashes(root):
    # What an index written before files were hashed holds: rows, but no `files` row; a file's
    # times moved, so that the check compares.
    with sqlite3.connect(root / ".tovik" / "atlas.sqlite") as db:
        db.execute("DELETE FROM files")
    db.close()
    os.chmod(root / "tools.py", 0o600)
    return (
        "was written before files were hashed, so its files cannot be compared: one scan where it can be "
        "written stores their hashes"
    )


@pytest.mark.parametrize(
    "change",
    [edit, add, delete, *map(deleted_beside, PASSED_OVER), forget_the_scans, edit_dated_after_2262, forget_the_hashes],
    ids=lambda f: f.__name__,
)
def test_a_stale_read_only_index_fails_saying_why(native, tmp_path, change):
    indexed_project(native, tmp_path / "proj")
    tail = change(tmp_path / "proj")
    with read_only_view(tmp_path / "proj", tmp_path / "ro") as view:
        vurav = native.Vurav(str(view))
        index = view / ".tovik" / "atlas.sqlite"
        with pytest.raises(RuntimeError) as raised:
            vurav.search("find_")
        assert str(raised.value) == (
            f"Database error: ensure_indexed: the index '{index}' is read-only and {tail}"
        )
        # The index still answers the calls that read it as it is.
        assert vurav.count() == 3
        del vurav


def grow_past_the_size_limit(root):
    with open(root / "tools.py", "a") as f:
        f.write("# padding\n" * 110_000)  # 1.1 MB, past the default limit of 1,000,000 bytes


def replace_by_a_fifo(root):
    (root / "tools.py").unlink()
    os.mkfifo(root / "tools.py")


def replace_by_a_dangling_link(root):
    (root / "tools.py").unlink()
    (root / "tools.py").symlink_to("nowhere.txt")


def deny(root):
    # The file keeps its times: only the configuration changed.
    (root / ".tovik" / "config.toml").write_text('[security]\ndenied_file_patterns = ["tools.py"]\n')


def ignore(root):
    (root / ".tovikignore").write_text("tools.py\n")


def ignore_its_folder(root):
    (root / ".tovikignore").write_text("app/\n")
    return "app/models.py"


# Two names that read alike ("a\ufffd.py"), the same content: the index holds one path for both,
# which must not stand for another stored path that is gone.
TWINS = {os.fsdecode(b"a\xff.py"): "x = 1\n", os.fsdecode(b"a\xef\xbf\xbd.py"): "x = 1\n"}


def delete_beside_two_names_read_alike(root):
    delete(root)


@pytest.mark.parametrize(
    "change, extra",
    [
        pytest.param(change, extra, id=change.__name__)
        for change, extra in [
            (grow_past_the_size_limit, {}),
            (replace_by_a_fifo, {}),
            (replace_by_a_dangling_link, {}),
            (deny, {}),
            (ignore, {}),
            (ignore_its_folder, {}),
            (delete_beside_two_names_read_alike, TWINS),
        ]
    ],
)
def test_a_file_a_rescan_would_leave_out_makes_a_read_only_index_stale(native, tmp_path, change, extra):
    """What a rescan would drop counts as removed, whether or not its own times moved."""
    root = write_files(tmp_path / "proj", extra)
    before = indexed_project(native, root)
    with read_only_view(root, tmp_path / "ro") as view:
        kept = native.Vurav(str(view))
        assert names(kept.search("find_")) == before
        removed = change(root) or "tools.py"
        index = view / ".tovik" / "atlas.sqlite"
        # An object made before the change has walked and matched the same files already; the
        # configuration is read when an object is made, so only a new one sees a new denial.
        engines = [native.Vurav(str(view))] + ([] if change is deny else [kept])
        for vurav in engines:
            for _ in range(2):
                with pytest.raises(RuntimeError) as raised:
                    vurav.search("find_")
                assert str(raised.value) == (
                    f"Database error: ensure_indexed: the index '{index}' is read-only and stale: '{removed}' was "
                    "removed since the last scan"
                )
        del vurav, engines, kept
    # Where it can be written, a rescan drops the file.
    vurav = native.Vurav(str(root))
    vurav.scan()
    assert removed not in {hit["file_path"] for hit in vurav.search("")}
    del vurav


# Two names that read alike, with different contents: the scan keeps one row for "a\ufffd.py", that
# of the last of them it walks, whichever the file system lists last.
TWINS_APART = {
    os.fsdecode(b"a\xff.py"): "def find_ff():\n    pass\n",
    os.fsdecode(b"a\xef\xbf\xbd.py"): "def find_fffd():\n    pass\n",
}


def twin_stored(root):
    """The name of the twin whose content the index stores for their shared path."""
    with sqlite3.connect(root / ".tovik" / "atlas.sqlite") as db:
        (stored,) = db.execute("SELECT hash FROM files WHERE path = ?", ("a\ufffd.py",)).fetchone()
    db.close()
    found = [name for name in TWINS_APART if hashlib.sha256((root / name).read_bytes()).hexdigest() == stored]
    assert len(found) == 1
    return found[0]


@pytest.mark.parametrize("changed", [None, "stored twin"], ids=["times moved", "stored twin changed"])
def test_names_that_read_alike_are_judged_by_the_file_whose_row_a_rescan_stores(native, tmp_path, changed):
    root = write_files(tmp_path / "proj", TWINS_APART)
    before = indexed_project(native, root)
    # Whatever changes, a file's times give the check its reason to compare.
    os.chmod(root / "tools.py", 0o600)
    if changed:
        (root / twin_stored(root)).write_text("def find_other():\n    pass\n")
    with read_only_view(root, tmp_path / "ro") as view:
        vurav = native.Vurav(str(view))
        for _ in range(2):
            if changed is None:
                assert names(vurav.search("find_")) == before
            else:
                with pytest.raises(RuntimeError) as raised:
                    vurav.search("find_")
                index = view / ".tovik" / "atlas.sqlite"
                assert str(raised.value) == (
                    f"Database error: ensure_indexed: the index '{index}' is read-only and stale: "
                    "'a\ufffd.py' changed since the last scan"
                )
        del vurav
    assert scan_runs(root) == 1


@pytest.mark.parametrize(
    "target, tail",
    [("same.txt", None), ("other.txt", "stale: 'current.py' changed since the last scan")],
    ids=["same content", "other content"],
)
def test_a_link_pointed_elsewhere_is_judged_by_what_it_leads_to(native, tmp_path, target, tail):
    root = tmp_path / "proj"
    current = "def current():\n    return 1\n"
    write_files(root, {**FILES, "one.txt": current, "same.txt": current, "other.txt": "def moved():\n    pass\n"})
    (root / "current.py").symlink_to("one.txt")
    backdate(root)
    vurav = native.Vurav(str(root))
    vurav.scan()
    before = names(vurav.search("current"))
    del vurav
    assert before == ["current.current"]
    (root / "current.py").unlink()
    (root / "current.py").symlink_to(target)
    with read_only_view(root, tmp_path / "ro") as view:
        vurav = native.Vurav(str(view))
        if tail is None:
            assert names(vurav.search("current")) == before
        else:
            with pytest.raises(RuntimeError) as raised:
                vurav.search("current")
            index = view / ".tovik" / "atlas.sqlite"
            assert str(raised.value) == (
                f"Database error: ensure_indexed: the index '{index}' is read-only and {tail}"
            )
        del vurav


def test_folders_swapped_make_a_read_only_index_stale_as_they_make_a_writable_one_rescan(native, tmp_path):
    """Two folders swapped keep their files' times: only their contents tell, and another file saved
    since gives the check its reason to look."""
    root = tmp_path / "proj"
    write_files(root, {**FILES, "v1/api.py": "def old_api():\n    pass\n", "v2/api.py": "def new_api():\n    pass\n"})
    backdate(root)
    vurav = native.Vurav(str(root))
    vurav.scan()
    del vurav
    for old, new in (("v1", "t"), ("v2", "v1"), ("t", "v2")):
        os.rename(root / old, root / new)
    tools = root / "tools.py"
    tools.write_text(tools.read_text())
    runs = scan_runs(root)
    with read_only_view(root, tmp_path / "ro") as view:
        vurav = native.Vurav(str(view))
        with pytest.raises(RuntimeError) as raised:
            vurav.search("_api")
        index = view / ".tovik" / "atlas.sqlite"
        assert str(raised.value) in [
            f"Database error: ensure_indexed: the index '{index}' is read-only and stale: '{name}' changed since "
            "the last scan"
            for name in ("v1/api.py", "v2/api.py")
        ]
        del vurav
    assert scan_runs(root) == runs
    # Where it can be written, the same index rescans and answers the truth.
    vurav = native.Vurav(str(root))
    assert sorted((h["symbol_name"], h["file_path"]) for h in vurav.search("_api")) == [
        ("new_api", "v1/api.py"),
        ("old_api", "v2/api.py"),
    ]
    del vurav


QUERY_AS_NOBODY = """
import os, sys
os.setgid({gid})
os.setuid({uid})
sys.path.insert(0, {module_dir!r})
import tovik_native
try:
    print(sorted(h["qualified_name"] for h in tovik_native.Vurav({root!r}).search("find_")))
except RuntimeError as error:
    print("RuntimeError:", error)
"""


@pytest.mark.parametrize("change", ["chmod", "edit", "unreadable"])
def test_a_read_only_database_of_another_user(native, change):
    if os.geteuid() != 0:
        pytest.skip("reading as another user needs root")
    try:
        nobody = pwd.getpwnam("nobody")
    except KeyError:
        pytest.skip("no user nobody here")
    # A folder every user may enter; pytest's own temporary folders are private to root.
    base = tempfile.mkdtemp(prefix="tovik-read-only-")
    try:
        os.chmod(base, 0o755)
        root = os.path.join(base, "proj")
        before = indexed_project(native, Path(root))
        os.chmod(os.path.join(root, ".tovik"), 0o755)
        index = os.path.join(root, ".tovik", "atlas.sqlite")
        os.chmod(index, 0o444)
        if change == "edit":
            edit(Path(root))
        os.chmod(os.path.join(root, "app", "users.py"), 0o000 if change == "unreadable" else 0o644)
        code = QUERY_AS_NOBODY.format(
            gid=nobody.pw_gid, uid=nobody.pw_uid, module_dir=os.path.dirname(native.__file__), root=root
        )
        done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                              timeout=120, cwd=base)
        if "ModuleNotFoundError" in done.stderr:
            pytest.skip("the module is not readable by nobody here")
        assert done.returncode == 0, done.stderr
        if change == "edit":
            assert done.stdout.strip() == (
                f"RuntimeError: Database error: ensure_indexed: the index '{index}' is read-only and stale: "
                "'app/users.py' changed since the last scan"
            )
        elif change == "unreadable":
            assert done.stdout.strip() == (
                f"RuntimeError: Database error: ensure_indexed: the index '{index}' is read-only and stale: "
                "'app/users.py' cannot be read: Permission denied (os error 13)"
            )
        else:
            assert done.stdout.strip() == repr(before)
        assert scan_runs(root) == 1
    finally:
        shutil.rmtree(base)
