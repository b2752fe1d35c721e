"""Indexes a project (the bundled sample by default) and prints what the index answers.

Usage: python3 examples/demo.py [PROJECT_ROOT]

Every question is chosen from the project itself: the impact is that of its most-imported file,
the searches look for a name that its most-imported file defines, the evidence bundle is that of
an endpoint it declares. A section the project has nothing for says so. Long lists are cut to
their first few entries with the number left out, so a project of hundreds of files gives a few
hundred lines.
"""
import collections
import json
import os
import sys

import tovik_native

# Limits are unsigned 64-bit numbers; the largest one never cuts a list short.
ALL = 2**64 - 1
# How many entries of a long list are printed.
FIRST = 8


def show(title, value):
    print(f"\n== {title}")
    print(json.dumps(value, indent=2, sort_keys=False, default=str))


def show_lines(title, lines, nothing, first=FIRST):
    """A list printed one entry a line: its first entries and the number left out, or why it is empty."""
    print(f"\n== {title}" + (f" ({len(lines)})" if len(lines) > 1 else ""))
    if not lines:
        print(f"  {nothing}")
    for line in lines[:first]:
        print(f"  {line}")
    if len(lines) > first:
        print(f"  ... and {len(lines) - first} more")


def one_line(value):
    return json.dumps(value, separators=(", ", ": "), default=str)


def counts(values):
    return dict(collections.Counter(values).most_common())


def most_imported_file(atlas, files):
    """The project file that the most other files import (the first in path order on a tie), or None.

    Imported modules from outside the project are graph nodes too: only the project's files count."""
    project_files = set(files)
    importers = collections.Counter()
    for path in files:
        importers.update(project_files.intersection(atlas.get_dependencies(path)) - {path})
    ranked = sorted(importers.items(), key=lambda item: (-item[1], item[0]))
    return ranked[0][0] if ranked else None


def defined_name(atlas, file_path):
    """A name defined in the file (a class or model first, then a function), else any indexed name, or None."""
    for kind in ("class", "model", "function", "async_function", "endpoint", "method"):
        in_file = [a for a in atlas.search_by_feature(kind) if a["file_path"] == file_path]
        if in_file:
            return min(in_file, key=lambda a: a["line_start"])["symbol_name"]
    everything = [a for kind in ("class", "function") for a in atlas.search_by_feature(kind)]
    return min(everything, key=lambda a: (a["file_path"], a["line_start"]))["symbol_name"] if everything else None


def chosen_endpoint(topology):
    """A declared endpoint with a path and a method; a GET route on a prefixed router shows the most."""
    endpoints = [e for r in topology["routers"] for e in r["endpoints"]] + topology["direct_app_routes"]
    endpoints = [e for e in endpoints if e["route_path"] is not None and e["http_methods"]]
    endpoints.sort(key=lambda e: (e["router_prefix"] is None, "get" not in e["http_methods"]))
    return endpoints[0] if endpoints else None


def index_sections(atlas):
    """Scans and reports; returns the project's Python files as the index knows them."""
    show("health before scan", atlas.health())
    stats = atlas.scan()
    failed = stats.pop("failed_files")
    show("scan", stats)
    show_lines("scan: files that failed to parse", [f'{f["path"]}: {f["error"]}' for f in failed],
               "none: every file parsed")
    show("count", atlas.count())
    show("health after scan", atlas.health())
    files = sorted(atlas.glob_python_files("**/*.py", limit=ALL))
    print(f"\n{len(files)} Python files indexed")
    return files


def search_sections(atlas, target, endpoint):
    name = defined_name(atlas, target)
    if name is None:
        show_lines("search", [], "the project defines no class or function to search for")
    else:
        where = f"a name defined in {target}" if target else "a name the project defines"
        show_lines(f"search '{name}' ({where})", [
            one_line({k: a[k] for k in ("qualified_name", "kind", "file_path", "line_start")})
            for a in atlas.search(name, limit=FIRST)
        ], "no artifact matches")
    span_name = endpoint["qualified_name"].rsplit(".", 1)[-1] if endpoint else name
    if span_name is None:
        show_lines("span search", [], "nothing to search for")
    else:
        why = "the handler of the endpoint below" if endpoint else "the name searched above"
        show_lines(f"span search '{span_name}' ({why})", [
            one_line({k: s[k] for k in ("file_path", "line_start", "line_end", "score", "evidence_type", "kind")})
            for s in atlas.search_spans(span_name, limit=5)
        ], "no span matches")


def graph_sections(atlas, target):
    cycles = atlas.detect_cycles()
    show_lines("import cycles", [" -> ".join(cycle) for cycle in cycles], "none")

    if target is None:
        show_lines("impact of a file change", [],
                   "no file of the project imports another, so no change has an impact")
    else:
        impact = atlas.analyze_file_impact(target)
        items = impact.pop("affected_items")
        show(f"impact of changing {target} (the most-imported file)", impact)
        show_lines(f"impact of changing {target}: affected files",
                   [f'{i["impact_type"]} at distance {i["distance"]}: {i["file_path"]}' for i in items], "none")

    patterns = atlas.detect_patterns()
    show_lines(f"architectural patterns {counts(p['pattern_type'] for p in patterns)}", [
        one_line({k: p[k] for k in ("pattern_type", "name", "file_path", "confidence", "explanation")})
        for p in patterns
    ], "none found")


