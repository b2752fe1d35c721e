// PythonAstParser end to end: reading and hashing, the per-path cache and its log events, syntax
// errors and their line, imports, interruptions that must reach the caller, reference hygiene
// across many parses, and the interpreter lock for a thread that does not hold it.
#include "atlas/parser/parser.h"

#include <Python.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include <string>
#include <thread>
#include <vector>

#include "atlas/parser/node_access.h"
#include "atlas/parser/source_text.h"
#include "atlas/pyhost/interpreter_lock.h"
#include "core/logging.h"
#include "atlas/parser/parser_fixture.h"
#include "support/log_lines.h"

namespace tovik::atlas::parser {
namespace {

using core::atlas_errors::InvalidSyntax;
using core::atlas_errors::ParseError;
using testing::PyRef;
using testing::SnippetDir;

// Hashes the same bytes through Python's hashlib, so content_hash is checked against an
// independent implementation. Only the last step is checked: on a null hexdigest the exception is
// printed (which clears it) and an empty string is returned.
std::string python_sha256(std::string_view bytes) {
  PyRef hashlib = PyRef::steal(PyImport_ImportModule("hashlib"));
  // The explicit size keeps every byte, embedded NULs included, and the cast matches the
  // Py_ssize_t parameter.
  PyRef data = PyRef::steal(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
  PyRef sha256 = PyRef::steal(PyObject_GetAttrString(hashlib.get(), "sha256"));
  PyRef digest = PyRef::steal(PyObject_CallOneArg(sha256.get(), data.get()));
  PyRef hex = PyRef::steal(PyObject_CallMethod(digest.get(), "hexdigest", nullptr));
  if (!hex) {
    PyErr_Print();
    return {};
  }
  // The UTF-8 buffer belongs to hex. The returned std::string is built from it before hex is
  // released at scope exit.
  return PyUnicode_AsUTF8(hex.get());
}

// An empty source makes a result with zero lines and nothing collected. It comes from the first
// parse of a fresh parser, so it cannot be a cache hit.
TEST(ParseFile, EmptyFileHasTheEmptyDigestAndNothingElse) {
  const ParseResult result = testing::parse_source("");
  EXPECT_EQ(result.content_hash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(result.definitions.empty());
  EXPECT_TRUE(result.imports.empty());
  EXPECT_TRUE(result.calls.empty());
  EXPECT_EQ(result.line_count, 0u);
  EXPECT_FALSE(result.cached);
}

TEST(ParseFile, FillsEveryPartOfTheResult) {
  // The text has six lines, each ending in a line feed, so line_count is 6. The import becomes an
  // import entry and not a definition, which leaves LIMIT and run in source order.
  const std::string source = "import os\n\nLIMIT = 3\n\ndef run(x):\n    return os.path.join(x)\n";
  const ParseResult result = testing::parse_source(source);
  EXPECT_EQ(result.content_hash, python_sha256(source));
  ASSERT_EQ(result.definitions.size(), 2u);
  EXPECT_EQ(result.definitions[0].name, "LIMIT");
  EXPECT_EQ(result.definitions[1].name, "run");
  ASSERT_EQ(result.imports.size(), 1u);
  EXPECT_EQ(result.imports[0].module, "os");
  ASSERT_EQ(result.calls.size(), 1u);
  // The call inside run is credited to run as its caller, and its callee keeps the full dotted
  // name of the attribute chain.
  EXPECT_EQ(result.calls[0].caller, "run");
  EXPECT_EQ(result.calls[0].callee, "os.path.join");
  EXPECT_EQ(result.line_count, 6u);
}

TEST(ParseFile, UnchangedFileComesFromTheCacheOfTheSameParser) {
  SnippetDir dir;
  const auto path = dir.write("a.py", "def f():\n    g()\n");
  auto parser = PythonAstParser::create();
  ASSERT_TRUE(parser);
  // The filter turns on trace output of the parser's log target, so both the parse event and the
  // cache-hit event can be looked for.
  test_support::LogLines log("tovik_atlas::parser::python_ast=trace");

  auto first = parser->parse_file(path);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->cached);
  EXPECT_TRUE(log.any_contains("Parsed file"));
  EXPECT_FALSE(log.any_contains("Using cached parse result"));

  // The same file named with a doubled separator and an inner "." is the same cache key.
  const std::filesystem::path spelled_differently = dir.root().string() + "//./a.py";
  // The parser must normalise this spelling to the key of the first parse for this to be a hit.
  auto second = parser->parse_file(spelled_differently);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->cached);
  // A hit carries only the hash and the line count. Definitions and calls stay empty, as these
  // checks require.
  EXPECT_TRUE(second->definitions.empty());
  EXPECT_TRUE(second->calls.empty());
  EXPECT_EQ(second->content_hash, first->content_hash);
  EXPECT_EQ(second->line_count, first->line_count);
  EXPECT_TRUE(log.any_contains("Using cached parse result"));

  // A fresh parser has its own, empty cache.
  auto fresh = PythonAstParser::create();
  // A new parser misses on a path the first parser has stored, so the cache belongs to each parser
  // instance.
  auto third = fresh->parse_file(path);
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->cached);
}

TEST(ParseFile, CacheIsKeyedByPathAndContent) {
  SnippetDir dir;
  const auto a = dir.write("a.py", "X = 1\n");
  // Same content under another path is a miss, so the key includes the path and not just the
  // digest.
  const auto b = dir.write("b.py", "X = 1\n");
  auto parser = PythonAstParser::create();
  ASSERT_TRUE(parser->parse_file(a));
  auto other_path = parser->parse_file(b);
  ASSERT_TRUE(other_path);
  EXPECT_FALSE(other_path->cached);

  // The same path with new bytes misses and is parsed again. The next parse of that content then
  // hits.
  dir.write("a.py", "Y = 2\n");
  auto changed = parser->parse_file(a);
  ASSERT_TRUE(changed);
  EXPECT_FALSE(changed->cached);
  ASSERT_EQ(changed->definitions.size(), 1u);
  EXPECT_EQ(changed->definitions[0].name, "Y");
  auto again = parser->parse_file(a);
  EXPECT_TRUE(again->cached);
}

TEST(ParseFile, SyntaxErrorReportsItsLineAndLeavesTheCacheAlone) {
  SnippetDir dir;
  const std::string good = "x = 1\n";
  const auto path = dir.write("broken.py", good);
  auto parser = PythonAstParser::create();
  ASSERT_TRUE(parser->parse_file(path));

  dir.write("broken.py", "a = 1\nb = 2\nc = (\n");
  auto failed = parser->parse_file(path);
  ASSERT_FALSE(failed);
  // get<InvalidSyntax> gives null when the error holds another kind, which the assertion turns
  // into a failure that prints the whole error.
  const auto* syntax = failed.error().get<InvalidSyntax>();
  ASSERT_NE(syntax, nullptr) << failed.error().to_string();
  EXPECT_EQ(syntax->path, path);
  EXPECT_EQ(syntax->line, 3u);
  // The message keeps Python's exception type as a prefix and ends with the "line N)" form that
  // extract_syntax_error_line reads.
  EXPECT_TRUE(syntax->message.starts_with("SyntaxError: ")) << syntax->message;
  EXPECT_TRUE(syntax->message.ends_with("line 3)")) << syntax->message;
  // The SyntaxError is consumed and not left pending for the caller.
  EXPECT_EQ(PyErr_Occurred(), nullptr);

  // The failed parse did not replace the entry of the earlier good text.
  dir.write("broken.py", good);
  // Writing back the first text gives a hit, so the failed parse neither removed nor replaced the
  // entry stored for that text.
  auto restored = parser->parse_file(path);
  ASSERT_TRUE(restored);
  EXPECT_TRUE(restored->cached);
}

TEST(ParseFile, UnreadableFilesAreParseErrorsWithThePath) {
  SnippetDir dir;
  const auto not_utf8 = dir.write("latin1.py", "name = 'caf\xe9'\n");
  struct Case {
    std::string label;
    std::filesystem::path path;
    std::string reason;
  };
  const Case cases[] = {
      {"missing", dir.root() / "missing.py", "No such file or directory (os error 2)"},
      {"directory", dir.root(), "Is a directory (os error 21)"},
      {"not_utf8", not_utf8, "stream did not contain valid UTF-8"},
      {"nul_in_name", std::filesystem::path(std::string("a\0b.py", 6)), "file name contained an unexpected NUL byte"},
  };
  auto parser = PythonAstParser::create();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = parser->parse_file(c.path);
    ASSERT_FALSE(result);
    const auto* error = result.error().get<ParseError>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->path, c.path);
    EXPECT_EQ(error->message, "Failed to read file: " + c.reason);
    // Read failures are ordinary ParseErrors. None of them counts as an interruption.
    EXPECT_FALSE(is_interruption(result.error()));
  }
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

