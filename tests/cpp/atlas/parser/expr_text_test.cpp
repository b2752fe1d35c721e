// Node readers and expression texts: written forms of type expressions, dotted callee paths,
// annotation names, Annotated dependencies, the stored text of a node (never an address), and
// the messages of failed reads.
#include "atlas/parser/expr_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "atlas/parser/dependencies.h"
#include "atlas/parser/node_access.h"
#include "atlas/parser/parser_fixture.h"

namespace tovik::atlas::parser {
namespace {

using testing::expression;
using testing::PyRef;

// String constants render as their content without quotes, so forward references read like names,
// and an attribute on a call keeps only the attribute. Numbers, lists and calls render as an empty
// string rather than a failure.
TEST(ExprToString, RendersTypeExpressionsAsWritten) {
  struct Case {
    std::string source;
    std::string text;
  };
  const Case cases[] = {
      {"Optional[List[int]]", "Optional[List[int]]"},
      {"Dict[str, Any]", "Dict[str, Any]"},
      {"'Item'", "Item"},
      {"X | None", "X | "},
      {"a + b", "a | b"},
      {"Annotated[int, Field(gt=0)]", "Annotated[int, ]"},
      {"pkg.models.User", "pkg.models.User"},
      {"make().attr", "attr"},
      {"list[tuple[int, 'Fwd']]", "list[tuple[int, Fwd]]"},
      {"1", ""},
      {"[int]", ""},
      {"f(x)", ""},
  };
  for (const Case& c : cases) {
    PyRef node = expression(c.source);
    auto text = expr_to_string(node.get());
    // The reader's result may hold an error, so success is checked before dereferencing.
    ASSERT_TRUE(text) << c.source;
    EXPECT_EQ(*text, c.text) << c.source;
  }
}

// A chain is followed only through names and attributes; at any other node it stops, keeping the
// attributes read so far, so "a[0].b.c" gives "b.c". is_attribute reflects the outermost node, and
// a subscript or lambda gives empty text.
TEST(DottedName, FollowsNameAndAttributeChains) {
  struct Case {
    std::string source;
    std::string text;
    bool is_attribute;
  };
  const Case cases[] = {
      {"a.b.c", "a.b.c", true},     {"foo().bar", "bar", true}, {"x[0]", "", false},
      {"print", "print", false},    {"super().m", "m", true},   {"a[0].b.c", "b.c", true},
      {"(lambda: 1)", "", false},
  };
  for (const Case& c : cases) {
    PyRef node = expression(c.source);
    auto name = dotted_name(node.get());
    ASSERT_TRUE(name) << c.source;
    EXPECT_EQ(name->text, c.text) << c.source;
    EXPECT_EQ(name->is_attribute, c.is_attribute) << c.source;
  }
}

// Names are appended to the caller's vector depth first: a subscript's value before its elements,
// and an attribute's own name before its owner, so "models.User" adds User then models. Annotated
// contributes only its first element, None and string forward references add nothing, and list and
// tuple elements are walked.
TEST(CollectAnnotationNames, DepthFirstWithAttributesBeforeTheirOwners) {
  struct Case {
    std::string source;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"Optional[models.User]", {"Optional", "User", "models"}},
      {"User | None", {"User"}},
      {"Dict[str, List[Item]]", {"Dict", "str", "List", "Item"}},
      {"Annotated[User, Depends(get_user)]", {"Annotated", "User"}},
      {"[A, (B, C)]", {"A", "B", "C"}},
      {"'Item'", {}},
  };
  for (const Case& c : cases) {
    PyRef node = expression(c.source);
    std::vector<std::string> names;
    ASSERT_TRUE(collect_annotation_names(node.get(), names)) << c.source;
    EXPECT_EQ(names, c.names) << c.source;
  }
}

// Annotated, plain or qualified, is scanned in order for the first Depends or Security call,
// itself plain or qualified, skipping other metadata. A plain-name argument comes back as its id,
// any other argument as its dump text. An argument-free Depends, no such element, or a
// non-Annotated expression gives an empty optional inside a successful result.
TEST(AnnotatedDependency, FindsTheFirstDependsOrSecurityElement) {
  struct Case {
    std::string source;
    std::optional<std::string> text;
    bool is_security;
  };
  const Case cases[] = {
      {"Annotated[User, Depends(get_user)]", "get_user", false},
      {"typing.Annotated[User, Security(get_user, scopes=['me'])]", "get_user", true},
      {"Annotated[X, Meta(a), fastapi.Depends(first), Depends(second)]", "first", false},
      {"Annotated[Session, Depends(db.session)]",
       "Attribute(value=Name(id='db', ctx=Load()), attr='session', ctx=Load())", false},
      {"Annotated[User, Depends()]", std::nullopt, false},
      {"Annotated[int, 'meta']", std::nullopt, false},
      {"List[int]", std::nullopt, false},
      {"User", std::nullopt, false},
  };
  for (const Case& c : cases) {
    PyRef node = expression(c.source);
    auto found = annotated_dependency(node.get());
    ASSERT_TRUE(found) << c.source;
    ASSERT_EQ(found->has_value(), c.text.has_value()) << c.source;
    if (*found) {
      EXPECT_EQ((*found)->text, *c.text) << c.source;
      EXPECT_EQ((*found)->is_security, c.is_security) << c.source;
    }
  }
}

// The stored text of a node is what ast.dump gives: compare with the interpreter's own.
TEST(ExprRepr, IsTheDumpOfTheNodeWithoutAnyAddress) {
  // The sources cover escapes in strings and bytes, float and complex constants, the ellipsis,
  // nested format specs, every parameter kind, comprehensions, dict unpacking, slices, walrus,
  // unary and ternary forms and starred call arguments.
  const std::string sources[] = {
      "None",
      "Depends(get_db)",
      "Optional[List[int]]",
      "'quote \\' and \" and \\\\ and \\n and \\u00e9'",
      "b'\\x00\\xff'",
      "1.5e300",
      "2j",
      "...",
      "True",
      "f'{x!r:>{width}}'",
      "lambda a, /, b=1, *c, d, e=2, **f: a",
      "[i for i in range(3) if i]",
      "{**base, 'k': v}",
      "a[1:2, ::3]",
      "(x := 1)",
      "not -x",
      "a if b else c",
      "f(*args, key=value, **kw)",
      "await_ == (yield_ is not None)",
  };
  // The interpreter's ast.dump is fetched once and called on each parsed node to give the expected
  // text.
  PyRef ast = PyRef::steal(PyImport_ImportModule("ast"));
  PyRef dump = PyRef::steal(PyObject_GetAttrString(ast.get(), "dump"));
  for (const std::string& source : sources) {
    PyRef node = expression(source);
    auto text = expr_repr(node.get());
    ASSERT_TRUE(text) << source;
    PyRef expected = PyRef::steal(PyObject_CallOneArg(dump.get(), node.get()));
    ASSERT_TRUE(expected);
    // The UTF-8 buffer belongs to expected, which lives to the end of the iteration, so the
    // comparison reads valid memory.
    EXPECT_EQ(*text, PyUnicode_AsUTF8(expected.get())) << source;
    // A default object repr carries a memory address that differs between runs, so stored text
    // must never contain one.
    EXPECT_EQ(text->find(" object at 0x"), std::string::npos) << source;
  }
  EXPECT_EQ(*expr_repr(expression("get_db").get()), "Name(id='get_db', ctx=Load())");
}

// An object that is not an ast node falls back to its ordinary repr, 42 to "42".
TEST(ExprRepr, KeepsAnOrdinaryRepr) {
  PyRef number = PyRef::steal(PyLong_FromLong(42));
  auto text = expr_repr(number.get());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "42");
}

