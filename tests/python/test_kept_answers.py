"""A long-lived Vurav keeps what it loaded from the index between calls. Its answers must stay those
of a fresh object on the same index after each kind of change: its own detect_patterns write, its
own rescan of an edited project, and a scan by another process."""

import textwrap

APP = {
    "app/__init__.py": "",
    "app/main.py": """
        from fastapi import FastAPI

        from app import service

        app = FastAPI()


        @app.middleware("http")
        async def timing(request, call_next):
            return await call_next(request)


        @app.get("/orders/{order_id}")
        def read_order(order_id: int):
            return service.load_order(order_id)
        """,
    "app/service.py": """
        from app import store


        def load_order(order_id: int, verbose: bool):
            return store.fetch(order_id)


        def load_invoice(invoice_id: int, verbose: bool):
            return store.fetch(invoice_id)


        def create_order(order):
            return order


        def update_order(order):
            return order


        def delete_order(order_id):
            return order_id


        def list_orders():
            return []
        """,
    "app/store.py": """
        from app import service


        def fetch(key):
            return key
        """,
}

# The edit each change brings: an endpoint reaching fetch, then a file importing that one.
EDITS = [
    ("app/extra.py", """
        from fastapi import APIRouter

        from app import store

        router = APIRouter()


        @router.post("/refunds")
        def create_refund(refund_id: int):
            return store.fetch(refund_id)


        def load_refund(refund_id: int, verbose: bool):
            return store.fetch(refund_id)
        """),
    ("app/audit.py", """
        from app import extra


        def load_audit(entry_id: int, verbose: bool):
            return extra.load_refund(entry_id, verbose)
        """),
]


def answers(vurav):
    """Everything the kept loads feed, from the graph calls to search and the capsule."""
    capsule = vurav.fastapi_truth_capsule(handler_qualified_name="app.main.read_order")
    del capsule["stats"]["elapsed_ms"]
    return {
        "cycles": vurav.detect_cycles(),
        "dependents": vurav.get_dependents("app/store.py"),
        "dependencies": vurav.get_dependencies("app/main.py"),
        "function_impact": vurav.analyze_function_impact("store.fetch"),
        "file_impact": vurav.analyze_file_impact("app/store.py"),
        "duplicates": vurav.find_duplicates(),
        "patterns": vurav.get_patterns(),
        "search": vurav.search("load", 20),
        "spans": vurav.search_spans("fetch", 20),
        "capsule": capsule,
    }


def write(root, rel, text):
    (root / rel).write_text(textwrap.dedent(text))


def test_long_lived_object_answers_as_a_fresh_one(native, make_project, run_python):
    root = make_project(APP)
    kept = native.Vurav(str(root))
    kept.scan()
    first = answers(kept)
    assert first == answers(native.Vurav(str(root)))
    assert first["cycles"] and first["capsule"]["groups"]["middleware"]

    # Its own write of the patterns table.
    assert kept.detect_patterns()
    after_patterns = answers(kept)
    assert after_patterns == answers(native.Vurav(str(root)))
    assert after_patterns["patterns"] != first["patterns"]

    # Its own rescan of an edited project.
    write(root, *EDITS[0])
    kept.scan()
    after_rescan = answers(kept)
    assert after_rescan == answers(native.Vurav(str(root)))
    assert after_rescan["function_impact"] != after_patterns["function_impact"]

    # A scan by another process, then its own detect_patterns: that write must not pass off what
    # was loaded before the other scan as current.
    write(root, *EDITS[1])
    done = run_python(f"import tovik_native; tovik_native.Vurav({str(root)!r}).scan()")
    assert done.returncode == 0, done.stderr
    kept.detect_patterns()
    after_other = answers(kept)
    assert after_other == answers(native.Vurav(str(root)))
    assert after_other["dependents"] != after_rescan["dependents"]
    assert after_other["search"] != after_rescan["search"]
