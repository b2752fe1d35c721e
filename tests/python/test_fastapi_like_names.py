"""FastAPI answers over projects where many modules define the same names, as services of one
repository do (get_db, get_current_user, Settings): the stored dependency chains and authentication
tags, the auth wiring, the settings environment links and the router includes are those of the
straightforward form, written here from their definitions: every like-named candidate compared,
every endpoint expanding its own dependencies, every settings class and router examined against all
others. Projects are generated from a seed: services at several depths, helpers of one name in
sibling packages that tie on proximity (the smaller qualified name wins) and chains through several
like-named levels."""

import ast
import json
import os
import random
import sqlite3

import pytest

from conftest import backdate

SERVICE = '''\
from fastapi import APIRouter, Depends, HTTPException, Security

{router} = APIRouter(prefix="{prefix}")
{local}

@{router}.get("/me")
async def me(user=Depends(get_current_user), repo=Depends({repo})):
    return user
'''

LOCAL = {
    "get_token": "\n\ndef get_token(key=Security(api_key)):\n    return key\n",
    "get_db": "\n\ndef get_db():\n    return 1\n",
    "get_repo": "\n\ndef get_repo(db=Depends(get_db), token=Security(get_token)):\n    return db\n",
    "get_current_user": ("\n\ndef get_current_user(token=Security(get_token), repo=Depends(get_repo)):\n"
                         "    if not token:\n        raise HTTPException(status_code=401)\n    return token\n"),
    "get_current_user_quiet": "\n\ndef get_current_user(repo=Depends(get_repo), me=Depends(get_current_user)):\n"
                              "    return repo\n",
}

HELPERS = '''\
from fastapi import Depends, HTTPException, Security


def get_db(auth=Security(oauth2_{tag})):
    return 1


def get_repo(db=Depends(get_db)):
    return db


def get_token():
    raise HTTPException(status_code=403)


def get_current_user(token=Security(get_token), audit=Depends(audit_{tag})):
    return token
'''

SETTINGS = '''\
import os
from pydantic_settings import BaseSettings


class Settings(BaseSettings):
    def load(self):
        return os.getenv("MODE")
{more}

def helper():
    return os.environ.get("PLAIN")
'''

MORE_SETTINGS = '''

class OtherSettings(BaseSettings):
    pass


class Loader:
    def refresh(self):
        return os.environ.get("REFRESH")
'''

PREFIXES = {"r_api": "/api", "r_v1": "/api/v1", "r_v1b": "/api/v1", "r_apis": "/apis/x", "r_deep": "/api/v1/x/y",
            "r_shop": "/shop/orders/list", "r_none": None}


def make_services(root, seed):
    """About 30 modules; returns nothing, the project is read back through the answers."""
    rng = random.Random(seed)
    files = {"common/a/deps.py": HELPERS.format(tag="a"), "common/b/deps.py": HELPERS.format(tag="b"),
             "svc/__init__.py": ""}
    places = ["svc/s{i}/api.py", "svc/s{i}/v1/api.py", "common/a/s{i}.py", "common/s{i}.py", "other{i}.py"]
    for i in range(24):
        router = rng.choice(sorted(PREFIXES))
        prefix = PREFIXES[router]
        chosen = [name for name in ("get_token", "get_db", "get_repo") if rng.random() < 0.5]
        if rng.random() < 0.6:
            chosen.append(rng.choice(["get_current_user", "get_current_user_quiet"]))
        text = SERVICE.format(router=router, prefix=prefix or "", local="".join(LOCAL[n] for n in chosen),
                              repo=rng.choice(["get_repo", "get_db", "get_token"]))
        if prefix is None:
            text = text.replace('(prefix="")', "()")
        files[rng.choice(places).format(i=i)] = text
        if i % 3 == 0:
            files[f"cfg/c{i}/config.py"] = SETTINGS.format(more=MORE_SETTINGS if i % 2 == 0 else "")
    for rel, text in files.items():
        os.makedirs(os.path.dirname(os.path.join(root, rel)) or root, exist_ok=True)
        with open(os.path.join(root, rel), "w") as f:
            f.write(text)
    backdate(root)


