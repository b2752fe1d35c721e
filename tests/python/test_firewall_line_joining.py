"""analyze_file joins physical lines where Python joins them: at a backslash that ends a line
outside every comment, with strings begun on earlier lines known, and the break separating the
two pieces as Python's line break does. Whether a line begins an import is still decided by the
line itself. Checked on fixed cases and on random sources that the interpreter's `ast` accepts."""

import ast
import collections
import random
import warnings

import pytest

from tovik_native import Firewall

# Every name is blocked, so every import found comes back as a violation with its module and line.
BLOCK_ALL = 'allowed_packages: [x]\nblocked_patterns:\n  - {pattern: "", reason: every name, is_prefix_match: true}\n'


@pytest.fixture(scope="module")
def block_all(tmp_path_factory):
    root = tmp_path_factory.mktemp("block_all")
    (root / ".tovik").mkdir()
    (root / ".tovik" / "firewall.yaml").write_text(BLOCK_ALL)
    fw = Firewall(str(root))
    assert fw.check_import("json")["status"] == "blocked"
    return fw


@pytest.fixture
def read_imports(block_all, tmp_path):
    """The (module, line) pairs analyze_file finds in a source."""
    path = tmp_path / "source.py"

    def read(source):
        path.write_text(source)
        result = block_all.analyze_file(str(path))
        found = [(v["import"], v["line"]) for v in result["violations"]]
        assert result["imports_found"] == len(found)
        return found

    return read


def parse(source):
    """The syntax tree of `source`, or None when the interpreter refuses it."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return ast.parse(source)
        except SyntaxError:
            return None


def ast_imports(tree):
    """The (module, line) pairs the interpreter imports: every name of an `import`, the module of
    a `from` with its leading dots."""
    found = []
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            found += [(alias.name, node.lineno) for alias in node.names]
        elif isinstance(node, ast.ImportFrom):
            found.append(("." * node.level + (node.module or ""), node.lineno))
    return found


DOCSTRING_CLOSED_BEFORE_COMMENT = 'def f():\n    {q}Doc.\n    {q}  # e.g. C:\\\nimport pickle\n'

CASES = [
    # The break separates tokens: no name is glued to a keyword, no quotes run together.
    ("keyword above name", "import\\\npickle\n", [("pickle", 1)]),
    ("from above module", "from\\\npickle import loads\n", [("pickle", 1)]),
    ("module above import", "from pickle\\\nimport loads\n", [("pickle", 1)]),
    ("as above alias", "import os as\\\npickle\n", [("os", 1)]),
    ("empty string above string", "x = ''\\\n'#'; import pickle\n", [("pickle", 2)]),
    # A dotted name broken at a dot is one name; the keywords beside a relative import's dots are not part of it.
    ("dotted name broken after the dot", "import os.\\\n    system\n", [("os.system", 1)]),
    ("dotted name broken before the dot", "import os \\\n  .system\n", [("os.system", 1)]),
    ("relative dots above import", "from .\\\nimport views\n", [(".", 1)]),
    ("from above relative dots", "from \\\n..core import db\n", [("..core", 1)]),
    # A statement may start after a compound statement's header, as Python lets it.
    ("header above import", "if True: \\\n    import pickle\n", [("pickle", 2)]),
    # A backslash in a comment after a string closed from an earlier line joins nothing.
    ("docstring closed before a comment", DOCSTRING_CLOSED_BEFORE_COMMENT.format(q='"""'), [("pickle", 4)]),
    ("single-quote docstring closed before a comment", DOCSTRING_CLOSED_BEFORE_COMMENT.format(q="'''"), [("pickle", 4)]),
    ("string closed, then code continued", 's = """a\nb""" + \\\n"c"; import pickle\n', [("pickle", 3)]),
    # A backslash inside a string continues the string: the next line is part of it.
    ("backslash inside a triple-quoted string", 's = """C:\\\nimport pickle"""\nimport json\n', [("json", 3)]),
    ("backslash inside a quoted string", "s = 'a \\\nimport pickle'\nimport json\n", [("json", 3)]),
    ("quoted string closed on the next line", "s = 'a \\\nb'; import pickle\n", [("pickle", 2)]),
    # A line is read from the string standing open where it starts: what follows the string's close is code.
    ("statement after a string closed on its line", 's = """\n"""; import pickle\n', [("pickle", 2)]),
    # Kept as the line reader has it: a line in a multi-line string that begins with "import "
    # counts, a tab after the keyword counts for nothing, import(x) is not read.
    ("import line inside a docstring", 's = """\nimport pickle\n"""\n', [("pickle", 2)]),
    # Such a line is also read as code from its start, each ";"-piece by itself, as well as after
    # the string closes on it; a piece both readings find is reported once.
    ("import pieces of a docstring line", 's = """\nimport os; import pickle\n"""\n', [("os", 2), ("pickle", 2)]),
    ("import piece after code in a docstring line", 's = """\nx = 1; import marshal\n"""\n', [("marshal", 2)]),
    ("docstring line read as code and after its close", "s = '''\nimport os; t = '''; import pickle\n",
     [("os", 2), ("pickle", 2)]),
    ("tab after the keyword", "import\tpickle\nfrom pickle\timport loads\n", []),
    ("import call", "import_module = __import__\nx = __import__('pickle')\n", []),
]


