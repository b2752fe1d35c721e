"""What a rescan leaves in the index, as a user of the search methods sees it: renamed and deleted
definitions are gone, a file with a syntax error keeps its definitions until it parses again,
and an unchanged rescan keeps every row's identity."""

import sqlite3

import pytest


def names(results):
    return sorted(r["qualified_name"] for r in results)


def stored_ids(root):
    with sqlite3.connect(root / ".tovik" / "atlas.sqlite") as db:
        ids = {
            "artifacts": db.execute("SELECT qualified_name, id, created_at FROM artifacts ORDER BY 1").fetchall(),
            "calls": db.execute("SELECT caller_qualified_name, callee_qualified_name, id, created_at FROM calls ORDER BY 3").fetchall(),
            "imports": db.execute("SELECT source_file, import_name, created_at FROM imports ORDER BY 1, 2").fetchall(),
        }
    db.close()
    return ids


def test_search_forgets_renamed_and_deleted_definitions(native, make_project):
    root = make_project(
        {
            "app/orders.py": "def place_order():\n    return ship_order()\n\ndef ship_order():\n    return 1\n",
            "app/legacy.py": "def legacy_order():\n    return 2\n",
        }
    )
    v = native.Vurav(str(root))
    assert names(v.search("order", 10)) == ["app.legacy.legacy_order", "app.orders.place_order", "app.orders.ship_order"]

    (root / "app/orders.py").write_text("def submit_order():\n    return ship_order()\n\ndef ship_order():\n    return 1\n")
    (root / "app/legacy.py").unlink()
    stats = v.scan()
    assert stats["artifacts_found"] == v.count() == 2
    assert names(v.search("order", 10)) == ["app.orders.ship_order", "app.orders.submit_order"]
    assert v.search("place_order", 10) == []
    assert [s for s in v.search_spans("place_order", 10)] == []
    assert [s["file_path"] for s in v.search_spans("legacy_order", 10)] == []

    # An edit in progress does not empty the index; the file's rows come back once it parses.
    (root / "app/orders.py").write_text("def submit_order(:\n")
    stats = v.scan()
    assert stats["files_failed"] == 1
    assert names(v.search("order", 10)) == ["app.orders.ship_order", "app.orders.submit_order"]


def test_unchanged_rescan_keeps_every_row(native, make_project):
    root = make_project({"m.py": "import os\n\ndef f():\n    return g()\n\ndef g():\n    return os.getcwd()\n"})
    v = native.Vurav(str(root))
    v.scan()
    before = stored_ids(root)
    assert len(before["artifacts"]) == 2 and len(before["calls"]) == 2 and len(before["imports"]) == 1
    v.scan()
    assert stored_ids(root) == before
