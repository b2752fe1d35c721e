"""Vurav.fastapi_truth_capsule on a small FastAPI project: resolution by handler and by URL, every
group with its exact scores, keyword handling, every refusal text and the borrow it holds."""

import pytest

SHOP = {
    "app/__init__.py": "",
    "app/routers/__init__.py": "",
    "app/main.py": """
        from fastapi import FastAPI

        from app.routers import items

        app = FastAPI()
        app.include_router(items.router)


        @app.middleware("http")
        async def timing(request, call_next):
            return await call_next(request)


        @app.get("/health")
        def health():
            return check()


        def check():
            return helper()


        def helper():
            return check()
        """,
    "app/deps.py": """
        def get_db():
            yield 1
        """,
    "app/models.py": """
        from pydantic import BaseModel


        class Item(BaseModel):
            name: str


        class ItemOut(BaseModel):
            id: int
        """,
    "app/routers/items.py": """
        from fastapi import APIRouter, Depends

        from app.deps import get_db
        from app.models import Item, ItemOut

        router = APIRouter(prefix="/items")


        @router.get("/{item_id}", response_model=ItemOut)
        def read_item(item_id: int, db=Depends(get_db)):
            return load(item_id)


        @router.post("/", response_model=ItemOut)
        def create_item(item: Item, db=Depends(get_db)):
            return http_exception_handler(item)


        def load(item_id):
            return item_id
        """,
    "app/routers/legacy.py": """
        from fastapi import APIRouter, Depends

        router = APIRouter()


        @router.get("/health")
        def old_health(db=Depends(missing_dep)):
            return 1
        """,
}


@pytest.fixture
def shop(native, make_project):
    return native.Vurav(str(make_project(SHOP, name="shop")))


def sorted_at_every_level(value):
    if isinstance(value, dict):
        return list(value) == sorted(value) and all(sorted_at_every_level(v) for v in value.values())
    if isinstance(value, list):
        return all(sorted_at_every_level(v) for v in value)
    return True


def span(file_path, line, end, kind, symbol):
    return {"end_line": end, "file_path": file_path, "hash": None, "kind": kind, "snippet": None,
            "start_line": line, "symbol": symbol}


def test_capsule_of_a_route_found_by_its_full_url(shop):
    capsule = shop.fastapi_truth_capsule(method="get", path="/items/5")
    assert sorted_at_every_level(capsule)
    assert capsule["capsule_id"] == "fastapi_capsule:GET:/{item_id}:app.routers.items.read_item"
    assert capsule["resolved_by"] == "method_path"
    assert capsule["endpoint"] == {"handler_qualified_name": "app.routers.items.read_item", "method": "GET",
                                   "operation_id": None, "path_template": "/{item_id}"}
    assert (capsule["mode"], capsule["strict"], capsule["is_partial"]) == ("static", False, False)
    groups = capsule["groups"]
    assert list(groups) == ["call_slice", "dependencies", "exceptions", "handler", "middleware", "route_wiring",
                            "schemas", "tests"]
    assert groups["handler"] == [{"evidence": ["ast:def"], "score": 1.0,
                                  "span": span("app/routers/items.py", 11, 12, "handler",
                                               "app.routers.items.read_item")}]
    assert isinstance(groups["handler"][0]["score"], float)
    assert groups["dependencies"] == [{"evidence": ["ast:depends"], "score": 0.8999999761581421,
                                       "span": span("app/deps.py", 2, 3, "dependency", "app.deps.get_db")}]
    assert groups["schemas"] == [{"evidence": ["ast:def"], "score": 0.800000011920929,
                                  "span": span("app/models.py", 9, 10, "model", "app.models.ItemOut")}]
    assert groups["middleware"] == [{"evidence": ["ast:middleware"], "score": 0.6000000238418579,
                                     "span": span("app/main.py", 11, 12, "middleware", "app.main.timing")}]
    assert groups["call_slice"] == [{"evidence": ["graph:calls"], "score": 0.75,
                                     "span": span("app/routers/items.py", 20, 21, "call_slice",
                                                  "app.routers.items.load")}]
    assert groups["exceptions"] == groups["route_wiring"] == groups["tests"] == []
    assert capsule["unresolved"] == []
    stats = capsule["stats"]
    assert (stats["cache_hit"], stats["db_queries"], stats["files_read"], stats["files_parsed"]) == (False, 0, 0, 0)
    assert isinstance(stats["elapsed_ms"], int) and stats["elapsed_ms"] >= 0

    # The route as declared on its router resolves to the same handler.
    assert shop.fastapi_truth_capsule(method="GET", path="/{item_id}")["capsule_id"] == capsule["capsule_id"]


