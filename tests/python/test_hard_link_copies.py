"""A project copied with hard links (`cp -al`, as a quick snapshot or `rsync --link-dest` makes) has
its index database under two names. Neither is written through: the project whose object opens it
first goes on in a copy of its own, and each answers its own definitions after its own edits; the
file under the other name keeps its bytes, mode and owner. Where the folder cannot be written, no
copy can be made and the linked file is not used at all."""

import os
import shutil
import subprocess

import pytest

from conftest import backdate

MODULES = 3


def definitions(tag):
    return {f"m{i}.py": f"def {tag}_{i}():\n    return {i}\n" for i in range(MODULES)}


def replace_like_an_editor(path, text):
    """Writes a new file beside `path` and renames it over, as editors save."""
    spare = path.with_name(path.name + ".swp")
    spare.write_text(text)
    os.rename(spare, path)


def answered(v):
    """Every definition the index holds ("_" matches any name in a search)."""
    return sorted(h["qualified_name"] for h in v.search("_", 100))


def file_state(path):
    st = os.lstat(path)
    return path.read_bytes(), st.st_mode, st.st_uid, st.st_gid, st.st_mtime_ns


def copy_with_hard_links(source, target):
    subprocess.run(["cp", "-al", str(source), str(target)], check=True, timeout=60)


@pytest.mark.parametrize("live", [False, True], ids=["objects_made_after_the_copy", "object_alive_across_the_copy"])
def test_copy_made_with_hard_links_answers_its_own_definitions(native, make_project, live):
    proj = backdate(make_project(definitions("base")))
    first = native.Vurav(str(proj))
    assert first.scan()["artifacts_found"] == MODULES
    snap = proj.parent / "snap"
    copy_with_hard_links(proj, snap)
    db, snap_db = proj / ".tovik" / "atlas.sqlite", snap / ".tovik" / "atlas.sqlite"
    assert os.stat(db).st_nlink == 2
    before = file_state(db)

    objects = {"snap": native.Vurav(str(snap))}
    for name in definitions("snap"):
        replace_like_an_editor(snap / name, definitions("snap")[name])
    assert objects["snap"].scan()["artifacts_found"] == MODULES
    # The snapshot went on in a file of its own; the original's file is as the copy left it.
    assert file_state(db) == before
    assert os.stat(db).st_nlink == 1 and os.stat(snap_db).st_nlink == 1

    objects["proj"] = first if live else native.Vurav(str(proj))
    for name in definitions("proj"):
        replace_like_an_editor(proj / name, definitions("proj")[name])
    assert objects["proj"].scan()["artifacts_found"] == MODULES

    for tag, root in (("proj", proj), ("snap", snap)):
        want = [f"m{i}.{tag}_{i}" for i in range(MODULES)]
        assert answered(objects[tag]) == want
        assert answered(native.Vurav(str(root))) == want
    assert os.stat(db).st_ino != os.stat(snap_db).st_ino
    assert sorted(os.listdir(proj / ".tovik")) == sorted(os.listdir(snap / ".tovik"))
    assert not [n for n in os.listdir(proj / ".tovik") + os.listdir(snap / ".tovik") if "own-copy" in n]


def test_link_made_under_a_live_object_leaves_the_other_name_alone(native, make_project, tmp_path):
    proj = backdate(make_project(definitions("base")))
    v = native.Vurav(str(proj))
    v.scan()
    db = proj / ".tovik" / "atlas.sqlite"
    kept = tmp_path / "kept.sqlite"
    os.link(db, kept)
    before = file_state(kept)

    assert answered(v) == [f"m{i}.base_{i}" for i in range(MODULES)]
    replace_like_an_editor(proj / "m0.py", "def proj_0():\n    return 0\n")
    assert v.scan()["artifacts_found"] == MODULES
    assert answered(v) == ["m0.proj_0", "m1.base_1", "m2.base_2"]
    assert file_state(kept) == before
    assert os.stat(kept).st_nlink == 1 and os.stat(db).st_nlink == 1


@pytest.fixture
def read_only_bind(tmp_path):
    """Makes a folder read-only through a bind mount of itself; skipped where no mount may be made."""
    if os.geteuid() != 0 or shutil.which("mount") is None:
        pytest.skip("mounting needs root and mount(8)")
    mounted = []

    def make(folder):
        for args in (["mount", "--bind", str(folder), str(folder)],
                     ["mount", "-o", "remount,bind,ro", str(folder)]):
            done = subprocess.run(args, capture_output=True, text=True)
            if done.returncode != 0:
                if mounted:
                    subprocess.run(["umount", str(folder)], check=True)
                    mounted.clear()
                pytest.skip(f"no read-only bind mount can be made here: {done.stderr.strip()}")
            if not mounted:
                mounted.append(folder)
    yield make
    for folder in mounted:
        subprocess.run(["umount", str(folder)], check=True)


def test_linked_index_in_a_folder_that_cannot_be_written_is_refused_and_left(native, make_project, read_only_bind):
    proj = backdate(make_project(definitions("base")))
    native.Vurav(str(proj)).scan()
    snap = proj.parent / "snap"
    copy_with_hard_links(proj, snap)
    db = snap / ".tovik" / "atlas.sqlite"
    before = file_state(db)
    read_only_bind(snap)

    with pytest.raises(RuntimeError) as raised:
        native.Vurav(str(snap))
    assert str(raised.value) == (
        f"Database error: open: unable to open database file: {db} has more than one link and no file of its "
        "own can be made for it: Read-only file system (os error 30)")
    assert file_state(db) == before and os.stat(db).st_nlink == 2
    # The original, whose folder can be written, goes on in a copy of its own.
    assert native.Vurav(str(proj)).count() == MODULES
    assert file_state(db) == before and os.stat(db).st_nlink == 1


def test_copies_left_by_ended_processes_are_removed(native, make_project):
    """A process killed while it copied a linked index leaves its copy; the next object that gives a
    linked index its own file, and the next scan, remove it, and keep a live process's copy."""
    ended = subprocess.Popen(["true"])
    ended.wait()
    proj = backdate(make_project(definitions("proj")))
    native.Vurav(str(proj)).scan()
    tovik = proj / ".tovik"
    left = [f"atlas.sqlite.own-copy-{ended.pid}-0", f"atlas.sqlite.own-copy-{ended.pid}-1-journal"]
    live = f"atlas.sqlite.own-copy-{os.getpid()}-7"
    unrelated = f"other.sqlite.own-copy-{ended.pid}-0"
    for step in ("linked open", "scan"):
        for name in left + [live, unrelated]:
            (tovik / name).write_bytes(b"partial copy")
        if step == "linked open":
            os.link(tovik / "atlas.sqlite", tovik / "elsewhere")
            assert answered(native.Vurav(str(proj))) == [f"m{i}.proj_{i}" for i in range(MODULES)]
            os.unlink(tovik / "elsewhere")
        else:
            native.Vurav(str(proj)).scan()
        assert sorted(n for n in os.listdir(tovik) if "own-copy" in n) == sorted([live, unrelated]), step