@pytest.fixture(params=[1, 2, 3])
def services(native, tmp_path, request):
    root = tmp_path / "proj"
    root.mkdir()
    make_services(str(root), request.param)
    vurav = native.Vurav(str(root))
    vurav.scan()
    with sqlite3.connect(root / ".tovik" / "atlas.sqlite") as db:
        db.row_factory = sqlite3.Row
        artifacts = [dict(row) for row in db.execute("SELECT * FROM artifacts")]
        calls = [dict(row) for row in db.execute(
            "SELECT * FROM calls ORDER BY caller_qualified_name, line_number, id")]
    return vurav, str(root), artifacts, calls


def shared_components(a, b):
    count = 0
    for x, y in zip(a.split("."), b.split(".")):
        if x != y:
            break
        count += 1
    return count


def resolve(artifacts, module, name):
    """The first like-named candidate by proximity, then qualified name (the generated names are
    bare and their qualified names distinct)."""
    candidates = [a for a in artifacts if a["symbol_name"] == name]
    if not candidates:
        return None
    return min(candidates, key=lambda a: (-shared_components(module, a["module_path"]), a["qualified_name"]))


def chain_of(artifacts, artifact):
    chain, seen, on_path = [], set(), set()

    def expand(name, depth):
        if depth >= 25:
            return
        target = resolve(artifacts, artifact["module_path"], name)
        key = target["qualified_name"] if target else name
        if key in on_path:
            return
        if name not in seen:
            seen.add(name)
            chain.append(name)
        if target is None:
            return
        on_path.add(key)
        for dep in json.loads(target["direct_dependencies"]):
            expand(dep, depth + 1)
        on_path.discard(key)

    for dep in json.loads(artifact["direct_dependencies"]):
        expand(dep, 0)
    return chain


def test_stored_chains_and_auth_tags_follow_the_nearest_candidate(services):
    _vurav, _root, artifacts, calls = services
    raisers = {c["caller_qualified_name"] for c in calls
               if c["callee_qualified_name"] == "HTTPException" or c["callee_qualified_name"].endswith(".HTTPException")}
    with_chain = [a for a in artifacts if json.loads(a["direct_dependencies"])]
    assert len(with_chain) > 40
    enforcing = 0
    for artifact in with_chain:
        chain = chain_of(artifacts, artifact)
        assert json.loads(artifact["dependency_chain"]) == chain, artifact["qualified_name"]
        if artifact["kind"] != "endpoint":
            continue
        expected = []
        for name in chain:
            target = resolve(artifacts, artifact["module_path"], name)
            tag = "auth_enforced_by:" + name
            if target and target["qualified_name"] in raisers and tag not in expected:
                expected.append(tag)
        tags = [t for t in json.loads(artifact["tags"]) if t.startswith("auth_enforced_by:")]
        assert tags == expected, artifact["qualified_name"]
        enforcing += bool(tags)
    assert enforcing > 0


def parsed_definitions(root):
    """(module, name, class bases, [(target, is_dependency, is_security)], is_route, method names of
    the module) of every top-level function and class, read with ast."""
    out = []
    for folder, _dirs, names in os.walk(root):
        for file_name in names:
            if not file_name.endswith(".py"):
                continue
            rel = os.path.relpath(os.path.join(folder, file_name), root)
            module = rel[:-3].replace("/", ".")
            with open(os.path.join(root, rel)) as f:
                tree = ast.parse(f.read())
            for node in tree.body:
                if isinstance(node, ast.ClassDef):
                    bases = [b.id for b in node.bases if isinstance(b, ast.Name)]
                    methods = [m.name for m in node.body if isinstance(m, ast.FunctionDef)]
                    out.append({"module": module, "file": rel, "name": node.name, "bases": bases, "params": [],
                                "route": False, "methods": methods})
                elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
                    params = []
                    for default in node.args.defaults:
                        if (isinstance(default, ast.Call) and isinstance(default.func, ast.Name)
                                and default.func.id in ("Depends", "Security") and default.args
                                and isinstance(default.args[0], ast.Name)):
                            params.append((default.args[0].id, True, default.func.id == "Security"))
                    out.append({"module": module, "file": rel, "name": node.name, "bases": [], "params": params,
                                "route": bool(node.decorator_list), "methods": []})
    return out