// A FIFO named like a source file is refused without waiting for a writer, a device without being
// read. The helper thread is a writer that would hand a program to a parser that waits, so a
// regression fails instead of hanging.
TEST(ParseFile, FifoAndDeviceAreRefusedWithoutReading) {
  SnippetDir dir;
  const std::filesystem::path fifo = dir.root() / "pipe.py";
  // The named pipe is created with owner read and write permission under a name ending in .py.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    // The parser's own brief open lets this open through; its write then meets no reader.
    sigset_t pipe_signal;
    // SIGPIPE is blocked for this thread only. A write that finds no reader then fails with EPIPE
    // instead of ending the whole test process.
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    // A write-only open of a FIFO blocks until some reader opens it, so the thread waits here.
    const int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    (void)!::write(fd, "def f():\n    pass\n", 18);
    ::close(fd);
  });
  auto parser = PythonAstParser::create();
  ASSERT_TRUE(parser);
  auto result = parser->parse_file(fifo);
  // Release the writer: it is still waiting for a reader when the parser did not open the FIFO.
  const int release = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  // The thread is joined before the release end is closed, so its write finds a reader or fails
  // without blocking.
  writer.join();
  if (release >= 0) ::close(release);
  // The FIFO result and a parse of /dev/null, a character device, must both be refused with the
  // same not-a-regular-file message.
  for (const auto& refused : {std::move(result), parser->parse_file("/dev/null")}) {
    ASSERT_FALSE(refused);
    const auto* error = refused.error().get<ParseError>();
    ASSERT_NE(error, nullptr) << refused.error().to_string();
    EXPECT_EQ(error->message, "Failed to read file: not a regular file");
  }
}

