"""Firewall speed: the cost of building a Firewall (policy, standard-library set, rule trie,
typo tree) and how many import names per second `check_imports` judges from Python; then the
build from a policy of a million allowed packages against one of half as many (a build that grows
faster than n log n shows here), the build from policies whose names are long or all one edit
apart (the typo tree's worst shapes), the peak memory of a policy holding one 10 MB blocked pattern
against the file's size, the memory and time of each call on a name of 60,000 distinct
characters, and the time and memory of the hostile shapes (one line of many statements or string
literals, a run of triple quotes, names of many dots, alone or next to an allowed entry as long as
they are) at n and 4n, the allowed names a fixed hash key would let collide against random ones,
and a long name two edits from an allowed one at n and 4n. Prints figures; asserts nothing.

Run with the module on PYTHONPATH: python3 bench/firewall_bench.py [--names N] [--repeat R]
[--packages N] [--rounds R] [--chain N] [--blocks K] [--near-length N]"""

import argparse
import itertools
import os
import random
import string
import subprocess
import sys
import tempfile
import time

import tovik_native

from bench_support import figure, interleaved_medians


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


def write_policy(root, body):
    os.makedirs(os.path.join(root, ".tovik"))
    path = os.path.join(root, ".tovik", "firewall.yaml")
    with open(path, "w") as f:
        f.write(body)
    return os.path.getsize(path)


def package_names(count, seed=7):
    """Distinct made-up package names of 4 to 12 characters, as a large private index might list."""
    rng = random.Random(seed)
    names = set()
    while len(names) < count:
        names.add("".join(rng.choice(string.ascii_lowercase + "_") for _ in range(rng.randint(4, 12))))
    return sorted(names)


