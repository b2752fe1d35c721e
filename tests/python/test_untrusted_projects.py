"""Projects the user did not write: a hostile config.toml, an index name that points elsewhere,
links swapped while files are read, special files and undecodable names. None of them may crash
the process, read or write outside the project, or expose a file the security settings deny."""

import os
import re
import stat
import sqlite3
import sys
import textwrap
import subprocess

import pytest

from conftest import backdate

UNUSABLE = "Ignoring unusable config.toml, using defaults"


def construct_in_subprocess(root):
    """Constructs Vurav(root) in a fresh interpreter with logging on; returns CompletedProcess."""
    code = textwrap.dedent(
        """
        import sys, tovik_native
        tovik_native.init_logging("info")
        v = tovik_native.Vurav(sys.argv[1])
        print(v.health()["db_path"])
        """
    )
    env = dict(os.environ)
    env.pop("TOVIK_LOG", None)
    return subprocess.run([sys.executable, "-c", code, str(root)], capture_output=True, text=True, env=env,
                          timeout=120)


def warnings_about_config(stderr):
    plain = re.sub(r"\x1b\[[0-9;]*m", "", stderr)
    return [line for line in plain.splitlines() if UNUSABLE in line]


DEPTH = 40_000
DEEP_SHAPES = {
    "dotted_key": "x" + ".a" * DEPTH + " = 1\n",
    "table_header": "[x" + ".a" * DEPTH + "]\n",
    "array_of_tables_header": "[[x" + ".a" * DEPTH + "]]\n",
    "nested_arrays": "x = " + "[" * DEPTH + "]" * DEPTH + "\n",
    "nested_inline_tables": "x = " + "{a = " * DEPTH + "1" + "}" * DEPTH + "\n",
}


@pytest.mark.parametrize("shape", DEEP_SHAPES, ids=list(DEEP_SHAPES))
def test_deep_config_gives_the_defaults_without_crashing(make_project, shape):
    # The valid setting before the deep part must be lost with the rest of the file.
    config = '[atlas]\ndb_filename = "custom.db"\n' + DEEP_SHAPES[shape]
    root = make_project({"app.py": "x = 1\n", ".tovik/config.toml": config})
    done = construct_in_subprocess(root)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == os.path.join(os.path.realpath(root), ".tovik", "atlas.sqlite")
    warned = warnings_about_config(done.stderr)
    assert len(warned) == 1, done.stderr[-2000:]
    assert " WARN " in warned[0]


@pytest.mark.parametrize(
    "db_filename, reason",
    [
        ("{outside}", "does not stay inside .tovik/"),
        ("../../tool.sh", '"../../tool.sh" does not stay inside .tovik/'),
        ("sub/../../../tool.sh", "does not stay inside .tovik/"),
    ],
    ids=["absolute", "relative_climbing_out", "climbing_out_through_a_folder"],
)
def test_db_filename_leading_outside_the_index_folder_is_unusable(make_project, tmp_path, db_filename, reason):
    outside = tmp_path / "tool.sh"
    outside.write_text("#!/bin/sh\necho hi\n")
    outside.chmod(0o755)
    root = make_project({"app.py": "x = 1\n"})
    name = db_filename.format(outside=outside)
    (root / ".tovik").mkdir()
    (root / ".tovik" / "config.toml").write_text(f'[atlas]\ndb_filename = "{name}"\n')
    done = construct_in_subprocess(root)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == os.path.join(os.path.realpath(root), ".tovik", "atlas.sqlite")
    warned = warnings_about_config(done.stderr)
    assert len(warned) == 1 and reason in warned[0], done.stderr
    assert stat.S_IMODE(outside.stat().st_mode) == 0o755
    assert outside.read_text() == "#!/bin/sh\necho hi\n"


@pytest.mark.parametrize("link", ["folder", "database"])
def test_index_reached_through_a_link_is_refused_and_the_target_untouched(native, make_project, tmp_path, link):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    target = elsewhere / "atlas.sqlite"
    target.write_bytes(b"")
    target.chmod(0o644)
    root = make_project({"app.py": "x = 1\n"})
    if link == "folder":
        (root / ".tovik").symlink_to(elsewhere, target_is_directory=True)
    else:
        (root / ".tovik").mkdir()
        (root / ".tovik" / "atlas.sqlite").symlink_to(target)
    with pytest.raises(RuntimeError) as err:
        native.Vurav(str(root))
    assert str(err.value).startswith("Database error: open: ")
    assert target.read_bytes() == b""
    assert stat.S_IMODE(target.stat().st_mode) == 0o644