def test_call_slice_walks_a_cycle_once(shop):
    capsule = shop.fastapi_truth_capsule(handler_qualified_name="app.main.health", method="post", path="/items")
    assert capsule["resolved_by"] == "handler_qualified_name"
    assert [(i["span"]["symbol"], i["score"]) for i in capsule["groups"]["call_slice"]] == [
        ("app.main.check", 0.75), ("app.main.helper", 0.375)]
    only_direct = shop.fastapi_truth_capsule(handler_qualified_name="app.main.health", max_call_depth=1)
    assert [i["span"]["symbol"] for i in only_direct["groups"]["call_slice"]] == ["app.main.check"]


def test_unresolved_calls_make_a_partial_capsule_even_in_strict_mode(shop):
    capsule = shop.fastapi_truth_capsule(method="POST", path="/items/", strict=True)
    assert capsule["endpoint"]["handler_qualified_name"] == "app.routers.items.create_item"
    assert (capsule["strict"], capsule["is_partial"]) == (True, True)
    assert capsule["unresolved"] == [
        {"detail": "http_exception_handler", "kind": "exception_edge", "location": None},
        {"detail": "http_exception_handler", "kind": "call_edge", "location": None},
    ]


def test_ties_go_to_the_first_file_unless_strict(shop):
    capsule = shop.fastapi_truth_capsule(method="get", path="/health")
    assert capsule["endpoint"]["handler_qualified_name"] == "app.main.health"


REFUSALS = [
    ({"mode": "Static", "method": "get", "path": "/health"},
     "Unsupported Dodoz Izezivi mode 'Static'; only 'static' is implemented"),
    ({}, "Dodoz Izezivi request must provide either handler_qualified_name or (method, path)"),
    ({"method": "get"}, "Dodoz Izezivi request must provide either handler_qualified_name or (method, path)"),
    ({"handler_qualified_name": "app.main.check"},
     "Handler qualified name 'app.main.check' did not resolve to a FastAPI endpoint"),
    ({"method": "DELETE", "path": "/items/1"}, "No FastAPI endpoint matched method='DELETE' and path='/items/1'"),
    # Neither /{item_id} nor /items/{item_id} serves three segments.
    ({"method": "GET", "path": "/items/x/y"}, "No FastAPI endpoint matched method='GET' and path='/items/x/y'"),
    ({"method": "get", "path": "/health", "strict": True},
     "Ambiguous route for method='get', path='/health'. Multiple endpoints share the best score; use "
     "handler_qualified_name."),
    ({"handler_qualified_name": "app.routers.legacy.old_health", "strict": True},
     "Dodoz Izezivi strict mode failed: 1 unresolved structural edges (dependencies/schemas/router). Use "
     "strict=false for a partial capsule."),
]


@pytest.mark.parametrize("keywords,reason", REFUSALS)
def test_refusals_carry_their_reason(shop, keywords, reason):
    with pytest.raises(RuntimeError) as raised:
        shop.fastapi_truth_capsule(**keywords)
    assert str(raised.value) == f"Database error: Vurav unavailable: {reason} (recoverable: false)"


# Thirty path parameters, which a matcher that tries every split of a long path never finishes.
DEEP_ROUTE = "/deep/" + "/".join(f"{{p{n}:path}}" for n in range(30)) + "/end"

