// Call extraction through a whole parse: caller names from the enclosing classes, the await and
// attribute flags, the statement and expression kinds that are entered, and pre-order.
#include "atlas/parser/calls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "atlas/parser/parser_fixture.h"

namespace tovik::atlas::parser {
namespace {

// A flat copy of the parsed call fields with defaulted equality, so whole call lists can be
// compared in one expectation.
struct Call {
  std::string caller;
  std::string callee;
  int64_t line;
  bool is_async;
  bool is_method;
  bool operator==(const Call&) const = default;
};

// Lets gtest print a Call in failure messages, adding the async and method markers only when they
// are set.
std::ostream& operator<<(std::ostream& os, const Call& c) {
  return os << c.caller << " -> " << c.callee << " @" << c.line << (c.is_async ? " async" : "")
            << (c.is_method ? " method" : "");
}

// Parses a full source text and keeps the calls in the parser's order, which is the order the
// tests below pin.
std::vector<Call> calls_of(std::string_view source) {
  std::vector<Call> out;
  for (const ParsedCall& c : testing::parse_source(source).calls) {
    out.push_back({c.caller, c.callee, c.line, c.is_async, c.is_method});
  }
  return out;
}

// Callers are qualified by every enclosing class, such as Outer.Inner.m. is_method is set for any
// dotted callee, including the module path os.path.join, and is not limited to self. Only the
// awaited fetch is async.
TEST(Calls, CallerNamesComeFromEnclosingClasses) {
  const auto calls = calls_of(
      "def f():\n"
      "    g()\n"
      "class C:\n"
      "    def m(self):\n"
      "        self.save()\n"
      "    class Inner:\n"
      "        async def n(self):\n"
      "            await fetch(x)\n"
      "class Outer:\n"
      "    class Inner:\n"
      "        def m(self):\n"
      "            os.path.join(a, b)\n");
  const std::vector<Call> expected = {
      {"f", "g", 2, false, false},
      {"C.m", "self.save", 5, false, true},
      {"C.Inner.n", "fetch", 8, true, false},
      {"Outer.Inner.m", "os.path.join", 12, false, true},
  };
  EXPECT_EQ(calls, expected);
}

// Calls at module level, in class bodies, in decorators, in default arguments, in nested functions
// and in lambdas are all left out. Only statements directly in a function body are walked.
TEST(Calls, OnlyCallsInsideFunctionBodiesAreListed) {
  const auto calls = calls_of(
      "setup()\n"
      "class C:\n"
      "    registry = make()\n"
      "    @decorate(arg())\n"
      "    def m(self, x=default()):\n"
      "        def inner():\n"
      "            hidden()\n"
      "        return lambda: also_hidden()\n"
      "def outer():\n"
      "    def inner():\n"
      "        nested()\n");
  EXPECT_TRUE(calls.empty()) << ::testing::PrintToString(calls);
}

TEST(Calls, ExpressionWalkOrderAndFlags) {
  struct Case {
    std::string body;
    std::vector<std::string> callees;
  };
  // Each body is placed inside def f(). The expected lists show the walk's rules: positional
  // arguments are entered before deeper calls but keyword, starred and subscript operands are not;
  // a call on a call's result is named by its last attribute; a comprehension's iterable and a
  // dict literal's keys are skipped; a conditional expression visits the test, then the true
  // branch, then the false branch.
  const Case cases[] = {
      {"a.b().c()", {"c"}},
      {"x[0]()", {}},
      {"f(g(h()))", {"f", "g", "h"}},
      {"f(x=g())", {"f"}},
      {"total += f()", {}},
      {"[g(i) for i in items()]", {"g"}},
      {"{k(): v() for k in ks}", {"k", "v"}},
      {"{'a': f(), g(): 1}", {"f"}},
      {"x = a() if b() else c()", {"b", "a", "c"}},
      {"x = not f() and g() < h()", {"f", "g", "h"}},
      {"y = obj.attr.method().value[idx()]", {"obj.attr.method"}},
      {"print(x); print(x)", {"print", "print"}},
      {"assert check()", {}},
      {"del cache[key()]", {}},
      {"raise Error(msg()) from cause()", {"Error", "msg"}},
      {"x: int = make()", {"make"}},
      {"z = (w := f())", {}},
      {"g(*args(), **kw())", {"g"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> callees;
    for (const Call& call : calls_of("def f():\n    " + c.body + "\n")) callees.push_back(call.callee);
    EXPECT_EQ(callees, c.callees) << c.body;
  }
}

// Blocks are walked in source order, except that the try's else and finally bodies come before its
// handler bodies. A for loop's else block and a handler's type expression are skipped, while every
// with-item and the match subject are entered.
TEST(Calls, StatementBlocksInOrder) {
  const auto calls = calls_of(
      "def f():\n"
      "    if a():\n"
      "        b()\n"
      "    else:\n"
      "        c()\n"
      "    while d():\n"
      "        e()\n"
      "    for x in g():\n"
      "        h()\n"
      "    else:\n"
      "        not_walked()\n"
      "    with i() as j, k():\n"
      "        l()\n"
      "    try:\n"
      "        m()\n"
      "    except Exception(not_walked_either()):\n"
      "        n()\n"
      "    else:\n"
      "        o()\n"
      "    finally:\n"
      "        p()\n"
      "    match q():\n"
      "        case _:\n"
      "            r()\n"
      "    return s()\n");
  std::vector<std::string> callees;
  for (const Call& call : calls) callees.push_back(call.callee);
  const std::vector<std::string> expected = {"a", "b", "c", "d", "e", "g", "h", "i", "k", "l", "m", "o", "p", "n", "s"};
  EXPECT_EQ(callees, expected);
}

// Only the call that is awaited directly is marked async. Calls in its arguments keep is_async
// false even though they run inside the awaited expression.
TEST(Calls, AwaitMarksOnlyItsDirectOperand) {
  const auto calls = calls_of("async def f():\n    await gather(one(), two())\n    return await self.client.get(url)\n");
  const std::vector<Call> expected = {
      {"f", "gather", 2, true, false},
      {"f", "one", 2, false, false},
      {"f", "two", 2, false, false},
      {"f", "self.client.get", 3, true, true},
  };
  EXPECT_EQ(calls, expected);
}

}  // namespace
}  // namespace tovik::atlas::parser
