// The line scanner for imports: which lines count, how names are cut, and line numbering.
#include "firewall/python_imports.h"

#include <gtest/gtest.h>

namespace tovik::firewall {
namespace {

using Found = std::vector<std::pair<std::string, uint32_t>>;

Found scan(std::string_view source) {
  Found out;
  for (const PythonImport& i : extract_python_imports(source)) out.emplace_back(i.module, i.line);
  return out;
}

TEST(PythonImports, LineShapes) {
  struct Case {
    const char* name;
    std::string_view source;
    Found expected;
  };
  const Case cases[] = {
      {"empty file", "", {}},
      {"comments and docstrings", "# import os\n\"\"\"import sys\"\"\"\n'import re'\n", {}},
      {"several names", "import a, b as c\n", {{"a", 1}, {"b", 1}}},
      {"dotted", "import a.b.c\n", {{"a.b.c", 1}}},
      {"empty pieces dropped", "import a,,b\n", {{"a", 1}, {"b", 1}}},
      {"from import", "from x.y import a, b as c\n", {{"x.y", 1}}},
      {"star", "from x import *\n", {{"x", 1}}},
      {"relative", "from . import views\nfrom ..core.db import Session\n", {{".", 1}, {"..core.db", 2}}},
      {"indented with trailing blanks", "\n\n\n\n\n\n\n\n\n\n\n    from .models import User  \n", {{".models", 12}}},
      {"extra spaces", "from   x   import   y\n", {{"x", 1}}},
      {"parenthesised continuation ignored", "from x import (\n    a,\n)\n", {{"x", 1}}},
      {"as without trailing space", "import a as\n", {{"a as", 1}}},
      {"tab after from", "from x\timport y\n", {}},
      {"tab after import", "import\tos\n", {}},
      {"not keywords", "importlib = 1\nfrom_x = 2\nfrom x\n", {}},
      {"last line without newline", "x = 1\nimport json", {{"json", 2}}},
  };
  for (const Case& c : cases) EXPECT_EQ(scan(c.source), c.expected) << c.name;
}

// A comment or a ";" ends an import; what follows a ";" is the next statement, whatever the first
// one was, as long as the ";" is not inside a string.
TEST(PythonImports, StatementEndsAtCommentOrSemicolon) {
  struct Case {
    const char* name;
    std::string_view source;
    Found expected;
  };
  const Case cases[] = {
      {"comment after import", "import os  # paths\n", {{"os", 1}}},
      {"comment without blank", "import os#paths\n", {{"os", 1}}},
      {"comment after from", "from json import loads # x\n", {{"json", 1}}},
      {"comment after names", "import a, b as c  # a, d\n", {{"a", 1}, {"b", 1}}},
      {"import keyword only in comment", "from x # import y\n", {}},
      {"import after semicolon", "import json.decoder; import pickle\n", {{"json.decoder", 1}, {"pickle", 1}}},
      {"from after semicolon", "import os;from a.b import c;import d\n", {{"os", 1}, {"a.b", 1}, {"d", 1}}},
      {"trailing semicolon", "import os;\n", {{"os", 1}}},
      {"semicolon then comment", "import os; # import sys\n", {{"os", 1}}},
      {"comment hides the rest", "import os # ; import sys\n", {{"os", 1}}},
      {"other statement first", "x = 1; import pickle\n", {{"pickle", 1}}},
      {"string statement first", "'doc'; import pickle\n", {{"pickle", 1}}},
      {"semicolon inside a string", "print('a; import pickle')\n", {}},
      {"hash inside a string", "s = \"#\"; import pickle\n", {{"pickle", 1}}},
      {"escaped quote", "s = 'it\\'s; no'; import pickle\n", {{"pickle", 1}}},
      {"backslashes in several strings", "a = '\\\\'; b = \"\\\"'\"; c = '\\'; no'; import pickle\n", {{"pickle", 1}}},
      {"triple quotes closed", "s = \"\"\"a;b\"\"\" ; import pickle\n", {{"pickle", 1}}},
      {"triple quotes left open", "s = \"\"\"a; import pickle\n", {}},
      {"comment before semicolon", "x = 1  # ; import pickle\n", {}},
      {"next line unaffected", "x = 'open\nimport os\n", {{"os", 2}}},
  };
  for (const Case& c : cases) EXPECT_EQ(scan(c.source), c.expected) << c.name;
}

// A line ending in a backslash outside a comment goes on in the next one, as Python joins them;
// each import keeps the number of the line its statement starts on.
TEST(PythonImports, BackslashJoinsTheNextLine) {
  struct Case {
    const char* name;
    std::string_view source;
    Found expected;
  };
  const Case cases[] = {
      {"names continued", "import os, \\\nsys\nimport re\n", {{"os", 1}, {"sys", 1}, {"re", 3}}},
      {"module on the next line", "import \\\n    pickle\n", {{"pickle", 1}}},
      {"keyword on the next line", "import\\\n pickle\n", {{"pickle", 1}}},
      {"from names continued", "from x import a, \\\n    b\nimport y\n", {{"x", 1}, {"y", 3}}},
      {"from split before import", "from x \\\n  import a\n", {{"x", 1}}},
      {"several lines", "import a, \\\n b, \\\n\\\n c\nimport d\n", {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 5}}},
      {"statement after a semicolon", "x = 1; \\\nimport pickle; import os\n", {{"pickle", 2}, {"os", 2}}},
      {"comment then continued import", "# note \\\nimport \\\n pickle\n", {{"pickle", 2}}},
      {"windows line endings", "import os, \\\r\n  sys\r\n", {{"os", 1}, {"sys", 1}}},
      {"backslash on the last line", "import os, \\", {{"os", 1}}},
      {"import in a continued string", "s = 'a \\\nimport pickle'\nimport os\n", {{"os", 3}}},
      {"import in a continued triple-quoted string", "s = \"\"\"a \\\nimport pickle\"\"\"\nimport os\n", {{"os", 3}}},
      {"continued string, then an import", "s = 'a \\\nb'; import pickle\n", {{"pickle", 2}}},
      {"string opened on a continued line", "x = 1 + \\\n'#'; import pickle\n", {{"pickle", 2}}},
      {"hash in a string before the backslash", "s = '#' \\\n+ 'x'; import pickle\n", {{"pickle", 2}}},
      {"brackets still end at the line", "from x import (a, \\\n b)\nfrom y import (\n c)\n", {{"x", 1}, {"y", 3}}},
  };
  for (const Case& c : cases) EXPECT_EQ(scan(c.source), c.expected) << c.name;
}

// The break separates the two pieces as Python's line break does: a keyword is not glued to a
// name, two strings do not make a triple quote. Blanks around a break in code go with it, and a
// dotted name broken at a dot is read whole.
TEST(PythonImports, BreakSeparatesTokens) {
  struct Case {
    const char* name;
    std::string_view source;
    Found expected;
  };
  const Case cases[] = {
      {"keyword above name", "import\\\npickle\n", {{"pickle", 1}}},
      {"from above module", "from\\\npickle import loads\n", {{"pickle", 1}}},
      {"module above import", "from pickle\\\nimport loads\n", {{"pickle", 1}}},
      {"as above alias", "import os as\\\npickle\n", {{"os", 1}}},
      {"two strings", "x = ''\\\n'#'; import pickle\n", {{"pickle", 2}}},
      {"after the dot", "import os.\\\n    system\n", {{"os.system", 1}}},
      {"before the dot", "import os \\\n  .system, a\n", {{"os.system", 1}, {"a", 1}}},
      {"between relative dots", "from .\\\n.core import db\n", {{"..core", 1}}},
      {"relative dots above import", "from .\\\nimport views\n", {{".", 1}}},
      {"from above relative dots", "from \\\n.models import User\n", {{".models", 1}}},
      {"dot above importlib", "from .\\\nimportlib import x\n", {{".importlib", 1}}},
      {"quotes either side inside a string", "s = '''a'\\\n''; import pickle'''\nimport os\n", {{"os", 3}}},
  };
  for (const Case& c : cases) EXPECT_EQ(scan(c.source), c.expected) << c.name;
}

// Which string stands open where a line starts is carried from line to line: a quote or a "#"
// inside a string begun lines earlier is no code, and a backslash in a comment after such a
// string has closed joins nothing, and a statement after such a string closes is read. Lines
// are still read by themselves for whether they begin an import.
TEST(PythonImports, StringsBegunOnEarlierLines) {
  struct Case {
    const char* name;
    std::string_view source;
    Found expected;
  };
  const Case cases[] = {
      {"docstring closed before a comment", "def f():\n    \"\"\"Doc.\n    \"\"\"  # C:\\\nimport pickle\n", {{"pickle", 4}}},
      {"other quotes", "'''Doc.\n'''  # C:\\\nimport pickle\n", {{"pickle", 3}}},
      {"quote inside a docstring", "\"\"\"it's \\\nimport os\n\"\"\"\nimport pickle\n", {{"pickle", 4}}},
      {"hash inside a docstring", "\"\"\"a # b \\\nimport os\n\"\"\"\n", {}},
      {"import line inside a docstring", "\"\"\"\nimport os\n\"\"\"\n", {{"os", 2}}},
      {"string closed, then code continued", "s = \"\"\"a\nb\"\"\" + \\\n'c'; import pickle\n", {{"pickle", 3}}},
      {"string closed, then a statement", "s = \"\"\"a\nb\"\"\"; \\\nimport pickle\n", {{"pickle", 3}}},
      {"quoted string continued, then closed", "s = 'a \\\nb # \\\nc'; import pickle\n", {{"pickle", 3}}},
      {"statement after a string closed on its line", "s = \"\"\"\n\"\"\"; import pickle\n", {{"pickle", 2}}},
      {"docstring line holding a semicolon", "\"\"\"Use a; import pickle\n\"\"\"\n", {}},
      {"import after a docstring closed mid-line", "'''a\nb''' ; import os # c\n", {{"os", 2}}},
  };
  for (const Case& c : cases) EXPECT_EQ(scan(c.source), c.expected) << c.name;
}

// An import read from a line inside a string (the line reader's rule) is read no further than its
// own line, whatever joins follow; the statements after the string closes are read as usual.
TEST(PythonImports, ImportLineInsideAStringIsNotLengthened) {
  EXPECT_EQ(scan("\"\"\"\nimport a \\\nb\"\"\"; import c\n"), (Found{{"a", 2}, {"c", 3}}));
  // Line 2 is read as code from its start, the closing quotes included; whatever name that
  // gives, it keeps no part of line 3, and the statement there after the string closes is read
  // with its own line.
  const Found found = scan("\"\"\"\nimport a \"\"\" + \\\nx; import c\n");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_TRUE(found[0].first.starts_with("a")) << found[0].first;
  EXPECT_EQ(found[0].first.find('x'), std::string::npos) << found[0].first;
  EXPECT_EQ(found[0].second, 2u);
  EXPECT_EQ(found[1], (std::pair<std::string, uint32_t>{"c", 3}));
}

// A statement may start after a compound statement's header when the line is continued there,
// as Python lets it; on one line the reader does not look past the ":".
TEST(PythonImports, StatementAfterAHeaderAndABreak) {
  EXPECT_EQ(scan("if True: \\\n    import pickle\n"), (Found{{"pickle", 2}}));
  EXPECT_EQ(scan("else:\\\nfrom a import b; import c\n"), (Found{{"a", 2}, {"c", 2}}));
  EXPECT_EQ(scan("if True: import pickle\n"), (Found{}));
  EXPECT_EQ(scan("d = {1: \\\n'#'}; import os\n"), (Found{{"os", 2}}));
}

// A backslash that a comment or a closed string holds joins nothing: the next line is read as itself.
TEST(PythonImports, BackslashInCommentOrStringJoinsNothing) {
  struct Case {
    const char* name;
    std::string_view source;
    Found expected;
  };
  const Case cases[] = {
      {"comment line", "# see \\\nimport pickle\n", {{"pickle", 2}}},
      {"comment after an import", "import os  # \\\nimport pickle\n", {{"os", 1}, {"pickle", 2}}},
      {"comment after code", "x = 1  # \\\nimport pickle\n", {{"pickle", 2}}},
      {"backslash inside a closed string", "s = 'a\\\\' # \\\nimport pickle\n", {{"pickle", 2}}},
      {"hash in a string, backslash in the comment", "s = '#' # \\\nimport pickle\n", {{"pickle", 2}}},
      {"quote of the other kind in a string", "s = \"it's\"  # \\\nimport pickle\n", {{"pickle", 2}}},
      {"escaped backslash at the end of an open string", "s = 'a\\\\\nimport pickle\n", {{"pickle", 2}}},
      {"backslash then a space", "import os, \\ \nimport pickle\n", {{"os", 1}, {"\\", 1}, {"pickle", 2}}},
  };
  for (const Case& c : cases) EXPECT_EQ(scan(c.source), c.expected) << c.name;
}

TEST(PythonImports, WindowsLineEndingsGiveTheSameResult) {
  const std::string_view unix_text = "import os\n\nfrom a.b import c\n  import x, y\n";
  const std::string_view windows_text = "import os\r\n\r\nfrom a.b import c\r\n  import x, y\r\n";
  EXPECT_EQ(scan(windows_text), scan(unix_text));
  EXPECT_EQ(scan(unix_text), (Found{{"os", 1}, {"a.b", 3}, {"x", 4}, {"y", 4}}));
}

TEST(PythonImports, LeadingByteOrderMarkIsDropped) {
  EXPECT_EQ(scan("\xEF\xBB\xBFimport os\nimport sys\n"), (Found{{"os", 1}, {"sys", 2}}));
  // Only one mark, and only at the very start.
  EXPECT_EQ(scan("import a\n\xEF\xBB\xBFimport b\n"), (Found{{"a", 1}}));
}

TEST(PythonImports, UnicodeWhiteSpaceIsTrimmed) {
  EXPECT_EQ(scan("\u3000import\u00a0 os\u2003\n"), (Found{}));  // keyword needs a plain space
  EXPECT_EQ(scan("\u3000import os\u2003\n"), (Found{{"os", 1}}));
}

}  // namespace
}  // namespace tovik::firewall