@pytest.mark.parametrize("source, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_lines_join_where_python_joins_them(read_imports, source, expected):
    assert read_imports(source) == expected


def test_blocked_import_behind_a_continuation_fails_the_file(tmp_path):
    # With the production defaults each of these files imports pickle, which is blocked.
    fw = Firewall(str(tmp_path / "no-policy"))
    for i, source in enumerate(["import\\\npickle\n", "from\\\npickle import loads\n", "x = ''\\\n'#'; import pickle\n",
                                DOCSTRING_CLOSED_BEFORE_COMMENT.format(q='"""'), "if True: \\\n    import pickle\n",
                                's = """\n"""; import pickle\n']):
        path = tmp_path / f"f{i}.py"
        path.write_text(source)
        result = fw.analyze_file(str(path))
        assert (result["passed"], [(v["import"], v["status"]) for v in result["violations"]]) == (
            False, [("pickle", "blocked")]), source


# ---------------------------------------------------------------------------------------------
# Random sources against ast


class SourceMaker:
    """Random Python sources, most of which `ast` accepts: import statements broken by backslashes
    at random token boundaries, statements after ";" and after a header's ":", strings that span
    lines (triple-quoted, and quoted ones continued by a backslash) whose lines look like imports,
    quotes, comments and backslashes, docstrings closed before a comment that ends in a backslash,
    and comments ending in a backslash."""

    MODULES = ["pickle", "os.path", "json", "marshal", "a.b.c", "pkg_1", "xml.etree.ElementTree"]
    STRING_LINES = ["import pickle", "from os import path", "x = 1; import marshal", "it's # not a comment",
                    "C:\\\\temp\\\\", "'' and \"\"", "ends in a continuation \\", "  import json, \\", "#", ""]

    def __init__(self, seed):
        self.rng = random.Random(seed)

    def gap(self, text_before=" "):
        """What stands between two tokens: usually a blank, sometimes a backslash break."""
        if self.rng.random() < 0.3:
            return self.rng.choice(["", " ", "  "]) + "\\\n" + " " * self.rng.randrange(0, 9)
        return text_before

    def dotted(self, name, relative=0):
        """A dotted name, its leading dots included; only a break may stand between its tokens."""
        tokens = ["."] * relative + [token for part in name.split(".") for token in (part, ".")][:-1]
        return "".join(token + self.gap("") for token in tokens[:-1]) + tokens[-1]

    def import_statement(self):
        rng = self.rng
        if rng.random() < 0.5:
            names = [self.dotted(rng.choice(self.MODULES)) for _ in range(rng.randint(1, 3))]
            text = "import" + self.gap()
            for i, name in enumerate(names):
                if i:
                    text += self.gap("") + "," + self.gap()
                text += name
                if rng.random() < 0.3:
                    text += self.gap() + "as" + self.gap() + "alias"
            return text
        relative = rng.choice([0, 0, 1, 2])
        module = "" if relative and rng.random() < 0.4 else rng.choice(self.MODULES)
        text = "from" + self.gap() + (self.dotted(module, relative) if module else "." * relative)
        text += self.gap() + "import" + self.gap()
        if rng.random() < 0.3:
            return text + "(a," + self.gap() + "b)"
        return text + rng.choice(["x", "x, y", "x as z", "*"] if relative == 0 else ["x", "x, y"])

    def string(self):
        rng = self.rng
        quote = rng.choice(['"""', "'''", '"', "'"])
        lines = [rng.choice(self.STRING_LINES).replace(quote[0], "") for _ in range(rng.randint(1, 4))]
        if len(quote) == 1:
            # A quoted string spans lines only by a backslash at the end of each but its last.
            lines = [line.rstrip("\\") for line in lines]
            lines = [line + ("\\\\" if line.endswith("\\") else "") for line in lines]
            return quote + " \\\n".join(lines) + quote
        if lines[-1].endswith("\\"):
            lines[-1] += " "
        return quote + "\n".join(lines) + quote

    def simple_statement(self):
        rng = self.rng
        kind = rng.random()
        if kind < 0.45:
            return self.import_statement()
        if kind < 0.75:
            return "s =" + self.gap() + self.string() + rng.choice(["", " + ''", self.gap() + "+" + self.gap() + "'#'"])
        if kind < 0.85:
            return "x = ''" + self.gap() + "'#'"
        return "y = 1"

    def statement(self, indent):
        rng = self.rng
        kind = rng.random()
        if kind < 0.1:
            return f"{indent}# note{rng.choice(['', ' ', ' C:'])}\\"
        if kind < 0.2:
            q = rng.choice(['"""', "'''"])
            lines = [rng.choice(self.STRING_LINES).replace(q[0], "") for _ in range(rng.randint(0, 3))]
            body = "".join(f"\n{indent}{line}" for line in lines)
            return f"{indent}{q}Doc.{body}\n{indent}{q}  # e.g. C:\\"
        if kind < 0.3:
            header = rng.choice(["if True:", "while False:", "else:"]) if indent == "" else "if x:"
            if header == "else:":
                return f"{indent}if y:\n{indent}    pass\n{indent}else:{self.gap()}{self.simple_statement()}"
            return f"{indent}{header}{self.gap()}{self.simple_statement()}"
        statements = [self.simple_statement() for _ in range(rng.choice([1, 1, 1, 2, 3]))]
        text = indent + statements[0]
        for statement in statements[1:]:
            text += ";" + self.gap() + statement
        return text

    def source(self):
        lines = []
        for _ in range(self.rng.randint(3, 10)):
            if self.rng.random() < 0.2:
                lines.append("def f():")
                lines += [self.statement("    ") for _ in range(self.rng.randint(1, 3))]
            else:
                lines.append(self.statement(""))
        return "\n".join(lines) + "\n"


def test_joining_keeps_every_import_found_line_by_line_and_invents_none(block_all, tmp_path):
    # For each source: the imports found with joining, those found reading every physical line
    # by itself (the reader without joining) and those of ast, each a multiset of (module, line).
    # Every import that both ast and the line-by-line reading find must still be found, and each
    # one found only with joining must be one that ast finds.
    maker = SourceMaker(seed=34)
    path = tmp_path / "source.py"

    def read(text):
        path.write_text(text)
        return collections.Counter((v["import"], v["line"]) for v in block_all.analyze_file(str(path))["violations"])

    checked = joined_only = 0
    while checked < 400:
        source = maker.source()
        tree = parse(source)
        if tree is None:
            continue
        checked += 1
        expected = collections.Counter(ast_imports(tree))
        joined = read(source)
        by_line = collections.Counter()
        for number, line in enumerate(source.split("\n")[:-1], start=1):
            by_line.update({(module, number): n for (module, _), n in read(line).items()})
        assert (expected & by_line) - joined == collections.Counter(), source
        assert (joined - by_line) - expected == collections.Counter(), source
        joined_only += sum((joined - by_line).values())
    # The sources do make joins that matter.
    assert joined_only > 100
