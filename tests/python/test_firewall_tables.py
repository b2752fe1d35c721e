"""The Firewall's lookup tables at their limits: a blocked pattern far longer than any module path
(built, matched and freed in a child process, with its peak memory), the typo search's choice
among many equally near names, against a plain model of the tree the allowed names and known
misspellings make, the whole edit distance of names far longer than a machine word, and the
memory a very long name costs each call (in a child process)."""

import itertools
import os
import random
import subprocess
import sys
import textwrap

import pytest

from tovik_native import Firewall

# The child reports its own peak from /proc: getrusage's maximum survives exec, so a child would
# report its parent's peak whenever that was higher.
LONG_PATTERN_SCRIPT = """\
import gc, sys, tovik_native
root, size = sys.argv[1], int(sys.argv[2])
fw = tovik_native.Firewall(root)
pattern = "a" * size
verdicts = [fw.check_import(name)["status"] for name in (pattern, pattern[:-1], pattern + "a", pattern + ".x")]
print(fw.get_policy_info()["config_source"], *verdicts)
del fw
gc.collect()
with open("/proc/self/status") as status:
    print(next(line.split()[1] for line in status if line.startswith("VmHWM:")))
"""


@pytest.mark.parametrize("prefix_rule", [False, True], ids=["exact", "prefix"])
def test_very_long_blocked_pattern_is_built_matched_and_freed(tmp_path, prefix_rule):
    size = 1_000_000
    root = tmp_path / "project"
    (root / ".tovik").mkdir(parents=True)
    (root / ".tovik" / "firewall.yaml").write_text(
        "allowed_packages: [requests]\n"
        f"blocked_patterns:\n  - {{pattern: {'a' * size}, reason: long, is_prefix_match: {str(prefix_rule).lower()}}}\n"
    )
    done = subprocess.run(
        [sys.executable, "-c", LONG_PATTERN_SCRIPT, str(root), str(size)],
        capture_output=True, text=True, timeout=300,
    )
    assert done.returncode == 0, done.stderr[-2000:]
    verdicts, peak_kib = done.stdout.splitlines()
    # A bare module name reaches names below it ("a...a.x"), never a longer name.
    below = "blocked" if prefix_rule else "unknown"
    assert verdicts.split() == ["file", "blocked", "unknown", "unknown", below]
    if not os.environ.get("TOVIK_SANITIZED"):
        # The interpreter and the module take some 20 MB; the pattern is held a few times over.
        assert int(peak_kib) < 120 * 1024, f"peak RSS {int(peak_kib) // 1024} MB"


def levenshtein(a, b):
    previous = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        current = [i]
        for j, cb in enumerate(b, 1):
            current.append(min(previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (ca != cb)))
        previous = current
    return previous[-1]


class ModelTree:
    """Words go in one by one, each under the first node on its path without a child at its
    distance; the search walks depth first from the root, the largest edge first among siblings,
    skipping subtrees out of reach, and keeps the first word met at the smallest distance."""

    def __init__(self, words):
        self.words, self.children = [], []
        for word in words:
            self.insert(word)

    def insert(self, word):
        if not word:
            return
        at = 0
        while self.words:
            d = levenshtein(self.words[at], word)
            if d == 0:
                return
            if d not in self.children[at]:
                self.children[at][d] = len(self.words)
                break
            at = self.children[at][d]
        self.words.append(word)
        self.children.append({})

    def search(self, query, limit):
        best = None
        stack = [0] if self.words else []
        while stack:
            node = stack.pop()
            d = levenshtein(self.words[node], query)
            if d <= limit and (best is None or d < best[1]):
                best = (self.words[node], d)
            if d == 0:
                break
            stack.extend(child for edge, child in sorted(self.children[node].items()) if d - limit <= edge <= d + limit)
        return best