def large_allowed_lists(tmp, count, rounds):
    roots = {}
    for n in (count // 2, count):
        roots[n] = os.path.join(tmp, f"allowed-{n}")
        size = write_policy(roots[n], "allowed_packages:\n" + "".join(f"  - {name}\n" for name in package_names(n)))
        print(f"policy of {n:,} allowed packages: {size / 1e6:.1f} MB")
    half, full = interleaved_medians([lambda: tovik_native.Firewall(roots[count // 2]),
                                      lambda: tovik_native.Firewall(roots[count])], rounds)
    print(f"Firewall() with {count // 2:,} allowed packages: {half:.0f} ms, with {count:,}: {full:.0f} ms")
    figure(f"Firewall() with {count:,} allowed packages, s", f"{full / 1000:.2f}", "< 8")
    figure(f"Firewall() with {count:,} / with {count // 2:,} allowed packages", f"{full / half:.2f}", "<= 3")


def typo_tree_shapes(tmp, chain, rounds):
    """Policies whose typo tree is costly to build. Long names: 100 random names of 3,000
    characters, whose distances a character-by-character programme computes in seconds. Near
    names: 100 names of 3,000 characters that differ only in their last one, and `chain` names of
    "aa" and one CJK character: every name is one substitution from every other, so each goes
    under edge 1 of the one before and the tree is a chain that every insertion walks down to its
    end. That shape is the tree's by design; its cost is one short distance per name passed."""
    rng = random.Random(3)
    shapes = [
        ("long", "100 allowed names of 3,000 characters", "<= 0.5",
         ["".join(rng.choice(string.ascii_lowercase) for _ in range(3000)) for _ in range(100)]),
        ("near", "100 allowed names of 3,000 characters one edit apart", "<= 0.5",
         ["a" * 2999 + chr(0x4E00 + i) for i in range(100)]),
        ("chain", f"{chain:,} allowed names one edit apart (a chain)", "< 10",
         ["aa" + chr(0x4E00 + i) for i in range(chain)]),
    ]
    roots = []
    for key, _label, _goal, names in shapes:
        roots.append(os.path.join(tmp, f"typo-{key}"))
        size = write_policy(roots[-1], "mode: strict\ntypo_detection: {enabled: true}\n"
                            f"allowed_packages: [{', '.join(names)}]\n")
        print(f"policy of {len(names):,} names ({key}): {size / 1e3:.0f} KB")
    medians = interleaved_medians([lambda root=root: tovik_native.Firewall(root) for root in roots], rounds)
    for (key, label, goal, names), ms in zip(shapes, medians):
        if key == "chain":
            passed = len(names) * (len(names) - 1) // 2
            print(f"Firewall() with {label}: {ms:.0f} ms, {ms * 1e6 / passed:.1f} ns per name passed")
        figure(f"Firewall() with {label}, s", f"{ms / 1000:.2f}", goal)


# The peak comes from /proc (getrusage's maximum survives exec and would be this process's own),
# read before the check, whose verdict quotes the name and the pattern and so holds several copies.
LONG_PATTERN_CHILD = """\
import sys, tovik_native
fw = tovik_native.Firewall(sys.argv[1])
with open("/proc/self/status") as status:
    print(int(next(line.split()[1] for line in status if line.startswith("VmHWM:"))) * 1024)
assert fw.check_import("a" * int(sys.argv[2]))["status"] == "blocked"
"""


def long_pattern_memory(tmp, size=10_000_000):
    """Peak memory of a child while it builds a firewall from a policy with one very long pattern,
    less that of a child with the same policy but a short pattern, against the file's size."""
    peaks = []
    for n in (8, size):
        root = os.path.join(tmp, f"pattern-{n}")
        file_size = write_policy(root, f"allowed_packages: [x]\nblocked_patterns:\n  - {{pattern: {'a' * n}, reason: long}}\n")
        done = subprocess.run([sys.executable, "-c", LONG_PATTERN_CHILD, root, str(n)], capture_output=True, text=True)
        if done.returncode != 0:
            print(f"a {n:,}-byte pattern: the child failed with {done.returncode}")
            return
        peaks.append(int(done.stdout.split()[0]))
    print(f"peak RSS with an 8-byte pattern: {peaks[0] / 1e6:.0f} MB, with a {size / 1e6:.0f} MB one: {peaks[1] / 1e6:.0f} MB")
    figure(f"Firewall() peak memory for one {size / 1e6:.0f} MB blocked pattern / policy file size",
           f"{(peaks[1] - peaks[0]) / file_size:.1f}", "<= 5")


# The end of a child that measures calls: `measure` runs one with the peak reset before it
# (/proc/self/clear_refs) and prints its label, how far memory rose above what the child held
# before it (KiB) and the seconds it took.
MEASURE_CALLS = """
def kib(key):
    with open("/proc/self/status") as status:
        return int(next(line.split()[1] for line in status if line.startswith(key)))

def measure(label, call):
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = kib("VmRSS:")
    start = time.perf_counter()
    call()
    print(label, kib("VmHWM:") - before, time.perf_counter() - start)
"""

# Each call in turn on one name, measured. "policy" builds a Firewall whose allowed names are three
# such names and checks a fourth, one edit from them.
LONG_NAME_CHILD = """\
import os, sys, time, tovik_native
length, folder = int(sys.argv[1]), sys.argv[2]
codes = [*range(0x4E00, 0xA000), *range(0x20000, 0x2A6E0)]
name = "".join(map(chr, codes[:length]))
fw = tovik_native.Firewall(os.path.join(folder, "no-policy"))
source = os.path.join(folder, f"import_{length}.py")
with open(source, "w", encoding="utf-8") as f:
    f.write(f"import {name}\\n")
root = os.path.join(folder, f"policy-{length}")
os.makedirs(os.path.join(root, ".tovik"))
with open(os.path.join(root, ".tovik", "firewall.yaml"), "w", encoding="utf-8") as f:
    f.write("allowed_packages: [" + ", ".join(c + name for c in "abc") + "]\\n")
calls = [("check_import", lambda: fw.check_import(name)), ("check_typosquat", lambda: fw.check_typosquat(name)),
         ("analyze_file", lambda: fw.analyze_file(source)),
         ("policy", lambda: tovik_native.Firewall(root).check_import("d" + name))]
""" + MEASURE_CALLS + """
for label, call in calls:
    measure(label, call)
"""


def long_name_costs(tmp, length=60_000):
    """A name of `length` distinct characters (CJK ideographs) given to check_import,
    check_typosquat, analyze_file and a policy of three such names: the memory each call needs
    beyond what an 8-character name needs, and its time. Memory must grow with the name's length,
    not with its square; no distance is measured for a name out of every policy name's reach."""
    costs = {}
    for n in (8, length):
        done = subprocess.run([sys.executable, "-c", LONG_NAME_CHILD, str(n), tmp], capture_output=True, text=True)
        if done.returncode != 0:
            print(f"a name of {n:,} characters: the child failed with {done.returncode}: {done.stderr[-300:]}")
            return
        costs[n] = {label: (int(kib), float(seconds)) for label, kib, seconds in map(str.split, done.stdout.splitlines())}
    for label, (kib, seconds) in costs[length].items():
        print(f"{label} on a name of {length:,} distinct characters: +{kib / 1024:.1f} MB, {seconds * 1e3:.0f} ms")
        figure(f"{label}, name of {length:,} distinct characters: memory beyond a short name's, MB",
               f"{(kib - costs[8][label][0]) / 1024:.1f}", "<= 8")
        figure(f"{label}, name of {length:,} distinct characters, s", f"{seconds:.2f}", "<= 0.2")


# One hostile shape at one size in a fresh child: the input is made first, then the call is
# measured.
HOSTILE_CHILD = """\
import os, sys, time, tovik_native
shape, n, folder = sys.argv[1], int(sys.argv[2]), sys.argv[3]
fw = tovik_native.Firewall(os.path.join(folder, "no-policy"))
source = os.path.join(folder, f"{shape}-{n}.py")
texts = {"statements": lambda: "x;" * n + " " * n + "\\nimport pickle\\n",
         "literals": lambda: "x = [" + ", ".join(['"abcdefgh"'] * n) + "]; import pickle\\n",
         "triple quotes": lambda: '\"\"\"' * n + "\\nimport pickle\\n",
         "from dots": lambda: "from " + "a." * n + "a import c\\n"}
if shape in texts:
    with open(source, "w") as f:
        f.write(texts[shape]())
    call = lambda: fw.analyze_file(source)
else:
    if shape == "long allowed entry":
        root = os.path.join(folder, f"long-entry-{n}")
        os.makedirs(os.path.join(root, ".tovik"))
        with open(os.path.join(root, ".tovik", "firewall.yaml"), "w") as f:
            f.write("allowed_packages: ['" + "a." * n + "']\\n")
        fw = tovik_native.Firewall(root)
    name = "a." * n + "b"
    call = lambda: fw.check_import(name)
""" + MEASURE_CALLS + """
measure("call", call)
"""

# Shape, what n counts, n, goal in seconds at 4n. Lines of many statements or string literals,
# runs of triple quotes and names of many dots: a loop that goes over the rest of the line, or
# hashes every dotted prefix, once per piece is quadratic and takes seconds to minutes at these sizes;
# an allowed entry as long as the name keeps every dotted prefix within reach of the lookup.
HOSTILE_SHAPES = [
    ("statements", '"x;" * n + " " * n', 32_000, "<= 0.05"),
    ("literals", "a list of n string literals on one line", 200_000, "<= 0.2"),
    ("triple quotes", "'\"\"\"' * n", 500_000, "<= 0.1"),
    ("dotted name", 'check_import("a." * n + "b")', 100_000, "<= 0.05"),
    ("long allowed entry", 'check_import("a." * n + "b"), allowed entry "a." * n', 100_000, "<= 0.05"),
    ("from dots", '"from " + "a." * n + "a import c"', 195_000, "<= 0.05"),
]


def hostile_shapes(tmp):
    """Each hostile shape at n and 4n, each in a fresh child: the call's time and the memory it
    rose by. Time and memory must grow with the input, not with its square."""
    for shape, what, n, goal in HOSTILE_SHAPES:
        costs = {}
        for size in (n, 4 * n):
            done = subprocess.run([sys.executable, "-c", HOSTILE_CHILD, shape, str(size), tmp], capture_output=True,
                                  text=True)
            if done.returncode != 0:
                print(f"{shape} at n = {size:,}: the child failed with {done.returncode}: {done.stderr[-300:]}")
                return
            _, kib, seconds = done.stdout.split()
            costs[size] = (int(kib), float(seconds))
        (kib_n, s_n), (kib_4n, s_4n) = costs[n], costs[4 * n]
        print(f"{shape} ({what}): n = {n:,}: {s_n * 1e3:.1f} ms, +{kib_n / 1024:.1f} MB; "
              f"4n: {s_4n * 1e3:.1f} ms, +{kib_4n / 1024:.1f} MB")
        figure(f"{shape} at 4n = {4 * n:,}, s", f"{s_4n:.3f}", goal)
        figure(f"{shape} at 4n / at n", f"{s_4n / max(s_n, 1e-4):.1f}", "<= 8")


# Two 20-letter blocks that shared one hash under the fixed key the allowed set once had, and so did
# every sequence of them: a policy could make every allowed name share one.
COLLIDING_BLOCKS = ("tmmllopnomlkkinnllpq", "ukqomqpoplnekjpumknp")


def colliding_names(tmp, blocks, rounds):
    """Policies of the 2^k names made of k such blocks, with typo detection off, at k = `blocks`
    and k + 2 (n and 4n names), against as many random names of the same length: Firewall() and one
    check_imports of 1,000 of its names. With a hash key of the process's own the names cost what
    random ones do; a key they collide under makes both quadratic in n."""
    rng = random.Random(13)
    rows = {}
    for k in (blocks, blocks + 2):
        count = 2 ** k
        shapes = {"colliding": ["".join(p) for p in itertools.product(COLLIDING_BLOCKS, repeat=k)],
                  "random": ["".join(rng.choice(string.ascii_lowercase) for _ in range(20 * k)) for _ in range(count)]}
        for kind, names in shapes.items():
            root = os.path.join(tmp, f"{kind}-{k}")
            write_policy(root, "mode: strict\ntypo_detection: {enabled: false}\nallowed_packages:\n"
                         + "".join(f"  - {name}\n" for name in names))
            probe = rng.choices(names, k=1000)
            fw = tovik_native.Firewall(root)
            build, check = interleaved_medians([lambda root=root: tovik_native.Firewall(root),
                                                lambda fw=fw, probe=probe: fw.check_imports(probe)], rounds)
            rows[kind, count] = (build, check)
            print(f"{count:,} {kind} names of {20 * k} characters: Firewall() {build:.0f} ms, "
                  f"1,000 check_imports {check:.2f} ms")
    n, big = 2 ** blocks, 2 ** (blocks + 2)
    figure(f"Firewall() with {big:,} colliding names / with {big:,} random ones",
           f"{rows['colliding', big][0] / rows['random', big][0]:.2f}", "<= 1.5")
    figure(f"1,000 check_imports among {big:,} colliding names / among {n:,}",
           f"{rows['colliding', big][1] / rows['colliding', n][1]:.2f}", "<= 2")


# A name two edits (its first and last characters) from an allowed name of the same length: the
# typo search measures the pair only as far as max_edit_distance.
NEAR_LONG_NAME_CHILD = """\
import os, random, string, sys, time, tovik_native
length, folder = int(sys.argv[1]), sys.argv[2]
rng = random.Random(9)
allowed = "".join(rng.choice(string.ascii_lowercase) for _ in range(length))
root = os.path.join(folder, f"near-{length}")
os.makedirs(os.path.join(root, ".tovik"))
with open(os.path.join(root, ".tovik", "firewall.yaml"), "w") as f:
    f.write(f"allowed_packages: [{allowed}]\\n")
fw = tovik_native.Firewall(root)
name = "0" + allowed[1:-1] + "0"
best = None
for _ in range(3):
    start = time.process_time()
    status = fw.check_import(name)["status"]
    took = time.process_time() - start
    best = took if best is None else min(best, took)
print(status, best)
"""


def near_long_names(tmp, length):
    """check_import of a name two edits from an allowed name of the same length, at n and 4n
    characters, in a fresh child each: the least CPU seconds of three calls. Grows with the length
    times the limit, where the whole distance grows with the length squared."""
    seconds = {}
    for n in (length, 4 * length):
        done = subprocess.run([sys.executable, "-c", NEAR_LONG_NAME_CHILD, str(n), tmp], capture_output=True, text=True)
        if done.returncode != 0:
            print(f"a near name of {n:,} characters: the child failed with {done.returncode}: {done.stderr[-300:]}")
            return
        status, cpu = done.stdout.split()
        seconds[n] = float(cpu)
        print(f"check_import of a name two edits from an allowed name of {n:,} characters: {status}, "
              f"{float(cpu) * 1e3:.1f} ms CPU")
    figure(f"check_import two edits from an allowed name of {4 * length:,} characters, s",
           f"{seconds[4 * length]:.3f}", "<= 0.05")
    figure("the same at 4n / at n", f"{seconds[4 * length] / max(seconds[length], 1e-4):.1f}", "<= 8")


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
    parser.add_argument("--packages", type=int, default=1_000_000, help="allowed packages of the large policy")
    parser.add_argument("--rounds", type=int, default=3, help="interleaved builds per large-policy figure")
    parser.add_argument("--chain", type=int, default=32_000, help="names of the policy whose typo tree is a chain")
    parser.add_argument("--blocks", type=int, default=13, help="colliding names: 2^blocks of them, then 4 times as many")
    parser.add_argument("--near-length", type=int, default=50_000, help="characters of the near long name, then 4 times")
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

        large_allowed_lists(tmp, args.packages, args.rounds)
        typo_tree_shapes(tmp, args.chain, args.rounds)
        long_pattern_memory(tmp)
        long_name_costs(tmp)
        hostile_shapes(tmp)
        colliding_names(tmp, args.blocks, args.rounds)
        near_long_names(tmp, args.near_length)
    return 0


if __name__ == "__main__":
    sys.exit(main())