# Applications: one of literal and path routes; one whose routers could each serve /x/y if segment
# counts were all that counted; one of parameters inside segments and of converters; one of the
# thirty path parameters; a single-page application whose catch-all serves what the API does not.
ROUTES = {
    "main": {"app/main.py": """
        from fastapi import FastAPI

        app = FastAPI()


        @app.get("/genai-types")
        def get_genai_types():
            return []


        @app.get("/users/{user_id}")
        def get_user(user_id: int):
            return user_id


        @app.get("/files/{p:path}")
        def read_file(p: str):
            return p


        @app.get("/v/{x}/{rest:path}")
        def versioned(x: str, rest: str):
            return rest
        """},
    "routers": {
        "app/items.py": """
            from fastapi import APIRouter

            router = APIRouter(prefix="/items")


            @router.get("/{item_id}")
            def read_item(item_id: int):
                return item_id
            """,
        "app/pairs.py": """
            from fastapi import APIRouter

            router = APIRouter()


            @router.get("/{a}/{b}")
            def pair(a: str, b: str):
                return a + b
            """,
    },
    "converters": {"app/main.py": """
        from uuid import UUID

        from fastapi import FastAPI

        app = FastAPI()


        @app.get("/files/{name}.txt")
        def text_file(name: str):
            return name


        @app.get("/blobs/{rest:path}")
        def blob(rest: str):
            return rest


        @app.get("/objects/{bucket}/{key:path}")
        def read_object(bucket: str, key: str):
            return key


        @app.get("/items/{item_id:int}")
        def item_by_id(item_id: int):
            return item_id


        @app.get("/items/{slug}")
        def item_by_slug(slug: str):
            return slug


        @app.get("/prices/{amount:float}")
        def price(amount: float):
            return amount


        @app.get("/orders/{order_id:uuid}")
        def order(order_id: UUID):
            return order_id


        @app.get("/tags/{tag:slug}")
        def tag(tag: str):
            return tag


        @app.get("/{a}/{b}/{c}/{d}/{e}/{f}/{g}/{h}/{i}/{j}/{k}")
        def eleven(a, b, c, d, e, f, g, h, i, j, k):
            return a
        """},
    "deep": {"app/main.py": f"""
        from fastapi import FastAPI

        app = FastAPI()


        @app.get("{DEEP_ROUTE}")
        def deep(**parts):
            return parts
        """},
    "spa": {"app/main.py": """
        from fastapi import FastAPI

        app = FastAPI()


        @app.get("/api/health")
        def health():
            return "ok"


        @app.get("/{full_path:path}")
        def spa(full_path: str):
            return full_path
        """},
}

UUID = "123e4567-e89b-12d3-a456-426614174000"

NO_MATCH = "No FastAPI endpoint matched method='{}' and path='{}'"