TEST(ParseFile, ByteOrderMarkIsNotPartOfTheProgramButOfTheHash) {
  const std::string source = "\xEF\xBB\xBF\"\"\"Doc.\"\"\"\ndef f():\n    pass\n";
  const ParseResult result = testing::parse_source(source);
  ASSERT_EQ(result.definitions.size(), 1u);
  EXPECT_EQ(result.definitions[0].name, "f");
  EXPECT_EQ(result.definitions[0].line_start, 2u);
  EXPECT_EQ(result.content_hash, python_sha256(source));
}

TEST(ParseFile, TopLevelImports) {
  // Only module-level import statements are recorded. The import under if and the one inside f are
  // absent, which leaves five entries.
  const ParseResult result = testing::parse_source(
      "import a.b as c, d\n"
      "from . import x, y as z\n"
      "from m import *\n"
      "from ..pkg.mod import name\n"
      "if True:\n    import hidden\n"
      "def f():\n    import inner\n");
  struct Expected {
    std::string module;
    std::vector<std::string> names;
    std::optional<std::string> alias;
    int64_t line, level;
    bool relative, wildcard;
  };
  // One plain import of two modules gives two entries, each with its own alias. A from-import
  // gives a single entry that lists the imported names without their aliases. Level counts the
  // leading dots, so ".." gives 2 with module "pkg.mod", and "*" sets wildcard with no names.
  const std::vector<Expected> expected = {
      {"a.b", {}, "c", 1, 0, false, false},
      {"d", {}, std::nullopt, 1, 0, false, false},
      {"", {"x", "y"}, std::nullopt, 2, 1, true, false},
      {"m", {}, std::nullopt, 3, 0, false, true},
      {"pkg.mod", {"name"}, std::nullopt, 4, 2, true, false},
  };
  ASSERT_EQ(result.imports.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const ParsedImport& got = result.imports[i];
    EXPECT_EQ(got.module, expected[i].module);
    EXPECT_EQ(got.names, expected[i].names);
    EXPECT_EQ(got.alias, expected[i].alias);
    EXPECT_EQ(got.line, expected[i].line);
    EXPECT_EQ(got.level, expected[i].level);
    EXPECT_EQ(got.is_relative, expected[i].relative);
    EXPECT_EQ(got.is_wildcard, expected[i].wildcard);
  }
}