def test_typo_search_keeps_its_choice_among_equally_near_names(tmp_path):
    # Names over three letters: almost every query has several names at the same distance, so
    # the answer depends on the tree's shape and walk order, not only on distances.
    rng = random.Random(31)
    spell = lambda: "".join(rng.choice("qxz") for _ in range(rng.randint(2, 6)))  # noqa: E731
    allowed = sorted({spell() for _ in range(400)})
    typos = [(actual, [spell() for _ in range(3)]) for actual in rng.sample(allowed, 20)]
    listed = allowed[:]
    rng.shuffle(listed)  # the firewall orders the names itself
    policy = "allowed_packages: [" + ", ".join(listed) + "]\n"
    policy += "typo_detection:\n  max_edit_distance: 2\n  known_typos:\n"
    for actual, words in typos:
        policy += f"    - {{actual: {actual}, typos: [{', '.join(words)}]}}\n"
    root = tmp_path / "project"
    (root / ".tovik").mkdir(parents=True)
    (root / ".tovik" / "firewall.yaml").write_text(policy)
    fw = Firewall(str(root))
    assert fw.get_policy_info()["config_source"] == "file"

    known = {}
    for actual, words in typos:
        for word in words:
            known[word] = actual
    model = ModelTree(allowed + [word for _, words in typos for word in words])
    queries = sorted({spell() for _ in range(600)} | {"q", "x", "z", "qqqqqqqqq"})
    mismatches = []
    for query in queries:
        result = fw.check_import(query)
        if query in allowed:
            expected = ("allowed", "")
        else:
            match = model.search(query, 2)
            intended = known.get(match[0], match[0]) if match else query
            expected = ("unknown", "") if intended == query else ("typosquat", intended)
            if expected[0] == "typosquat":
                assert result["reason"] == f"Possible typosquat of '{intended}' (distance: {match[1]})", query
        if (result["status"], result["suggestion"]) != expected:
            mismatches.append((query, result["status"], result["suggestion"], expected))
    assert mismatches == []
    typosquats = sum(fw.check_import(q)["status"] == "typosquat" for q in queries)
    assert typosquats > len(queries) // 2  # the comparison covered the search, not only allowed names


def spelled_at(name, positions, letter="z"):
    """`name` with the characters at `positions` replaced by `letter`, which no allowed name holds."""
    chars = list(name)
    for i in positions:
        chars[i] = letter
    return "".join(chars)


