"""A scan of another process commits while the project's index moves under it: the index folder moved
away, or the index file linked under another project's name. The rows count only where the project's
names lead once they are committed, so the scan stores them again there; and the other project, whose
name now holds a file with this project's rows and fresh times, answers its own files."""

import json
import os
import signal

from conftest import backdate, stopped_after_its_walk, write_files

CHILD_TIMEOUT_S = 120

# Scans the project at argv[1], then counts from the same object; prints both.
SCAN_THEN_COUNT = """
    import json, sys, tovik_native
    tovik_native.init_logging("info")
    v = tovik_native.Vurav(sys.argv[1])
    try:
        found = v.scan()["artifacts_found"]
        print(json.dumps([found, v.count()]))
    except Exception as e:
        print(json.dumps(f"{type(e).__name__}: {e}"))
    """


def project_files(tag, count=50):
    files = {f"m{i}.py": "".join(f"def {tag}_{i}_{j}():\n    return {j}\n\n" for j in range(5)) for i in range(count)}
    files[f"only_{tag}.py"] = f"def {tag}_marker():\n    return 0\n"
    return files


def finished(child):
    child.send_signal(signal.SIGCONT)
    out, err = child.communicate(timeout=CHILD_TIMEOUT_S)
    assert child.returncode == 0, err
    return json.loads(out)


def test_a_scan_whose_index_folder_is_moved_away_stores_its_rows_where_the_names_lead(
        native, tmp_path, children):
    proj = backdate(write_files(tmp_path / "p", project_files("p")))
    scanning = stopped_after_its_walk(children, SCAN_THEN_COUNT, proj)
    os.rename(proj / ".tovik", proj / ".tovik-old")
    found, counted = finished(scanning)
    assert found == counted == 251
    assert native.Vurav(str(proj)).count() == 251


def test_a_scan_whose_index_file_is_linked_under_another_project_leaves_that_project_its_own_answers(
        native, tmp_path, children):
    proj = backdate(write_files(tmp_path / "p", project_files("p")))
    other = backdate(write_files(tmp_path / "s", project_files("s")))
    assert native.Vurav(str(other)).scan()["artifacts_found"] == 251
    (other / ".tovik" / "atlas.sqlite").unlink()
    scanning = stopped_after_its_walk(children, SCAN_THEN_COUNT, proj)
    os.link(proj / ".tovik" / "atlas.sqlite", other / ".tovik" / "atlas.sqlite")
    found, counted = finished(scanning)
    assert found == counted == 251
    db = proj / ".tovik" / "atlas.sqlite"
    assert os.stat(db).st_nlink == 1
    assert native.Vurav(str(proj)).count() == 251
    # The other name holds the file the scan wrote first, with this project's rows and fresh times.
    assert [h["qualified_name"] for h in native.Vurav(str(other)).search("marker")] == ["only_s.s_marker"]
    assert [h["qualified_name"] for h in native.Vurav(str(proj)).search("marker")] == ["only_p.p_marker"]