# (application, method, path, the handler chosen or the refusal's reason)
ROUTE_REQUESTS = [
    ("main", "GET", "/nope", NO_MATCH.format("GET", "/nope")),  # as many segments as /genai-types
    ("main", "GET", "/orders/9", NO_MATCH.format("GET", "/orders/9")),  # /users/{user_id}: another literal
    ("main", "GET", "/users/9", "app.main.get_user"),
    ("main", "GET", "/users/9/", "app.main.get_user"),
    ("main", "get", "//genai-types//", "app.main.get_genai_types"),
    ("main", "GET", "/users/9/x", NO_MATCH.format("GET", "/users/9/x")),
    ("main", "POST", "/users/9", NO_MATCH.format("POST", "/users/9")),
    ("main", "GET", "/files/a/b/c", "app.main.read_file"),  # a last path parameter takes the rest
    ("main", "GET", "/files/a", "app.main.read_file"),
    ("main", "GET", "/files/", "app.main.read_file"),  # ... or nothing
    ("main", "GET", "/v/a/b/c", "app.main.versioned"),  # scores 5: the only route that serves it
    ("routers", "GET", "/x/y", "app.pairs.pair"),  # /items/{item_id} does not serve /x/y
    ("routers", "GET", "/items/7", "app.items.read_item"),  # the full URL: 55 against the pair's 40
    ("routers", "GET", "/7", "app.items.read_item"),  # the route as declared
    ("routers", "GET", "/items/7/8", NO_MATCH.format("GET", "/items/7/8")),
    # A parameter shares its segment with literal text.
    ("converters", "GET", "/files/report.txt", "app.main.text_file"),
    ("converters", "GET", "/files/.txt", NO_MATCH.format("GET", "/files/.txt")),
    ("converters", "GET", "/files/report.csv", NO_MATCH.format("GET", "/files/report.csv")),
    # A path parameter may be empty, also where the request leaves out the trailing slash.
    ("converters", "GET", "/blobs/", "app.main.blob"),
    ("converters", "GET", "/blobs", "app.main.blob"),
    ("converters", "GET", "/blobs/a/b", "app.main.blob"),
    # The best candidate is the answer whatever its score: 5 here, -5 for eleven plain parameters.
    ("converters", "GET", "/objects/b1/dir/k.txt", "app.main.read_object"),
    ("converters", "GET", "/a/b/c/d/e/f/g/h/i/j/k", "app.main.eleven"),
    ("converters", "GET", "/a/b/c/d/e/f/g/h/i/j", NO_MATCH.format("GET", "/a/b/c/d/e/f/g/h/i/j")),
    # Converters take only what they convert; the better-scoring int route cannot serve letters.
    ("converters", "GET", "/items/abc", "app.main.item_by_slug"),
    ("converters", "GET", "/items/42", "app.main.item_by_id"),
    ("converters", "GET", "/items/{item_id:int}", "app.main.item_by_id"),  # named by its template
    ("converters", "GET", "/prices/1.25", "app.main.price"),
    ("converters", "GET", "/prices/7", "app.main.price"),
    ("converters", "GET", "/prices/1.", NO_MATCH.format("GET", "/prices/1.")),
    ("converters", "GET", f"/orders/{UUID}", "app.main.order"),
    ("converters", "GET", f"/orders/{UUID.upper()}", NO_MATCH.format("GET", f"/orders/{UUID.upper()}")),
    ("converters", "GET", "/tags/a-b", "app.main.tag"),  # an unknown converter takes what str takes
    ("converters", "GET", "/tags/a/b", NO_MATCH.format("GET", "/tags/a/b")),
    # Thirty path parameters against a long path, both ways.
    ("deep", "GET", "/deep" + "/x" * 2000, NO_MATCH.format("GET", "/deep" + "/x" * 2000)),
    ("deep", "GET", "/deep" + "/x" * 2000 + "/end", "app.main.deep"),
    # The single-page fallback scores 0, and serves what no API route does.
    ("spa", "GET", "/assets/app.js", "app.main.spa"),
    ("spa", "GET", "/", "app.main.spa"),
    ("spa", "GET", "/api/health", "app.main.health"),
    ("spa", "POST", "/assets/app.js", NO_MATCH.format("POST", "/assets/app.js")),
]


def short_id(value):
    return value[:40] + "..." if len(value) > 60 else None


@pytest.mark.parametrize("application,method,path,expected", ROUTE_REQUESTS, ids=short_id)
def test_only_routes_that_serve_the_path_are_candidates(native, make_project, application, method, path,
                                                        expected):
    vurav = native.Vurav(str(make_project(ROUTES[application], name=application)))
    if expected.startswith("app."):
        capsule = vurav.fastapi_truth_capsule(method=method, path=path)
        assert (capsule["endpoint"]["handler_qualified_name"], capsule["resolved_by"]) == (expected, "method_path")
    else:
        with pytest.raises(RuntimeError) as raised:
            vurav.fastapi_truth_capsule(method=method, path=path)
        assert str(raised.value) == f"Database error: Vurav unavailable: {expected} (recoverable: false)"