def test_foreign_database_in_the_index_folder_keeps_its_mode_and_content(native, make_project):
    root = make_project({"app.py": "x = 1\n"})
    (root / ".tovik").mkdir()
    db = root / ".tovik" / "atlas.sqlite"
    with sqlite3.connect(db) as conn:
        conn.execute("CREATE TABLE notes (body TEXT)")
        conn.execute("INSERT INTO notes VALUES ('mine')")
    conn.close()
    db.chmod(0o664)
    before = db.read_bytes()
    with pytest.raises(RuntimeError) as err:
        native.Vurav(str(root))
    assert "not an index database" in str(err.value)
    assert stat.S_IMODE(db.stat().st_mode) == 0o664
    assert db.read_bytes() == before


def wal_log_of_a_copy(db, folder):
    """A WAL log, in `folder`, of a copy of the index `db` that holds one artifact more."""
    copy = folder / "copy.sqlite"
    copy.write_bytes(db.read_bytes())
    conn = sqlite3.connect(copy, isolation_level=None)
    conn.execute("PRAGMA journal_mode = WAL")
    conn.execute("PRAGMA wal_autocheckpoint = 0")
    conn.execute("INSERT INTO artifacts (symbol_name, qualified_name, kind, file_path, module_path, line_start, "
                 "line_end) VALUES ('only_in_log', 'gone.only_in_log', 'function', 'gone.py', 'gone', 1, 2)")
    log = folder / "log"
    log.write_bytes((folder / "copy.sqlite-wal").read_bytes())
    conn.close()
    return log


@pytest.mark.parametrize("entry", ["folder", "link_to_a_folder", "link_to_a_log_outside"])
def test_wal_entry_that_is_no_file_beside_the_index_is_passed_over(native, make_project, tmp_path, entry):
    # As a repository may ship it: every clone's index would otherwise stay blocked.
    root = make_project({"app.py": "def main():\n    return 1\n"})
    native.Vurav(str(root)).scan()
    outside = tmp_path / "outside"
    outside.mkdir()
    log = wal_log_of_a_copy(root / ".tovik" / "atlas.sqlite", outside)
    before = {path.name: path.read_bytes() for path in outside.iterdir()}
    wal = root / ".tovik" / "atlas.sqlite-wal"
    if entry == "folder":
        wal.mkdir()
    elif entry == "link_to_a_folder":
        wal.symlink_to(outside, target_is_directory=True)
    else:
        wal.symlink_to(log)

    v = native.Vurav(str(root))
    assert [h["qualified_name"] for h in v.search("main")] == ["app.main"]
    assert v.search("only_in_log") == []
    assert v.count() == 1
    assert v.scan()["artifacts_found"] == 1
    assert v.health()["status"] == "healthy"
    assert {path.name: path.read_bytes() for path in outside.iterdir()} == before
    assert wal.is_symlink() == (entry != "folder") and os.path.isdir(wal) == (entry != "link_to_a_log_outside")


def test_journal_entry_that_is_no_file_lets_reads_answer_and_fails_writes(native, make_project):
    # SQLite writes its rollback journal under that name, so a write cannot go on; a read needs none.
    root = backdate(make_project({"app.py": "def main():\n    return 1\n"}))
    native.Vurav(str(root)).scan()
    (root / ".tovik" / "atlas.sqlite-journal").mkdir()
    v = native.Vurav(str(root))
    assert [h["qualified_name"] for h in v.search("main")] == ["app.main"]
    assert v.count() == 1
    with pytest.raises(RuntimeError, match="^Database error: "):
        v.scan()
    assert v.count() == 1


# ---------------------------------------------------------------------------------------------
# A link swapped while files are read

FLIPPER = textwrap.dedent(
    """
    import os, sys
    link, first, second, flips = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    spare = link + ".next"
    for i in range(flips):
        if os.path.lexists(spare):
            os.unlink(spare)
        os.symlink(first if i % 2 else second, spare)
        os.replace(spare, link)
        if i == 1:
            print("flipping", flush=True)
    """
)

