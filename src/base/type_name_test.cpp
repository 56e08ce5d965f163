/*
 * Table tests for exception type names. They check the dynamic type, values not derived from
 * std::exception, template arguments that keep their namespaces, and nested types stripped down to
 * their own name.
 */
#include "base/type_name.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace murmurel {
namespace {

struct PlainError : std::runtime_error {
  PlainError() : std::runtime_error("plain") {}
};

// The demangled name of Outer<int>::Inner is "Outer<int>::Inner". Its last "::" is at depth 0, so
// only "Inner" is left.
template <typename T>
struct Outer {
  struct Inner {};
};

TEST(TypeName, NamesTheThrownTypeWithoutItsNamespaces) {
  struct Row {
    std::exception_ptr error;
    std::string name;
  };
  const Row rows[] = {
      // The dynamic type, not the one it was caught as.
      {std::make_exception_ptr(std::out_of_range("index")), "out_of_range"},
      {std::make_exception_ptr(PlainError()), "PlainError"},
      // Not derived from std::exception.
      {std::make_exception_ptr(42), "int"},
      // Template arguments keep their namespaces.
      {std::make_exception_ptr(Outer<PlainError>()), "Outer<murmurel::(anonymous namespace)::PlainError>"},
      {std::make_exception_ptr(Outer<int>::Inner()), "Inner"},
      {nullptr, "unknown"},
  };
  for (const Row& row : rows) EXPECT_EQ(thrownTypeName(row.error), row.name);
}

TEST(TypeName, QualifiedNamesKeepTheirNamespaces) {
  // Anonymous namespaces demangle as "(anonymous namespace)". The parentheses in that name
  // exercise the depth tracking in withoutNamespaces.
  EXPECT_EQ(qualifiedTypeName(typeid(PlainError)), "murmurel::(anonymous namespace)::PlainError");
  EXPECT_EQ(withoutNamespaces("murmurel::(anonymous namespace)::PlainError"), "PlainError");
  EXPECT_EQ(withoutNamespaces("Plain"), "Plain");
  EXPECT_EQ(thrownType(nullptr), nullptr);
}

}  // namespace
}  // namespace murmurel