@pytest.mark.parametrize("limit", [1, 2, 4])
def test_long_names_are_judged_by_their_whole_edit_distance(tmp_path, limit):
    # Edits far apart keep a long stretch between them, which the distance reads across 64-character
    # words, or within a band along the diagonal as wide as the limit; the names differ too much from
    # one another for any other to be near.
    rng = random.Random(5)
    allowed = ["".join(rng.choice("abcdefghij") for _ in range(n)) for n in (63, 64, 65, 130, 200, 1100)]
    root = tmp_path / "project"
    (root / ".tovik").mkdir(parents=True)
    (root / ".tovik" / "firewall.yaml").write_text(
        "allowed_packages: [" + ", ".join(allowed) + f"]\ntypo_detection: {{max_edit_distance: {limit}}}\n")
    fw = Firewall(str(root))
    got, expected = [], []
    for name in allowed:
        last = len(name) - 1
        queries = [
            (spelled_at(name, [last // 2]), 1),
            (name[:1] + name[2:], 1),
            (spelled_at(name, [0, last]), 2),
            (spelled_at(name, [1, last // 2]) + "z", 3),
            (spelled_at(name, [0, last // 2, last]), 3),
            (spelled_at(name, [0, last // 3, last // 2]) + "zz", 5),
        ]
        for query, distance in queries:
            result = fw.check_import(query)
            got.append((len(name), distance, result["status"], result["suggestion"], result["reason"]))
            near = distance <= limit
            expected.append((len(name), distance, "typosquat" if near else "unknown", name if near else "",
                             f"Possible typosquat of '{name}' (distance: {distance})" if near
                             else "Unknown package - not in allowed list"))
    assert got == expected


def test_names_a_fixed_hash_key_let_collide_are_judged_as_any_others(tmp_path):
    # Every sequence of these two blocks once shared one hash: a lookup met every allowed name.
    # Whatever the key, each name is allowed through itself or a dotted prefix, and nothing else is.
    blocks = ("tmmllopnomlkkinnllpq", "ukqomqpoplnekjpumknp")
    allowed = ["".join(p) for p in itertools.product(blocks, repeat=10)]
    root = tmp_path / "project"
    (root / ".tovik").mkdir(parents=True)
    (root / ".tovik" / "firewall.yaml").write_text(
        "typo_detection: {enabled: false}\nallowed_packages:\n" + "".join(f"  - {name}\n" for name in allowed))
    fw = Firewall(str(root))
    assert fw.get_policy_info()["allowed_packages_count"] == len(allowed)
    rng = random.Random(8)
    members = rng.sample(allowed, 200)
    others = [blocks[0] * 9, blocks[1] * 11, blocks[0] * 10 + blocks[1]] + [name[:-1] + "x" for name in members[:100]]
    cases = [(name, "allowed") for name in members] + [(name + ".sub", "allowed") for name in members[:50]]
    cases += [(name, "unknown") for name in others] + [(blocks[0] * 9 + "." + blocks[1], "unknown")]
    assert [row["status"] for row in fw.check_imports([name for name, _ in cases])] == [status for _, status in cases]


# A name of `length` distinct characters (CJK ideographs, no surrogates), judged in a fresh child
# whose peak is reset just before the call: the child prints how far its memory rose above what
# it held before the call, in KiB, and the call's answer. For "policy" the call builds a Firewall
# whose allowed names are three such names and checks a fourth, one edit from them.
LONG_NAME_SCRIPT = """\
import os, sys, tovik_native
kind, length, folder = sys.argv[1], int(sys.argv[2]), sys.argv[3]
codes = [*range(0x4E00, 0xA000), *range(0x20000, 0x2A6E0)]
name = "".join(map(chr, codes[:length]))
fw = tovik_native.Firewall(os.path.join(folder, "no-policy"))
source = os.path.join(folder, "long_import.py")
with open(source, "w", encoding="utf-8") as f:
    f.write(f"import {name}\\n")
root = os.path.join(folder, "project")
os.makedirs(os.path.join(root, ".tovik"))
with open(os.path.join(root, ".tovik", "firewall.yaml"), "w", encoding="utf-8") as f:
    f.write("allowed_packages: [" + ", ".join(c + name for c in "abc") + "]\\n")
calls = {
    "check_import": lambda: fw.check_import(name)["status"],
    "check_typosquat": lambda: fw.check_typosquat(name)["is_typosquat"],
    "analyze_file": lambda: fw.analyze_file(source)["imports_found"],
    "policy": lambda: tovik_native.Firewall(root).check_import("d" + name)["status"],
}

def kib(key):
    with open("/proc/self/status") as status:
        return int(next(line.split()[1] for line in status if line.startswith(key)))

with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = kib("VmRSS:")
answer = calls[kind]()
print(kib("VmHWM:") - before, answer)
"""


@pytest.mark.skipif(bool(os.environ.get("TOVIK_SANITIZED")), reason="the sanitizer's own memory swamps the figures")
@pytest.mark.parametrize("kind", ["check_import", "check_typosquat", "analyze_file", "policy"])
def test_a_long_name_costs_memory_in_proportion_to_its_length(tmp_path, kind):
    # 60,000 distinct characters (220 KB of UTF-8, 240 KB decoded) against 8: the long name may
    # cost its few copies (a policy holds each of its names several times over), not a table of
    # its length squared (hundreds of MB).
    rises = {}
    for length in (8, 60_000):
        folder = tmp_path / str(length)
        folder.mkdir()
        done = subprocess.run([sys.executable, "-c", LONG_NAME_SCRIPT, kind, str(length), str(folder)],
                              capture_output=True, text=True, timeout=300)
        assert done.returncode == 0, done.stderr[-2000:]
        rise, answer = done.stdout.split()
        rises[length] = (int(rise), answer)
    assert rises[8][1] == rises[60_000][1]
    assert rises[60_000][0] - rises[8][0] < 8 * 1024, f"{rises[60_000][0] // 1024} MB against {rises[8][0] // 1024} MB"
