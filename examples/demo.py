"""Indexes a project (the bundled sample by default) and prints what the index answers.

Usage: python3 examples/demo.py [PROJECT_ROOT]

Every question is chosen from the project itself: the impact is that of the file with the most
direct importers, the searches look for a name that file defines (or, when it defines none, a name
of another file, which the heading then names), the evidence bundle is that of an endpoint the
project declares, and the firewall's single check is of the outside package that the most files
import. A section the project has nothing for says so; a question the module cannot answer on this
project (a file it cannot read, say) is reported in its section and the demo goes on. Each fact is
printed once. Long lists are cut to their first few entries with the number left out, so a project
of hundreds of files gives a few hundred lines.
"""
import ast
import collections
import datetime
import json
import os
import sys

import tovik_native

# Limits are unsigned 64-bit numbers; the largest one never cuts a list short.
ALL = 2**64 - 1
# How many entries of a long list are printed.
FIRST = 8
# What the module raises when it cannot answer (unreadable file, database trouble, bad argument).
MODULE_ERRORS = (OSError, RuntimeError, ValueError)
# A step that could not be answered; its section has already said why.
UNANSWERED = object()


def show(title, value):
    print(f"\n== {title}")
    print(json.dumps(value, indent=2, sort_keys=False, default=str))


def show_lines(title, lines, nothing, first=FIRST, lead=None, shown_of=False):
    """A list printed one entry a line: its first entries and the number left out, or why it is empty.
    A `lead` line (a summary of the list) comes first and is not counted. The heading gives the
    number of entries; with `shown_of`, a list that is cut gives how many are printed of how many
    there are ("8 of 82")."""
    if shown_of and len(lines) > first:
        print(f"\n== {title} ({first} of {len(lines)})")
    else:
        print(f"\n== {title}" + (f" ({len(lines)})" if len(lines) > 1 else ""))
    if lead is not None:
        print(f"  {lead}")
    if not lines:
        print(f"  {nothing}")
    for line in lines[:first]:
        print(f"  {line}")
    if len(lines) > first:
        print(f"  ... and {len(lines) - first} more")


def one_line(value):
    return json.dumps(value, separators=(", ", ": "), default=str)


def counts(values):
    """The tally of `values` as a heading suffix, most common first; nothing when there are none."""
    tally = dict(collections.Counter(values).most_common())
    return f" {tally}" if tally else ""


def guarded(what, step, *args, default=UNANSWERED):
    """step(*args); when the module cannot answer, says so under `what` and returns `default`."""
    try:
        return step(*args)
    except MODULE_ERRORS as error:
        print(f"\n== {what}: could not be answered\n  {type(error).__name__}: {error}")
        return default


def most_imported_file(atlas, files):
    """(path, direct importers) of the project file that the most files import directly, as
    analyze_file_impact counts them (the first in path order on a tie), or None when no file is imported."""
    best = None
    for path in files:
        direct = atlas.analyze_file_impact(path)["direct_importers"]
        if direct and (best is None or direct > best[1]):
            best = (path, direct)
    return best


def defined_name(atlas, file_path):
    """(name, file) of a name defined in `file_path` (a class or model first, then a function), else of
    the first such name of the project in path order, or None when the project defines none."""
    kinds = ("class", "model", "function", "async_function", "endpoint", "method")
    found = [a for kind in kinds for a in atlas.search_by_feature(kind) if a["kind"] == kind]
    in_file = [a for a in found if a["file_path"] == file_path]
    if in_file:
        chosen = min(in_file, key=lambda a: (kinds.index(a["kind"]), a["line_start"]))
    elif found:
        chosen = min(found, key=lambda a: (a["file_path"], kinds.index(a["kind"]), a["line_start"]))
    else:
        return None
    return chosen["symbol_name"], chosen["file_path"]


