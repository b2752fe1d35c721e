"""Firewall speed: the cost of building a Firewall (policy, standard-library set, rule trie,
typo tree) and how many import names per second `check_imports` judges from Python.

Run with the module on PYTHONPATH: python3 bench/firewall_bench.py [--names N] [--repeat R]"""

import argparse
import os
import random
import string
import sys
import tempfile
import time

import tovik_native


def make_names(count, seed=20240611):
    """A deterministic mix resembling real imports: allowed, dotted, blocked, misspelt,
    internal, relative and unknown names."""
    rng = random.Random(seed)
    allowed = ["requests", "fastapi", "pydantic", "sqlalchemy", "json", "os", "typing", "numpy", "pandas"]
    dotted = ["requests.adapters", "os.path", "urllib.parse", "sqlalchemy.orm", "collections.abc"]
    blocked = ["pickle", "os.system", "os.execv", "xml.etree.ElementTree", "marshal", "subprocess.Popen"]
    internal = ["app.models", "src.core.db", "lib.util", ".models", "..core"]

    def misspell(word):
        i = rng.randrange(len(word))
        op = rng.randrange(3)
        c = rng.choice(string.ascii_lowercase)
        if op == 0:
            return word[:i] + c + word[i + 1:]
        if op == 1:
            return word[:i] + c + word[i:]
        return word[:i] + word[i + 1:] or word

    def unknown():
        return "".join(rng.choice(string.ascii_lowercase + "_") for _ in range(rng.randint(4, 14)))

    makers = [
        (30, lambda: rng.choice(allowed)),
        (15, lambda: rng.choice(dotted)),
        (10, lambda: rng.choice(blocked)),
        (15, lambda: misspell(rng.choice(allowed))),
        (10, lambda: rng.choice(internal)),
        (20, unknown),
    ]
    weights = [w for w, _ in makers]
    return [rng.choices(makers, weights)[0][1]() for _ in range(count)]


def best_of(repeat, fn):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--names", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as tmp:
        missing = os.path.join(tmp, "no-policy")
        with_file = os.path.join(tmp, "with-policy")
        os.makedirs(os.path.join(with_file, ".tovik"))
        with open(os.path.join(with_file, ".tovik", "firewall.yaml"), "w") as f:
            f.write("mode: strict\nallowed_packages: [requests, fastapi, pydantic, numpy]\n"
                    "blocked_patterns:\n  - {pattern: pickle, reason: no, is_prefix_match: true}\n")

        builds = 200
        for label, root in (("production defaults", missing), ("policy file", with_file)):
            elapsed = best_of(args.repeat, lambda: [tovik_native.Firewall(root) for _ in range(builds)])
            print(f"Firewall() with {label}: {elapsed / builds * 1e3:.3f} ms per construction")

        fw = tovik_native.Firewall(missing)
        names = make_names(args.names)
        statuses = {}
        for row in fw.check_imports(names):
            statuses[row["status"]] = statuses.get(row["status"], 0) + 1
        elapsed = best_of(args.repeat, lambda: fw.check_imports(names))
        print(f"check_imports on {len(names):,} names: {elapsed * 1e3:.1f} ms, "
              f"{len(names) / elapsed:,.0f} names/s  (mix: {dict(sorted(statuses.items()))})")

        single = names[: min(len(names), 20_000)]
        elapsed = best_of(args.repeat, lambda: [fw.check_import(n) for n in single])
        print(f"check_import one by one: {len(single) / elapsed:,.0f} names/s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