// Swaps `ast.parse` for a stand-in for one test and puts the original back afterwards.
class ReplacedAstParse : public ::testing::Test {
 protected:
  // The original ast.parse is kept in __main__ globals so that TearDown can put it back after each
  // test replaces it.
  void SetUp() override { testing::run_python("import ast\n_tovik_saved_parse = ast.parse\n"); }
  void TearDown() override {
    // A failed assertion can return while an exception is still pending, so the exception is
    // cleared before Python code runs again.
    PyErr_Clear();
    testing::run_python("import ast\nast.parse = _tovik_saved_parse\ndel _tovik_saved_parse\n");
  }
  // Installs the replacement and writes the source. It then parses with a new parser, so no cached
  // entry can hide the replaced ast.parse.
  std::expected<ParseResult, core::AtlasError> parse_with(std::string_view replacement, std::string_view source) {
    testing::run_python("import ast\n" + std::string(replacement) + "\n");
    path_ = dir_.write("replaced.py", source);
    auto parser = PythonAstParser::create();
    return parser->parse_file(path_);
  }
  SnippetDir dir_;
  std::filesystem::path path_;
};

// Whatever `ast.parse` raises that parsing a text does not (an interrupt, an exception of a signal
// handler, even a TypeError) ends the whole operation.
TEST_F(ReplacedAstParse, InterruptionsEndTheParseAndStayPending) {
  struct Case {
    std::string raise;
    PyObject* type;
  };
  // Anything outside the text-fault classes of the next test counts here, including a class
  // created on the spot that derives only from Exception.
  const Case cases[] = {{"KeyboardInterrupt()", PyExc_KeyboardInterrupt},
                        {"SystemExit(3)", PyExc_SystemExit},
                        {"TimeoutError('time limit reached')", PyExc_TimeoutError},
                        {"RuntimeError('from a handler')", PyExc_RuntimeError},
                        {"type('HandlerError', (Exception,), {})()", PyExc_Exception},
                        {"TypeError('from a handler')", PyExc_TypeError},
                        {"AttributeError('from a handler')", PyExc_AttributeError}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raise);
    auto result = parse_with("def _stub(source):\n    raise " + c.raise + "\nast.parse = _stub", "x = 1\n");
    ASSERT_FALSE(result);
    EXPECT_TRUE(is_interruption(result.error()));
    const auto* error = result.error().get<ParseError>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->path, path_);
    // The result is a ParseError of the file whose message starts with kInterruptedPrefix. The
    // original exception stays pending with its own type.
    EXPECT_TRUE(error->message.starts_with(kInterruptedPrefix)) << error->message;
    ASSERT_NE(PyErr_Occurred(), nullptr);
    EXPECT_TRUE(PyErr_ExceptionMatches(c.type));
    // The pending exception is cleared so that the next case starts without one.
    PyErr_Clear();
  }
}