GOOD = "GOOD_LINE = 1\n"
SECRET = 'SECRET_TOKEN = "s3cr3t"\n'


@pytest.mark.parametrize("other", ["outside", "env"])
def test_swapped_link_never_exposes_what_the_check_refuses(native, make_project, tmp_path, other):
    root = make_project({"good.py": GOOD, ".env": SECRET, "app.py": "x = 1\n"})
    outside = tmp_path / "outside.py"
    outside.write_text(SECRET)
    target = str(outside) if other == "outside" else str(root / ".env")
    link = root / "race.py"
    link.symlink_to(root / "good.py")
    v = native.Vurav(str(root))
    # Bounded both ways: the flipper stops by itself, and the loop below has a fixed length.
    flipper = subprocess.Popen([sys.executable, "-c", FLIPPER, str(link), str(root / "good.py"), target, "2000000"],
                               stdout=subprocess.PIPE, text=True)
    try:
        assert flipper.stdout.readline().strip() == "flipping"
        for _ in range(300):
            try:
                text = v.read_span("race.py", 1, 5)
            except RuntimeError as err:
                assert "is denied by security configuration" in str(err)
            else:
                assert text == GOOD
            assert v.grep_spans("SECRET", 50) == []
            assert all(hit["file_path"] != "race.py" for hit in v.search_spans("s3cr3t", 10))
        for _ in range(20):
            v.scan()
    finally:
        flipper.kill()
        flipper.wait()
    # Scans only add and update rows, so anything the race ever let through would still be here.
    with sqlite3.connect(root / ".tovik" / "atlas.sqlite") as db:
        names = {row[0] for row in db.execute("SELECT symbol_name FROM artifacts")}
    db.close()
    assert "SECRET_TOKEN" not in names
    assert "GOOD_LINE" in names


# ---------------------------------------------------------------------------------------------
# Special files and undecodable names


