"""Vurav construction, repr/str, project_root, count, health and the constructor's failures."""

import os
import pathlib
import sqlite3

import pytest

from conftest import artifact_row, seed_index


# ---------------------------------------------------------------------------------------------
# Construction, repr and project_root


def test_construct_creates_the_index_and_keeps_the_argument(native, project):
    v = native.Vurav(str(project))
    assert (project / ".tovik" / "atlas.sqlite").is_file()
    assert v.project_root == str(project)
    assert repr(v) == f"Vurav(project_root='{project}')"
    assert str(v) == repr(v)
    with pytest.raises(AttributeError):
        v.project_root = "/elsewhere"


def test_relative_root_stays_relative_while_db_path_is_absolute(native, project, monkeypatch):
    monkeypatch.chdir(project)
    v = native.Vurav(".")
    assert v.project_root == "."
    assert repr(v) == "Vurav(project_root='.')"
    db_path = v.health()["db_path"]
    assert os.path.isabs(db_path)
    assert db_path == os.path.join(os.path.realpath(project), ".tovik", "atlas.sqlite")


def test_repr_inserts_the_path_unescaped(native, make_project):
    root = make_project(name="it's a \"dir\"")
    v = native.Vurav(str(root))
    assert repr(v) == f"Vurav(project_root='{root}')"


def test_symlinked_root_is_followed(native, project, tmp_path):
    link = tmp_path / "link"
    link.symlink_to(project, target_is_directory=True)
    v = native.Vurav(str(link))
    assert v.project_root == str(link)
    assert v.health()["db_path"] == os.path.join(os.path.realpath(project), ".tovik", "atlas.sqlite")


def test_configured_db_filename_is_used(native, make_project):
    root = make_project({"app.py": "x = 1\n", ".tovik/config.toml": '[atlas]\ndb_filename = "custom.db"\n'})
    v = native.Vurav(str(root))
    assert v.health()["db_path"] == os.path.join(os.path.realpath(root), ".tovik", "custom.db")
    assert (root / ".tovik" / "custom.db").is_file()


# ---------------------------------------------------------------------------------------------
# Constructor failures


def test_missing_project_raises_and_creates_nothing(native, tmp_path):
    missing = tmp_path / "does" / "not" / "exist"
    with pytest.raises(FileNotFoundError) as err:
        native.Vurav(str(missing))
    assert str(err.value) == f"Project not found: {missing}"
    assert err.value.args == (f"Project not found: {missing}",)
    assert not (tmp_path / "does").exists()


def test_path_with_nul_is_not_found(native, tmp_path):
    bad = f"{tmp_path}\0x"
    with pytest.raises(FileNotFoundError) as err:
        native.Vurav(bad)
    assert str(err.value) == f"Project not found: {bad}"


@pytest.mark.parametrize(
    "arg, type_name",
    [(5, "int"), (b"/tmp", "bytes"), (pathlib.Path("/tmp"), "PosixPath"), (None, "NoneType")],
    ids=["int", "bytes", "path_object", "none"],
)
def test_constructor_refuses_non_str(native, arg, type_name):
    with pytest.raises(TypeError) as err:
        native.Vurav(arg)
    assert str(err.value) == f"argument 'project_root': '{type_name}' object cannot be cast as 'str'"


def test_constructor_lone_surrogate_raises_encoding_error(native):
    with pytest.raises(UnicodeEncodeError):
        native.Vurav("/tmp/\udcff")


def test_tovik_that_is_a_file_fails_and_keeps_the_file(native, project):
    marker = project / ".tovik"
    marker.write_text("not a directory\n")
    with pytest.raises(RuntimeError) as err:
        native.Vurav(str(project))
    assert str(err.value).startswith("Database error: create_dir: Failed to create .tovik directory: ")
    assert marker.read_text() == "not a directory\n"


def test_db_path_that_is_a_directory_fails_and_keeps_it(native, project):
    db_dir = project / ".tovik" / "atlas.sqlite"
    db_dir.mkdir(parents=True)
    (db_dir / "keep.txt").write_text("keep")
    with pytest.raises(RuntimeError) as err:
        native.Vurav(str(project))
    assert str(err.value).startswith("Database error: ")
    assert (db_dir / "keep.txt").read_text() == "keep"


def test_corrupt_database_fails_and_is_left_untouched(native, project):
    db = project / ".tovik" / "atlas.sqlite"
    db.parent.mkdir()
    garbage = b"this is not a database" * 200
    db.write_bytes(garbage)
    with pytest.raises(RuntimeError) as err:
        native.Vurav(str(project))
    assert str(err.value).startswith("Database error: ")
    assert db.read_bytes() == garbage


# ---------------------------------------------------------------------------------------------
# count and health


def test_fresh_index_needs_a_scan(native, project):
    v = native.Vurav(str(project))
    assert v.count() == 0
    health = v.health()
    assert list(health) == ["artifact_count", "last_scan", "db_path", "status"]
    assert health["artifact_count"] == 0
    assert health["last_scan"] is None
    assert health["status"] == "needs_scan"


@pytest.mark.parametrize(
    "rows, completed_scan, status",
    [
        ([artifact_row("a"), artifact_row("b")], True, "healthy"),
        # The status follows the count alone: rows without a recorded scan are healthy...
        ([artifact_row("a")], False, "healthy"),
        # ...and a completed scan that found nothing still needs one.
        ([], True, "needs_scan"),
    ],
    ids=["rows_and_scan", "rows_without_scan", "scan_without_rows"],
)
def test_health_reflects_stored_rows(native, project, rows, completed_scan, status):
    v = native.Vurav(str(project))
    seed_index(project / ".tovik" / "atlas.sqlite", rows, completed_scan)
    assert v.count() == len(rows)
    health = v.health()
    assert health["artifact_count"] == len(rows)
    assert health["status"] == status
    if completed_scan:
        assert isinstance(health["last_scan"], int)
        with sqlite3.connect(project / ".tovik" / "atlas.sqlite") as db:
            (now,) = db.execute("SELECT CAST(strftime('%s','now') AS INTEGER)").fetchone()
        assert abs(now - health["last_scan"]) < 120
    else:
        assert health["last_scan"] is None


def test_engine_error_is_mapped_and_the_object_stays_usable(native, project):
    v = native.Vurav(str(project))
    db = project / ".tovik" / "atlas.sqlite"
    with sqlite3.connect(db) as other:
        other.execute("ALTER TABLE artifacts RENAME TO artifacts_away")
    with pytest.raises(RuntimeError) as err:
        v.count()
    assert str(err.value).startswith("Database error: ")
    assert "artifacts" in str(err.value)
    with pytest.raises(RuntimeError):
        v.health()
    with sqlite3.connect(db) as other:
        other.execute("ALTER TABLE artifacts_away RENAME TO artifacts")
    assert v.count() == 0
    assert v.health()["status"] == "needs_scan"


def test_docstrings_and_signatures(native):
    V = native.Vurav
    assert V.count.__doc__.splitlines()[0] == "Get the count of indexed artifacts."
    assert V.health.__doc__.splitlines()[0] == "Get health status of the Vurav index."
    assert V.project_root.__doc__.splitlines()[0] == "Get the project root path."
