"""Vurav.analyze_fastapi_router_topology on small FastAPI projects: routers, prefixes, includes,
direct app routes, files that do not parse, and the exclusive borrow it takes."""

import pytest

SHOP = {
    "app/__init__.py": "",
    "app/main.py": """
        from fastapi import FastAPI

        app = FastAPI()


        @app.get("/health")
        def health():
            return 1
        """,
    "app/api/__init__.py": "",
    "app/api/base.py": """
        from fastapi import APIRouter

        api_router = APIRouter(prefix="/api")


        @api_router.get("/status")
        def status():
            return 1
        """,
    "app/api/items.py": """
        from fastapi import APIRouter

        items = APIRouter(prefix="/api/items")


        @items.post("/")
        @items.get("/")
        async def list_items():
            return []


        @items.get("/{item_id}")
        def read_item(item_id: int):
            return item_id
        """,
    "app/api/shop_users.py": """
        from fastapi import APIRouter

        users = APIRouter(prefix="/shop/staff/users")


        @users.get("/")
        def list_users():
            return []
        """,
    "app/plain.py": """
        def not_a_route():
            return 0
        """,
    "app/broken.py": "def broken(:\n",
}


@pytest.fixture
def shop(native, make_project):
    return native.Vurav(str(make_project(SHOP, name="shop")))


def endpoint(file_path, name, methods, route, prefix):
    return {"file_path": file_path, "http_methods": methods, "qualified_name": name, "route_path": route,
            "router_prefix": prefix}


def test_topology_of_a_small_shop(shop):
    # app/broken.py does not parse: it is skipped and the call goes on.
    topology = shop.analyze_fastapi_router_topology()
    assert list(topology) == ["direct_app_routes", "routers"]
    routers = {router["name"]: router for router in topology["routers"]}
    assert list(routers) == ["api_router", "app", "items", "shop", "users"]
    for router in topology["routers"]:
        assert list(router) == ["endpoints", "includes", "is_app", "modules", "name", "prefix"]

    assert routers["items"] == {
        "endpoints": [
            endpoint("app/api/items.py", "app.api.items.list_items", ["get", "post"], "/", "/api/items"),
            endpoint("app/api/items.py", "app.api.items.read_item", ["get"], "/{item_id}", "/api/items"),
        ],
        "includes": [], "is_app": False, "modules": ["app.api.items"], "name": "items", "prefix": "/api/items",
    }
    assert routers["api_router"]["includes"] == ["items"]
    assert routers["app"]["includes"] == ["api_router"]
    assert routers["app"]["is_app"] is True
    # users has no router above it by prefix: a router named after its first segment is made.
    assert routers["shop"] == {"endpoints": [], "includes": ["users"], "is_app": False, "modules": [],
                               "name": "shop", "prefix": "/shop/staff"}
    assert routers["users"]["includes"] == []

    app_routes = [endpoint("app/main.py", "app.main.health", ["get"], "/health", None)]
    assert routers["app"]["endpoints"] == topology["direct_app_routes"] == app_routes


def test_a_project_without_routes_has_an_empty_topology(native, make_project):
    vurav = native.Vurav(str(make_project({"lib.py": "def f():\n    return 1\n"})))
    assert vurav.analyze_fastapi_router_topology() == {"direct_app_routes": [], "routers": []}


def test_the_topology_reads_the_files_as_they_are_now(native, make_project):
    root = make_project({"app/main.py": "from fastapi import FastAPI\napp = FastAPI()\n"})
    vurav = native.Vurav(str(root))
    assert vurav.analyze_fastapi_router_topology()["routers"] == []
    (root / "app" / "main.py").write_text(
        "from fastapi import FastAPI\napp = FastAPI()\n\n@app.get('/x')\ndef x():\n    return 1\n")
    assert [r["name"] for r in vurav.analyze_fastapi_router_topology()["routers"]] == ["app"]


def test_takes_no_arguments_and_holds_the_object_exclusively(shop):
    with pytest.raises(TypeError):
        shop.analyze_fastapi_router_topology(True)
    assert type(shop).analyze_fastapi_router_topology.__text_signature__ == "($self)"

    class CallsBack:
        def __index__(self):
            shop.analyze_fastapi_router_topology()
            return 1

    with pytest.raises(RuntimeError, match=r"^Already borrowed$"):
        shop.fastapi_truth_capsule(max_spans=CallsBack())


def test_routers_never_include_themselves_or_a_router_of_the_same_prefix(native, make_project):
    route = """
        from fastapi import {kind}

        {name} = {kind}({args})


        @{name}.get("{path}")
        def {name}_route():
            return 1
        """
    files = {
        "app/__init__.py": "",
        "app/main.py": route.format(kind="FastAPI", name="app", args="", path="/health"),
        "app/left.py": route.format(kind="APIRouter", name="left", args='prefix="/v1"', path="/a"),
        "app/right.py": route.format(kind="APIRouter", name="right", args='prefix="/v1"', path="/b"),
        "app/api.py": route.format(kind="APIRouter", name="api", args='prefix="/api/shop"', path="/c"),
    }
    topology = native.Vurav(str(make_project(files))).analyze_fastapi_router_topology()
    includes = {router["name"]: router["includes"] for router in topology["routers"]}
    for name in ("api", "left", "right"):
        assert includes[name] == [], name
    assert sorted(includes["app"]) == ["api", "left", "right"]