def test_a_project_without_endpoints_is_refused_before_the_request_is_read(native, make_project):
    vurav = native.Vurav(str(make_project({"lib.py": "def f():\n    return 1\n"})))
    with pytest.raises(RuntimeError, match=r"^Database error: Vurav unavailable: No FastAPI endpoint artifacts "
                                           r"found in Vurav index \(recoverable: false\)$"):
        vurav.fastapi_truth_capsule()


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def test_keyword_values(shop):
    base = {"handler_qualified_name": "app.routers.items.read_item"}
    accepted = [
        {"include_snippets": True, "snippet_max_lines": 3, "max_spans": 0, "operation_id": "op"},
        {"method": None, "path": None, "mode": None, "strict": None, "max_call_nodes": None},
        {"unknown_keyword": object(), "max_call_depth": Index(2)},
    ]
    for extra in accepted:
        capsule = shop.fastapi_truth_capsule(**base, **extra)
        assert capsule["endpoint"]["operation_id"] is None
        assert all(item["span"]["snippet"] is None for group in capsule["groups"].values() for item in group)
    assert shop.fastapi_truth_capsule(**base, max_call_nodes=Index(0))["groups"]["call_slice"] == []

    refused = [
        ({"strict": 1}, TypeError, r"^argument 'strict': 'int' object cannot be cast as 'PyBool'$"),
        ({"include_snippets": "yes"}, TypeError, r"^argument 'include_snippets': 'str' object"),
        ({"max_spans": -1}, OverflowError, None),
        ({"max_call_nodes": 2**64}, OverflowError, None),
        ({"max_call_depth": 1.5}, TypeError, r"^argument 'max_call_depth': "),
        ({"path": 5}, TypeError, r"^argument 'path': 'int' object cannot be cast as 'str'$"),
        ({"mode": b"static"}, TypeError, r"^argument 'mode': 'bytes' object cannot be cast as 'str'$"),
        # The first wrong keyword in field order decides, whatever the call's order.
        ({"snippet_max_lines": -1, "strict": 1, "operation_id": 7}, TypeError, r"^argument 'operation_id': "),
    ]
    for extra, error, text in refused:
        with pytest.raises(error, match=text):
            shop.fastapi_truth_capsule(**base, **extra)


def test_positional_arguments_are_refused(shop):
    with pytest.raises(TypeError, match=r"^Vurav\.fastapi_truth_capsule\(\) takes 0 positional arguments but 1 "
                                        r"was given$"):
        shop.fastapi_truth_capsule("app.routers.items.read_item")


def test_the_object_is_held_exclusively_before_keywords_are_read(shop):
    class CallsBack:
        def __init__(self, call):
            self.call = call

        def __index__(self):
            self.call()
            return 1

    with pytest.raises(RuntimeError, match=r"^Already mutably borrowed$"):
        shop.fastapi_truth_capsule(max_spans=CallsBack(shop.count))
    with pytest.raises(RuntimeError, match=r"^Already borrowed$"):
        shop.fastapi_truth_capsule(max_call_nodes=CallsBack(lambda: shop.fastapi_truth_capsule()))
    assert shop.fastapi_truth_capsule(handler_qualified_name="app.main.health")["groups"]["handler"]


def test_the_next_capsule_sees_a_rescan(native, make_project):
    root = make_project({"app/main.py": """
        from fastapi import Depends, FastAPI

        app = FastAPI()


        @app.get("/x")
        def x(db=Depends(get_db)):
            return db
        """})
    vurav = native.Vurav(str(root))
    assert vurav.fastapi_truth_capsule(method="get", path="/x")["unresolved"] == [
        {"detail": "get_db", "kind": "dependency_edge", "location": None}]
    (root / "app" / "deps.py").write_text("def get_db():\n    return 1\n")
    vurav.scan()
    capsule = vurav.fastapi_truth_capsule(method="get", path="/x")
    assert capsule["unresolved"] == []
    assert [item["span"]["symbol"] for item in capsule["groups"]["dependencies"]] == ["app.deps.get_db"]