TEST_F(ReplacedAstParse, WhatParsingATextRaisesIsASyntaxErrorOfTheFile) {
  struct Case {
    std::string raise;
    std::string message;
  };
  // ValueError, IndentationError, RecursionError, MemoryError and OverflowError are read as faults
  // of the text. Each becomes InvalidSyntax with "Type: message" text, and the line comes from the
  // first "line N" mention, 7 and not 9.
  const Case cases[] = {
      {"ValueError('bad input on line 7, line 9')", "ValueError: bad input on line 7, line 9"},
      {"IndentationError('unexpected indent on line 7')", "IndentationError: unexpected indent on line 7"},
      {"RecursionError('too deep on line 7')", "RecursionError: too deep on line 7"},
      {"MemoryError('line 7')", "MemoryError: line 7"},
      {"OverflowError('line 7')", "OverflowError: line 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raise);
    auto result = parse_with("def _stub(source):\n    raise " + c.raise + "\nast.parse = _stub", "x = 1\n");
    ASSERT_FALSE(result);
    const auto* syntax = result.error().get<InvalidSyntax>();
    ASSERT_NE(syntax, nullptr) << result.error().to_string();
    EXPECT_EQ(syntax->message, c.message);
    EXPECT_EQ(syntax->line, 7u);
    EXPECT_FALSE(is_interruption(result.error()));
    EXPECT_EQ(PyErr_Occurred(), nullptr);
  }
}

TEST_F(ReplacedAstParse, UnreadableTreesAreParseErrorsOfTheFileWithoutPendingExceptions) {
  struct Case {
    std::string replacement;
    std::string message;
  };
  // In the first case ast.parse returns an object without a body. In the second, the real tree of
  // "def f(a)" loses the args of its FunctionDef. Each message names the step that failed,
  // followed by Python's "Type: message".
  const Case cases[] = {
      {"ast.parse = lambda source: object()",
       "Failed to get AST body: AttributeError: 'object' object has no attribute 'body'"},
      {"def _stub(source):\n    tree = _tovik_saved_parse(source)\n    del tree.body[0].args\n    return tree\n"
       "ast.parse = _stub",
       "Failed to get function args: AttributeError: 'FunctionDef' object has no attribute 'args'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.replacement);
    auto result = parse_with(c.replacement, "def f(a):\n    pass\n");
    ASSERT_FALSE(result);
    const auto* error = result.error().get<ParseError>();
    ASSERT_NE(error, nullptr) << result.error().to_string();
    EXPECT_EQ(error->message, c.message);
    EXPECT_EQ(error->path, path_);
    EXPECT_EQ(PyErr_Occurred(), nullptr);
  }
}

TEST(ParseFile, ManyParsesLeaveReferenceCountsWhereTheyWere) {
  SnippetDir dir;
  const auto good = dir.write("good.py",
                              "from fastapi import APIRouter, Depends\n"
                              "router = APIRouter(prefix='/items')\n"
                              "LIMIT = 10\n"
                              "class Item(BaseModel):\n"
                              "    name: str = 'x'\n"
                              "    @field_validator('name', mode='before')\n"
                              "    def check(cls, v):\n        return v.strip()\n"
                              "@router.get('/{item_id}', response_model=Item)\n"
                              "async def read(item_id: int, db=Depends(get_db), *rest, q: str | None = None, **kw):\n"
                              "    '''Read one.'''\n"
                              "    yield await db.get(Item, item_id)\n");
  const auto broken = dir.write("broken.py", "def f(:\n");
  const auto latin1 = dir.write("latin1.py", "x = '\xe9'\n");
  // The string is interned, so this is the single "id" object that every interned use of that name
  // shares.
  PyRef id_name = PyRef::steal(PyUnicode_InternFromString("id"));
  PyRef ast = PyRef::steal(PyImport_ImportModule("ast"));

  auto run = [&](int times) {
    for (int i = 0; i < times; ++i) {
      auto parser = PythonAstParser::create();
      // Each round covers a success, a syntax error and a read error, so the cleanup of all three
      // paths is counted.
      ASSERT_TRUE(parser->parse_file(good));
      ASSERT_FALSE(parser->parse_file(broken));
      ASSERT_FALSE(parser->parse_file(latin1));
      ASSERT_EQ(PyErr_Occurred(), nullptr);
    }
  };
  // The warm-up lets one-time work such as imports and interning settle before the baseline counts
  // are taken.
  run(3);
  const Py_ssize_t none = Py_REFCNT(Py_None);
  const Py_ssize_t yes = Py_REFCNT(Py_True);
  const Py_ssize_t id = Py_REFCNT(id_name.get());
  const Py_ssize_t module = Py_REFCNT(ast.get());
  // After 1000 rounds, one leaked or over-released reference per round would move a count by at
  // least 1000.
  run(1000);
  EXPECT_EQ(Py_REFCNT(Py_None), none);
  EXPECT_EQ(Py_REFCNT(Py_True), yes);
  EXPECT_EQ(Py_REFCNT(id_name.get()), id);
  EXPECT_EQ(Py_REFCNT(ast.get()), module);
}

TEST(ParseFile, TakesTheLockOnlyForAThreadWithoutIt) {
  SnippetDir dir;
  const auto path = dir.write("t.py", "def f():\n    g()\n");
  auto parser = PythonAstParser::create();
  ASSERT_TRUE(parser);

  // This thread holds the lock: the parse keeps it.
  ASSERT_TRUE(parser->parse_file(path));
  // A thread that already held the lock still holds it after the parse.
  EXPECT_TRUE(PyGILState_Check());

  // Another thread without it: the parse takes it and gives it back.
  bool parsed = false;
  bool held_after = true;
  // The lock is released so the worker finds it free. The worker's parse would otherwise wait on a
  // lock this thread keeps while it blocks in join.
  PyThreadState* saved = PyEval_SaveThread();
  std::thread worker([&] {
    auto own = PythonAstParser::create();
    auto result = own ? own->parse_file(path) : std::unexpected(own.error());
    parsed = result.has_value() && result->calls.size() == 1;
    // The worker did not hold the lock before the parse, so after the parse it must not hold it
    // either.
    held_after = PyGILState_Check() != 0;
  });
  worker.join();
  // The lock is taken back so this thread again holds it for the rest of the test binary.
  PyEval_RestoreThread(saved);
  EXPECT_TRUE(parsed);
  EXPECT_FALSE(held_after);
}

// Runs `work` on a thread with a stack of `stack_bytes`, the interpreter lock released meanwhile,
// so the walkers meet a known stack whatever the test runner's own limits are.
void run_on_stack(size_t stack_bytes, const std::function<void()>& work) {
  // pthread is used because std::thread has no way to set a stack size.
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, stack_bytes), 0);
  // The entry is a captureless lambda, so it converts to the function pointer that pthread_create
  // expects.
  auto entry = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  pthread_t thread;
  // The lock is released so that the new thread can take it.
  PyThreadState* saved = PyEval_SaveThread();
  const int created = pthread_create(&thread, &attributes, entry, const_cast<std::function<void()>*>(&work));
  if (created == 0) pthread_join(thread, nullptr);
  PyEval_RestoreThread(saved);
  pthread_attr_destroy(&attributes);
  // The creation result is asserted only after the lock is restored and the attributes are
  // destroyed, so a failure cannot leave the lock released.
  ASSERT_EQ(created, 0);
}