def test_read_span_of_a_pipe_fails_at_once(make_project):
    root = make_project({"app.py": "x = 1\n"})
    os.mkfifo(root / "pipe.py")
    code = textwrap.dedent(
        """
        import sys, tovik_native
        v = tovik_native.Vurav(sys.argv[1])
        try:
            v.read_span("pipe.py", 1, 3)
        except OSError as err:
            print("OSError", err)
        print(v.grep_spans("x", 10))
        """
    )
    done = subprocess.run([sys.executable, "-c", code, str(root)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "OSError I/O error: not a regular file"
    assert "'app.py'" in lines[1] and "pipe.py" not in lines[1]


# ---------------------------------------------------------------------------------------------
# The project's own settings files may not lead out of the project


@pytest.mark.parametrize("where", ["outside", "inside"])
def test_config_reached_through_a_link_is_read_only_inside_the_project(make_project, tmp_path, where):
    config = '[atlas]\ndb_filename = "custom.db"\n'
    root = make_project({"app.py": "x = 1\n", "settings/tovik.toml": config})
    outside = tmp_path / "tovik.toml"
    outside.write_text(config)
    (root / ".tovik").mkdir()
    (root / ".tovik" / "config.toml").symlink_to(outside if where == "outside" else root / "settings" / "tovik.toml")
    done = construct_in_subprocess(root)
    assert done.returncode == 0, done.stderr
    db = "atlas.sqlite" if where == "outside" else "custom.db"
    assert done.stdout.strip() == os.path.join(os.path.realpath(root), ".tovik", db)
    warned = warnings_about_config(done.stderr)
    if where == "outside":
        assert len(warned) == 1 and "the file lies outside the project folder" in warned[0], done.stderr
    else:
        assert warned == [], done.stderr


@pytest.mark.parametrize("where", ["outside", "inside"])
def test_firewall_policy_reached_through_a_link_is_read_only_inside_the_project(native, make_project, tmp_path,
                                                                               where):
    policy = "mode: strict\nallowed_packages:\n  - requests\n"
    root = make_project({"app.py": "x = 1\n", "settings/firewall.yaml": policy})
    outside = tmp_path / "firewall.yaml"
    outside.write_text(policy)
    (root / ".tovik").mkdir()
    (root / ".tovik" / "firewall.yaml").symlink_to(outside if where == "outside" else root / "settings" / "firewall.yaml")
    source = native.Firewall(str(root)).get_policy_info()["config_source"]
    assert source == ("production_defaults" if where == "outside" else "file")


# A lookup that stays below the project fails with EAGAIN whenever a rename anywhere on the machine
# races a ".." it walks through, as a link to "../policy/..." makes it; the kernel asks for a retry.
# Another process renames a file of an unrelated folder without pause while the policies are read.
RENAMER = textwrap.dedent(
    """
    import os, sys
    first = os.path.join(sys.argv[1], "a")
    second = os.path.join(sys.argv[1], "b")
    open(first, "w").close()
    print("renaming", flush=True)
    while True:
        os.rename(first, second)
        os.rename(second, first)
    """
)

# (the settings file, the text its link leads to, how often it is read, how a reading shows the file)
LINKED_THROUGH_A_PARENT = [
    pytest.param("firewall.yaml", "mode: strict\nallowed_packages: [requests]\n", 2000,
                 lambda native, root: native.Firewall(str(root)).get_policy_info()["config_source"] == "file",
                 id="firewall-policy"),
    pytest.param("fastapi_scaling.yaml", "version: linked-1\n", 2000,
                 lambda native, root: native.Vurav(str(root)).fastapi_scaling_policy()["version"] == "linked-1",
                 id="scaling-policy"),
    pytest.param("config.toml", '[atlas]\ndb_filename = "custom.db"\n', 500,
                 lambda native, root: native.Vurav(str(root)).health()["db_path"].endswith("custom.db"),
                 id="config"),
]


@pytest.mark.parametrize("name, text, reads, from_file", LINKED_THROUGH_A_PARENT)
def test_settings_linked_through_a_parent_folder_are_read_while_files_are_renamed_elsewhere(
        native, make_project, tmp_path, name, text, reads, from_file):
    root = make_project({"app.py": "x = 1\n", f"policy/{name}": text})
    (root / ".tovik").mkdir()
    (root / ".tovik" / name).symlink_to(f"../policy/{name}")
    (tmp_path / "elsewhere").mkdir()
    renamer = subprocess.Popen([sys.executable, "-c", RENAMER, str(tmp_path / "elsewhere")], stdout=subprocess.PIPE,
                               text=True)
    try:
        assert renamer.stdout.readline() == "renaming\n"
        missed = sum(not from_file(native, root) for _ in range(reads))
    finally:
        renamer.kill()
        renamer.wait()
        renamer.stdout.close()
    assert missed == 0


SECRETS = {
    "private_key": "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----\n",
    "token": "TOKEN=s3cr3t-value\n",
}


@pytest.mark.parametrize("secret", SECRETS, ids=list(SECRETS))
def test_scaling_policy_linked_out_of_the_project_is_refused_without_its_content(native, make_project, tmp_path,
                                                                                 secret):
    root = make_project({"app.py": "x = 1\n"})
    outside = tmp_path / "outside_secret"
    outside.write_text(SECRETS[secret])
    (root / ".tovik").mkdir()
    link = root / ".tovik" / "fastapi_scaling.yaml"
    link.symlink_to(outside)
    shown = os.path.join(os.path.realpath(root), ".tovik", "fastapi_scaling.yaml")
    vurav = native.Vurav(str(root))
    for call in (vurav.fastapi_scaling_policy, vurav.analyze_fastapi_scaling):
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == (f"Invalid argument: Analysis config error in '{shown}': "
                                  "the file lies outside the project folder")


def test_scaling_policy_linked_inside_the_project_is_read(native, make_project):
    root = make_project({"app.py": "x = 1\n", "settings/scaling.yaml": "version: linked-1\n"})
    (root / ".tovik").mkdir()
    (root / ".tovik" / "fastapi_scaling.yaml").symlink_to(root / "settings" / "scaling.yaml")
    vurav = native.Vurav(str(root))
    assert vurav.fastapi_scaling_policy()["version"] == "linked-1"
    assert vurav.analyze_fastapi_scaling()["policy_version"] == "linked-1"