// The read succeeds in both cases: the annotated argument gives the dump of int, and the bare one
// an empty optional rather than an error.
TEST(AnnotationRepr, AbsentWithoutAnnotation) {
  PyRef function = testing::parse_node("def f(a: int, b): pass");
  PyRef arguments = PyRef::steal(PyObject_GetAttrString(function.get(), "args"));
  PyRef args = PyRef::steal(PyObject_GetAttrString(arguments.get(), "args"));
  auto annotated = annotation_repr(PyList_GetItem(args.get(), 0));
  auto bare = annotation_repr(PyList_GetItem(args.get(), 1));
  ASSERT_TRUE(annotated && bare);
  EXPECT_EQ(*annotated, "Name(id='int', ctx=Load())");
  EXPECT_EQ(*bare, std::nullopt);
}

// Reader failures come back as a ParseError with an empty path and a message joining the reader's
// own text, the attribute name, and the interpreter's exception type and text. A None attribute is
// a failure for the string reader, not an empty value.
TEST(NodeReaders, FailuresCarryTheInterpretersText) {
  PyRef statement = testing::parse_node("import a");
  PyRef names = PyRef::steal(PyObject_GetAttrString(statement.get(), "names"));
  PyObject* alias = PyList_GetItem(names.get(), 0);
  // Attribute names are passed as interned string objects; nothing is not an attribute of alias,
  // which drives the AttributeError cases.
  PyRef asname = PyRef::steal(PyUnicode_InternFromString("asname"));
  PyRef missing = PyRef::steal(PyUnicode_InternFromString("nothing"));
  PyRef name = PyRef::steal(PyUnicode_InternFromString("name"));

  struct Case {
    std::string label;
    core::AtlasError error;
    std::string message;
  };
  const Case cases[] = {
      {"none_as_text", get_str_attr(alias, asname.get()).error(),
       "Failed to extract string from 'asname': TypeError: 'NoneType' object cannot be cast as 'str'"},
      {"missing_text", get_str_attr(alias, missing.get()).error(),
       "Failed to get attribute 'nothing': AttributeError: 'alias' object has no attribute 'nothing'"},
      {"text_as_int", get_int_attr(alias, name.get()).error(),
       "Failed to extract int from 'name': TypeError: 'str' object cannot be interpreted as an integer"},
      {"missing_int", get_int_attr(alias, missing.get()).error(),
       "Failed to get attribute 'nothing': AttributeError: 'alias' object has no attribute 'nothing'"},
  };
  for (const Case& c : cases) {
    const auto* error = c.error.get<core::atlas_errors::ParseError>();
    ASSERT_NE(error, nullptr) << c.label;
    EXPECT_TRUE(error->path.empty()) << c.label;
    EXPECT_EQ(error->message, c.message) << c.label;
  }
  // node_type gives the node's class name, and name_id gives an id only for a Name node, with an
  // empty optional rather than an error otherwise.
  EXPECT_EQ(*get_str_attr(alias, name.get()), "a");
  EXPECT_EQ(*node_type(statement.get()), "Import");
  EXPECT_EQ(name_id(expression("x")), "x");
  EXPECT_EQ(name_id(expression("1")), std::nullopt);
  // No Python error may stay pending after the failed reads above.
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

}  // namespace
}  // namespace tovik::atlas::parser