// A raised recursion limit lets `ast.parse` build chains tens of thousands of levels deep; each
// walker that follows such a chain must stop with an error rather than overflow the stack.
TEST(ParseFile, TreesDeeperThanTheStackAreErrorsNotCrashes) {
  constexpr int kDepth = 30000;
  // Builds the head followed by kDepth - 1 copies of separator plus link. For example, chain("a",
  // ".b") gives "a.b.b…" with 30000 names.
  auto chain = [](std::string_view head, std::string_view link, std::string_view separator = "") {
    std::string out(head);
    for (int i = 1; i < kDepth; ++i) (out += separator) += link;
    return out;
  };
  struct Case {
    std::string label;
    std::string source;
  };
  // Each case nests deeply in a different place, so each reaches a different walker of the tree.
  const Case cases[] = {
      {"sum_of_calls", "def f():\n    x = " + chain("g()", "g()", " + ") + "\n"},
      {"callee_chain", "def f():\n    " + chain("a", ".b") + "()\n"},
      {"returned_chain", "def f():\n    return " + chain("a", ".b") + "\n"},
      {"default_chain", "def f(x=" + chain("a", ".b") + "):\n    pass\n"},
      {"decorator_chain", "@" + chain("d", "()") + "\ndef f():\n    pass\n"},
      {"validator_chain", "class C:\n    @" + chain("v", "()") + "\n    def m(self):\n        pass\n"},
      {"field_type_chain", "class M(BaseModel):\n    x: " + chain("A", ".b") + "\n"},
  };
  SnippetDir dir;
  std::vector<std::filesystem::path> paths;
  for (const Case& c : cases) paths.push_back(dir.write(c.label + ".py", c.source));
  // A chain of 2000 calls joined by "+" must still parse fully. This shows the depth limit stops
  // only extreme trees, and all 2000 calls must be found.
  std::string moderate = "def f():\n    x = g()";
  for (int i = 1; i < 2000; ++i) moderate += " + g()";
  const auto moderate_path = dir.write("moderate.py", moderate + "\n");

  // The limit is raised to 200000 so that ast.parse itself does not refuse the 30000-level chains
  // before the walkers see them. The old value is restored afterwards.
  testing::run_python("import sys\n_tovik_saved_limit = sys.getrecursionlimit()\nsys.setrecursionlimit(200000)\n");
  std::vector<std::string> outcomes(std::size(cases));
  size_t moderate_calls = 0;
  bool pending = false;
  // 8 << 20 is 8 MiB, the known stack size the walkers run on.
  run_on_stack(size_t{8} << 20, [&] {
    // The guard takes the lock on this new thread, which starts without it.
    pyhost::GilGuard gil;
    auto parser = PythonAstParser::create();
    if (!parser) return;
    for (size_t i = 0; i < paths.size(); ++i) {
      auto result = parser->parse_file(paths[i]);
      outcomes[i] = result ? "parsed" : result.error().to_string();
      // Records whether any parse left an exception pending.
      pending = pending || PyErr_Occurred() != nullptr;
    }
    auto result = parser->parse_file(moderate_path);
    if (result) moderate_calls = result->calls.size();
  });
  testing::run_python("import sys\nsys.setrecursionlimit(_tovik_saved_limit)\ndel _tovik_saved_limit\n");

  for (size_t i = 0; i < std::size(cases); ++i) {
    // Each case must give exactly the tree-too-deep ParseError of its own path, formatted as the
    // parser formats it.
    const std::string expected = core::AtlasError(ParseError{paths[i], std::string(kTreeTooDeepMessage)}).to_string();
    EXPECT_EQ(outcomes[i], expected) << cases[i].label;
  }
  EXPECT_EQ(moderate_calls, 2000u);
  EXPECT_FALSE(pending);
}

}  // namespace
}  // namespace tovik::atlas::parser
