"""The long Firewall calls run without the interpreter lock: another thread of the host keeps
running while a large firewall.yaml is read and its tables are built, while a large file is
analysed, and while a very long name is judged."""

import json

# Run in a fresh interpreter, where logging stays off: a log line is written with the lock given up,
# which would let the other thread run even during a call that holds the lock. The switch
# interval is made so long that the counting thread can run during a call only if the call gives
# the lock up itself. A busy loop of plain Python holds the lock throughout and shows that the
# counter then stands still; each call is tried a few times, since one call can end before the
# counting thread wakes up, but a call that held the lock could never move it.
SCRIPT = """
import json, sys, threading, time
import tovik_native

ticks = 0
stop = False

def count():
    global ticks
    while not stop:
        ticks += 1
        time.sleep(0.0001)

def ticks_during(call):
    for _ in range(20):
        before = ticks
        call()
        if ticks > before:
            return ticks - before
    return 0

sys.setswitchinterval(1000.0)
counter = threading.Thread(target=count)
counter.start()
while ticks == 0:
    time.sleep(0.001)

defaults = tovik_native.Firewall("/nonexistent")
before = ticks
deadline = time.perf_counter() + 0.2
while time.perf_counter() < deadline:
    pass
built = []
moved = {{
    "busy loop": ticks - before,
    "Firewall": ticks_during(lambda: built.append(tovik_native.Firewall({root!r}))),
    "analyze_file": ticks_during(lambda: defaults.analyze_file({source!r})),
    "check_import": ticks_during(lambda: defaults.check_import("reqeusts" * 200_000)),
    "check_typosquat": ticks_during(lambda: defaults.check_typosquat("reqeusts" * 20_000)),
}}
stop = True
counter.join()
info = built[-1].get_policy_info()
print(json.dumps([moved, info["config_source"], info["allowed_packages_count"]]))
"""


def test_other_threads_run_during_long_calls(run_python, tmp_path):
    names = [f"package_{i:05d}_{'x' * (i % 40)}" for i in range(40_000)]
    root = tmp_path / "project"
    (root / ".tovik").mkdir(parents=True)
    (root / ".tovik" / "firewall.yaml").write_text(
        "allowed_packages:\n" + "".join(f"  - {name}\n" for name in names) + "blocked_patterns:\n"
        + "".join(f"  - {{pattern: {name}.unsafe, reason: no}}\n" for name in names[:5000])
    )
    source = tmp_path / "many_imports.py"
    source.write_text("import os, flaks  # x\nfrom reqeusts import get\n" * 50_000)
    done = run_python(SCRIPT.format(root=str(root), source=str(source)))
    assert done.returncode == 0, done.stderr
    moved, config_source, allowed = json.loads(done.stdout)
    assert (config_source, allowed) == ("file", len(names))
    assert moved.pop("busy loop") == 0, "the counting thread ran while Python code held the lock"
    assert [name for name, ticks in moved.items() if ticks == 0] == [], moved
