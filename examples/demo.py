"""Indexes a project (the bundled sample by default) and prints what the index answers.

Usage: python3 examples/demo.py [PROJECT_ROOT]
"""
import json
import os
import sys

import tovik_native

# Limits are unsigned 64-bit numbers; the largest one never cuts a list short.
ALL = 2**64 - 1


def show(title, value):
    print(f"\n== {title}")
    print(json.dumps(value, indent=2, sort_keys=False, default=str))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "sample_project")
    print(f"tovik_native {tovik_native.version()} on {root}")

    atlas = tovik_native.Vurav(root)
    print(repr(atlas))
    show("health before scan", atlas.health())

    stats = atlas.scan()
    show("scan", stats)
    show("count", atlas.count())
    show("health after scan", atlas.health())

    show("search 'user'", [
        {k: a[k] for k in ("qualified_name", "kind", "file_path", "line_start")}
        for a in atlas.search("user", limit=5)
    ])
    show("span search 'create_user'", [
        {k: s[k] for k in ("file_path", "line_start", "line_end", "score", "evidence_type", "kind")}
        for s in atlas.search_spans("create_user", limit=5)
    ])

    show("import cycles", atlas.detect_cycles())
    show("impact of changing app/models.py", atlas.analyze_file_impact("app/models.py"))
    show("architectural patterns", [
        {k: p[k] for k in ("pattern_type", "name", "file_path", "confidence", "explanation")}
        for p in atlas.detect_patterns()
    ])

    policy = atlas.fastapi_scaling_policy()
    show("FastAPI scaling policy", {
        "version": policy["version"],
        **{k: len(policy[k]) for k in ("external_calls", "db_query_calls", "env_call_patterns")},
    })
    report = atlas.analyze_fastapi_scaling()
    show("FastAPI scaling: stats", report["stats"])
    show("FastAPI scaling: violations", [
        f'{v["severity"]:<8} {v["category"]}: {v["message"]}' for v in report["violations"]
    ])
    for section in ("middleware_stack", "side_effects", "external_calls", "db_queries", "db_patterns",
                    "config_env_links", "test_links", "lifespan_map", "background_insights"):
        if report[section]:
            show(f"FastAPI scaling: {section}", report[section])
    show("FastAPI scaling: auth_wiring (endpoints with security dependencies)", [
        {k: w[k] for k in ("qualified_name", "security_dependencies", "has_oauth2_provider", "has_http_exception")}
        for w in report["auth_wiring"] if w["has_security_dependency"]
    ])

    topology = atlas.analyze_fastapi_router_topology()
    show("FastAPI router topology", [
        {"router": r["name"], "prefix": r["prefix"], "includes": r["includes"],
         "endpoints": [" ".join(e["http_methods"]).upper() + " " + (e["route_path"] or "") + " -> "
                       + e["qualified_name"] for e in r["endpoints"]]}
        for r in topology["routers"]
    ])
    endpoints = [e for r in topology["routers"] for e in r["endpoints"] if e["route_path"] and e["http_methods"]]
    # A GET route on a prefixed router shows the most: asked for by the URL the application serves
    # (the router's prefix joined with the route path, each path parameter filled in).
    endpoints.sort(key=lambda e: (e["router_prefix"] is None, "get" not in e["http_methods"]))
    if endpoints:
        first = endpoints[0]
        route = "/".join("1" if part.startswith("{") else part for part in first["route_path"].split("/"))
        url = (first["router_prefix"] or "").rstrip("/") + "/" + route.lstrip("/")
        capsule = atlas.fastapi_truth_capsule(method=first["http_methods"][0], path=url)
        show(f"FastAPI evidence bundle for {first['http_methods'][0].upper()} {url}", {
            "capsule_id": capsule["capsule_id"],
            "resolved_by": capsule["resolved_by"],
            "groups": {name: [f'{i["span"]["symbol"]} ({i["span"]["file_path"]}:{i["span"]["start_line"]}) '
                              f'score {i["score"]:.3f}' for i in items]
                       for name, items in capsule["groups"].items() if items},
            "unresolved": [f'{u["kind"]}: {u["detail"]}' for u in capsule["unresolved"]],
        })

    firewall = tovik_native.Firewall(root)
    print("\n" + repr(firewall))
    for path in sorted(atlas.glob_python_files("**/*.py", limit=ALL)):
        report = firewall.analyze_file(os.path.join(root, path))
        if report["violations"]:
            show(f"firewall: {path}", report["violations"])
    show("firewall: check_import('requests.adapters')", firewall.check_import("requests.adapters"))


if __name__ == "__main__":
    main()