def chosen_endpoint(topology):
    """A declared endpoint with a path and a method; a GET route on a prefixed router shows the most."""
    endpoints = [e for r in topology["routers"] for e in r["endpoints"]]
    endpoints = [e for e in endpoints if e["route_path"] is not None and e["http_methods"]]
    endpoints.sort(key=lambda e: (e["router_prefix"] is None, "get" not in e["http_methods"]))
    return endpoints[0] if endpoints else None


def when(timestamp):
    return "never" if timestamp is None else \
        datetime.datetime.fromtimestamp(timestamp, datetime.timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")


def index_sections(atlas, root):
    """Scans and reports; returns whether any file failed to parse."""
    before = atlas.health()
    show("health before scan", {"status": before["status"], "db_path": before["db_path"],
                               "artifact_count": before["artifact_count"], "last_scan": when(before["last_scan"])})
    result = atlas.scan()
    failed = result["failed_files"]
    show("scan", {**result["stats"], "duration_ms": result["duration_ms"]})
    show_lines("scan: files that failed to parse",
               [f'{os.path.relpath(f["path"], root)}: {f["error"]}' for f in failed], "none: every file parsed")
    after = atlas.health()
    # What the scan's counters already said is left out; the index only adds what differs.
    stored = {"status": after["status"], "last_scan": when(after["last_scan"])}
    if after["artifact_count"] != result["stats"]["artifacts_found"]:
        stored["artifact_count"] = after["artifact_count"]
    show("health after scan", stored)
    return bool(failed)


def search_sections(atlas, target, endpoint, caveat):
    named = guarded("search", defined_name, atlas, target)
    if named is None:
        show_lines("search", [], f"the project defines no class or function to search for{caveat}")
    elif named is not UNANSWERED:
        name, where = named
        why = ", the file with the most direct importers" if where == target else ""
        guarded(f"search '{name}'", lambda: show_lines(f"search '{name}' (a name defined in {where}{why})", [
            one_line({k: a[k] for k in ("qualified_name", "kind", "file_path", "line_start")})
            for a in atlas.search(name, limit=ALL)
        ], "no artifact matches", shown_of=True))
    span_name = endpoint["qualified_name"].rsplit(".", 1)[-1] if endpoint else \
        named[0] if named not in (None, UNANSWERED) else None
    if span_name is None:
        show_lines("span search", [], "nothing to search for")
        return
    why = "the handler of the endpoint below" if endpoint else "the name searched above"
    guarded(f"span search '{span_name}'", lambda: show_lines(f"span search '{span_name}' ({why})", [
        one_line({**{k: s[k] for k in ("file_path", "line_start", "line_end", "evidence_type", "kind")},
                  "score": round(s["score"], 3)})
        for s in atlas.search_spans(span_name, limit=ALL)
    ], "no span matches", first=5, shown_of=True))


def impact_section(atlas, ranked, caveat):
    if ranked is UNANSWERED:
        return
    if ranked is None:
        # Imports resolve against the project folder: a package one folder down (backend/app) imports
        # `app.x`, which the index takes for app/x.py, a path that does not exist from the root, so no
        # file of the package has an importer.
        unparsed = "; the files that failed to parse (above) count as importing nothing" if caveat else ""
        show_lines("impact of a file change", [],
                   "no file of the project imports another, so no change has an impact; imports are resolved "
                   "from the project folder, so where the package sits in a subfolder (backend/app, say), "
                   f"run the demo on the folder that holds it (backend){unparsed}")
        return
    target, _ = ranked
    impact = atlas.analyze_file_impact(target)
    # The summary states the risk and the counts; the list names the files behind them.
    show_lines(f"impact of changing {target} (the file with the most direct importers): affected files",
               [f'{i["impact_type"]} at distance {i["distance"]}: {i["file_path"]}' for i in impact["affected_items"]],
               "none", lead=impact["summary"])


def graph_sections(atlas, ranked, caveat):
    cycles = atlas.detect_cycles()
    show_lines("import cycles", [" -> ".join(cycle) for cycle in cycles], "none")
    guarded("impact of a file change", impact_section, atlas, ranked, caveat)
    patterns = atlas.detect_patterns()
    show_lines(f"architectural patterns{counts(p['pattern_type'] for p in patterns)}", [
        one_line({**{k: p[k] for k in ("pattern_type", "name", "file_path", "explanation")},
                  "confidence": round(p["confidence"], 3)})
        for p in patterns
    ], "none found")


# The report's lists of calls made by handlers: one call is often in several (a commit is a side
# effect, an external call, a database query and a database pattern), so each is shown once.
CALL_LISTS = ("side_effects", "external_calls", "db_queries", "db_patterns")


def calls_by_site(report):
    """One line per (function, callee, file): its severity, and each category with the lists that give it."""
    sites = {}
    for section in CALL_LISTS:
        for item in report[section]:
            key = (item["qualified_name"], item["callee"], item["file_path"])
            site = sites.setdefault(key, {"severity": set(), "categories": {}})
            if "severity" in item:
                site["severity"].add(item["severity"])
            site["categories"].setdefault(item["category"], []).append(section)
    lines = []
    for (name, callee, path), site in sites.items():
        severity = f' severity {"/".join(sorted(site["severity"]))}' if site["severity"] else ""
        found = "; ".join(f'{category} in {", ".join(sections)}' for category, sections in site["categories"].items())
        lines.append(f"{name} calls {callee} in {path}{severity}: {found}")
    return lines


def scaling_sections(atlas):
    policy = atlas.fastapi_scaling_policy()
    show("FastAPI scaling policy", {
        "version": policy["version"],
        **{k: len(policy[k]) for k in ("external_calls", "db_query_calls", "env_call_patterns")},
    })
    report = atlas.analyze_fastapi_scaling()
    stats = dict(report["stats"])
    # The analysis parses the project afresh; its count of definitions is news only when it differs.
    if stats.get("total_definitions") == atlas.count():
        del stats["total_definitions"]
    show("FastAPI scaling: stats", stats)
    violations = report["violations"]
    show_lines(f"FastAPI scaling: violations{counts(v['severity'] for v in violations)}",
               [f'{v["severity"]:<8} {v["category"]}: {v["message"]}' for v in violations], "none")
    show_lines(f"FastAPI scaling: calls in {', '.join(CALL_LISTS)}, each once", calls_by_site(report),
               "none found")
    for section in ("middleware_stack", "config_env_links", "test_links", "lifespan_map", "background_insights"):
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
    def router_line(r):
        if r["is_app"]:
            endpoints = f'{len(r["endpoints"])}, listed below as the routes registered on app directly'
        else:
            endpoints = [describe(e) for e in r["endpoints"][:3]] \
                + ([f'... and {len(r["endpoints"]) - 3} more'] if len(r["endpoints"]) > 3 else [])
        return one_line({"router": r["name"], "prefix": r["prefix"], "includes": r["includes"], "endpoints": endpoints})

    show_lines("FastAPI router topology", [router_line(r) for r in topology["routers"]], "no router found", first=12)
    show_lines("FastAPI routes registered on app directly", [describe(e) for e in topology["direct_app_routes"]],
               "none")

    if endpoint is None:
        show_lines("FastAPI evidence bundle", [], "the project declares no endpoint with a path and a method")
        return
    # Asked for by URL as the module sees it: the router's prefix joined with the route path, each
    # path parameter filled in.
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


def imported_packages(tree):
    """The first component of every absolute import in a module, at any depth. Imports are
    statements, so only statement bodies are searched, not every expression node."""
    names = set()
    pending = list(tree.body)
    while pending:
        node = pending.pop()
        if isinstance(node, ast.Import):
            names.update(alias.name.split(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            names.add(node.module.split(".")[0])
        for field in ("body", "orelse", "finalbody", "handlers", "cases"):
            pending.extend(getattr(node, field, ()))
    return names


def outside_package(root, files):
    """(name, files importing it) of the package from outside the project that the most of its files
    import (the first by name on a tie), or None when it imports none. Outside means neither the
    standard library nor a name that a folder or module of the project bears. A file that is not a
    regular file (a FIFO would block the read) or that Python cannot read or parse counts for nothing."""
    own = {part.removesuffix(".py") for path in files for part in path.split("/")}
    importers = collections.Counter()
    for path in files:
        full = os.path.join(root, path)
        if not os.path.isfile(full):
            continue
        try:
            with open(full, encoding="utf-8") as f:
                tree = ast.parse(f.read())
        except (OSError, ValueError, SyntaxError, RecursionError, MemoryError):
            continue
        importers.update(imported_packages(tree) - own - sys.stdlib_module_names)
    if not importers:
        return None
    return min(importers.items(), key=lambda item: (-item[1], item[0]))


def firewall_sections(root, files):
    firewall = tovik_native.Firewall(root)
    print("\n" + repr(firewall))
    violations = []
    failing = 0
    unreadable = []
    for path in files:
        try:
            report = firewall.analyze_file(os.path.join(root, path))
        except MODULE_ERRORS as error:
            unreadable.append(f"{path}: {error}")
            continue
        failing += bool(report["violations"])
        violations += [(path, v) for v in report["violations"]]
    print(f"\n== firewall: {len(files)} file{'' if len(files) == 1 else 's'} checked, {failing} with violations, "
          f"{len(unreadable)} could not be read")
    if unreadable:
        show_lines("firewall: files it could not read", unreadable, "")
    # Blocked imports and typosquats first: they say more than names the policy does not know.
    violations.sort(key=lambda pv: ({"blocked": 0, "typosquat": 1}.get(pv[1]["status"], 2), pv[0], pv[1]["line"]))
    show_lines(f"firewall: violations{counts(v['status'] for _, v in violations)}", [
        f'{path}:{v["line"]} {v["import"]} {v["status"]}: '
        + (f'resembles {v["suggestion"]}' if "suggestion" in v else v["reason"])
        for path, v in violations
    ], "none: every import is allowed", first=12)
    package = outside_package(root, files)
    if package is None:
        show_lines("firewall: check_import of an outside package", [],
                   "none: the project imports only its own modules and the standard library")
        return
    name, importers = package
    show(f"firewall: check_import('{name}') (imported by {importers} file{'' if importers == 1 else 's'}, "
         f"the most of any outside package)", firewall.check_import(name))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "sample_project")
    print(f"tovik_native {tovik_native.version()} on {root}")
    try:
        atlas = tovik_native.Vurav(root)
    except MODULE_ERRORS as error:
        print(f"cannot index {root}: {error}", file=sys.stderr)
        return 1
    print(repr(atlas))

    some_failed = guarded("scan", index_sections, atlas, root, default=False)
    # "Nothing found" is said of what the index holds: a file that failed to parse is not in it.
    caveat = " among the files that parsed" if some_failed else ""
    # The project's Python files as found on disk, parsed or not.
    files = guarded("Python files", lambda: sorted(atlas.glob_python_files("**/*.py", limit=ALL)), default=[])
    ranked = guarded("the file with the most direct importers", most_imported_file, atlas, files)
    target = ranked[0] if ranked not in (None, UNANSWERED) else None
    topology = guarded("FastAPI router topology", atlas.analyze_fastapi_router_topology)
    endpoint = chosen_endpoint(topology) if topology is not UNANSWERED else None
    search_sections(atlas, target, endpoint, caveat)
    guarded("import graph", graph_sections, atlas, ranked, caveat)
    guarded("FastAPI scaling", scaling_sections, atlas)
    if topology is not UNANSWERED:
        guarded("FastAPI router topology", topology_sections, atlas, topology, endpoint)
    guarded("firewall", firewall_sections, root, files)
    return 0


if __name__ == "__main__":
    sys.exit(main())