def scaling_sections(atlas):
    policy = atlas.fastapi_scaling_policy()
    show("FastAPI scaling policy", {
        "version": policy["version"],
        **{k: len(policy[k]) for k in ("external_calls", "db_query_calls", "env_call_patterns")},
    })
    report = atlas.analyze_fastapi_scaling()
    show("FastAPI scaling: stats", report["stats"])
    violations = report["violations"]
    show_lines(f"FastAPI scaling: violations {counts(v['severity'] for v in violations)}",
               [f'{v["severity"]:<8} {v["category"]}: {v["message"]}' for v in violations], "none")
    for section in ("middleware_stack", "side_effects", "external_calls", "db_queries", "db_patterns",
                    "config_env_links", "test_links", "lifespan_map", "background_insights"):
        show_lines(f"FastAPI scaling: {section}", [one_line(item) for item in report[section]], "none found")
    show_lines("FastAPI scaling: auth_wiring (endpoints with security dependencies)", [
        one_line({k: w[k] for k in ("qualified_name", "security_dependencies", "has_oauth2_provider",
                                    "has_http_exception")})
        for w in report["auth_wiring"] if w["has_security_dependency"]
    ], "no endpoint has a security dependency")


def describe(endpoint):
    return (" ".join(endpoint["http_methods"]).upper() + " " + (endpoint["route_path"] or "") + " -> "
            + endpoint["qualified_name"])


def topology_sections(atlas, topology, endpoint):
    routers = topology["routers"]
    show_lines("FastAPI router topology", [
        one_line({"router": r["name"], "prefix": r["prefix"], "includes": r["includes"],
                  "endpoints": [describe(e) for e in r["endpoints"][:3]]
                  + ([f'... and {len(r["endpoints"]) - 3} more'] if len(r["endpoints"]) > 3 else [])})
        for r in routers
    ], "no router found", first=12)
    show_lines("FastAPI routes registered on app directly", [describe(e) for e in topology["direct_app_routes"]],
               "none")

    if endpoint is None:
        show_lines("FastAPI evidence bundle", [], "the project declares no endpoint with a path and a method")
        return
    # Asked for by the URL the application serves: the router's prefix joined with the route path,
    # each path parameter filled in.
    route = "/".join("1" if part.startswith("{") else part for part in endpoint["route_path"].split("/"))
    url = (endpoint["router_prefix"] or "").rstrip("/") + "/" + route.lstrip("/")
    method = endpoint["http_methods"][0]
    capsule = atlas.fastapi_truth_capsule(method=method, path=url)

    def entry(item):
        return f'{item["span"]["symbol"]} ({item["span"]["file_path"]}:{item["span"]["start_line"]}) ' \
               f'score {item["score"]:.3f}'

    show(f"FastAPI evidence bundle for {method.upper()} {url}", {
        "capsule_id": capsule["capsule_id"],
        "resolved_by": capsule["resolved_by"],
        "groups": {name: [entry(i) for i in items[:FIRST]] + ([f"... and {len(items) - FIRST} more"]
                                                              if len(items) > FIRST else [])
                   for name, items in capsule["groups"].items() if items},
        "unresolved": [f'{u["kind"]}: {u["detail"]}' for u in capsule["unresolved"][:FIRST]],
    })


def firewall_sections(root, files):
    firewall = tovik_native.Firewall(root)
    print("\n" + repr(firewall))
    violations = []
    failing = 0
    for path in files:
        report = firewall.analyze_file(os.path.join(root, path))
        failing += bool(report["violations"])
        violations += [(path, v) for v in report["violations"]]
    show(f"firewall: {len(files)} files checked, {failing} with violations",
         counts(v["status"] for _, v in violations))
    # Blocked imports and typosquats first: they say more than names the policy does not know.
    violations.sort(key=lambda pv: ({"blocked": 0, "typosquat": 1}.get(pv[1]["status"], 2), pv[0], pv[1]["line"]))
    show_lines("firewall: violations", [
        f'{path}:{v["line"]} {v["import"]} {v["status"]}: '
        + (f'resembles {v["suggestion"]}' if "suggestion" in v else v["reason"])
        for path, v in violations
    ], "none: every import is allowed", first=12)
    show("firewall: check_import('requests.adapters')", firewall.check_import("requests.adapters"))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "sample_project")
    print(f"tovik_native {tovik_native.version()} on {root}")

    atlas = tovik_native.Vurav(root)
    print(repr(atlas))
    files = index_sections(atlas)
    target = most_imported_file(atlas, files)
    topology = atlas.analyze_fastapi_router_topology()
    endpoint = chosen_endpoint(topology)
    search_sections(atlas, target, endpoint)
    graph_sections(atlas, target)
    scaling_sections(atlas)
    topology_sections(atlas, topology, endpoint)
    firewall_sections(root, files)


if __name__ == "__main__":
    main()