def test_auth_wiring_expands_every_like_named_definition(services):
    vurav, root, _artifacts, _calls = services
    definitions = parsed_definitions(root)
    by_name = {}
    for d in definitions:
        by_name.setdefault(d["name"], []).append(d)
    expected = {}
    for d in definitions:
        if not d["route"]:
            continue
        security = [t for t, _dep, sec in d["params"] if sec or any(k in t.lower() for k in ("oauth2", "security", "auth"))]
        stack, visited = [t for t, dep, _sec in d["params"] if dep], set()
        while stack:
            name = stack.pop()
            if name in visited:
                continue
            visited.add(name)
            for other in by_name.get(name, []):
                stack.extend(t for t, dep, _sec in other["params"] if dep)
                security.extend(t for t, _dep, sec in other["params"] if sec)
        expected[f"{d['module']}.{d['name']}"] = sorted(set(security))
    wiring = vurav.analyze_fastapi_scaling()["auth_wiring"]
    assert {w["qualified_name"]: w["security_dependencies"] for w in wiring} == expected
    assert len(wiring) == len(expected) == 24


def test_settings_links_take_the_methods_of_their_own_module(services):
    vurav, root, _artifacts, calls = services
    definitions = parsed_definitions(root)
    patterns = vurav.fastapi_scaling_policy()["env_call_patterns"]
    expected = {}
    for s in definitions:
        if "BaseSettings" not in s["bases"]:
            continue
        suffixes = {"." + s["name"]} | {"." + m for d in definitions if d["module"] == s["module"] for m in d["methods"]}
        hits = [{"callee": c["callee_qualified_name"], "pattern": p["pattern"], "category": p["category"],
                 "severity": p["severity"]}
                for c in calls
                if c["caller_file"] == s["file"] and c["caller_qualified_name"].startswith(s["module"])
                and any(c["caller_qualified_name"].endswith(x) for x in suffixes)
                for p in patterns
                if (c["callee_qualified_name"].startswith(p["pattern"]) if p["is_prefix_match"]
                    else c["callee_qualified_name"] == p["pattern"])]
        if hits:
            expected[f"{s['module']}.{s['name']}"] = (s["file"], hits)
    links = vurav.analyze_fastapi_scaling()["config_env_links"]
    assert {link["settings_name"]: (link["file_path"], link["env_hits"]) for link in links} == expected
    assert len(expected) >= 8


def includes_by_comparing_all(prefixes):
    """The parent of every router with endpoints, in name order, against every other router."""
    prefixes = dict(prefixes)
    includes = {}
    for name in sorted(prefixes):
        prefix, parent = prefixes[name], None
        if prefix:
            for other, q in sorted(prefixes.items()):
                if other != name and q and len(q) < len(prefix) and prefix.startswith(q):
                    if parent is None or len(q) > len(prefixes[parent]):
                        parent = other
            parts = [p for p in prefix.split("/") if p]
            if parent is None and len(parts) >= 2 and parts[0] != name:
                parent = parts[0]
                if not prefixes.get(parent):
                    prefixes[parent] = "/" + "/".join(parts[:-1])
        if parent is None and name != "app" and "app" in prefixes:
            parent = "app"
        if parent is not None:
            includes.setdefault(parent, []).append(name)
    return {name: (prefixes[name], sorted(includes.get(name, []))) for name in prefixes}


def test_router_includes_compare_every_prefix(services):
    vurav, _root, _artifacts, _calls = services
    topology = vurav.analyze_fastapi_router_topology()
    with_endpoints = {r["name"]: PREFIXES[r["name"]] for r in topology["routers"] if r["endpoints"]}
    assert len(with_endpoints) >= 4
    assert {r["name"]: (r["prefix"], r["includes"]) for r in topology["routers"]} == includes_by_comparing_all(
        with_endpoints)
