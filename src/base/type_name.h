#pragma once

// Type names for logs and error codes: an error that carries no code of its own is
// named by the type of what was thrown.

#include <exception>
#include <string>
#include <string_view>
#include <typeinfo>

namespace murmurel {

// "murmurel::detail::Foo<int>"; the mangled name when it cannot be demangled.
std::string qualifiedTypeName(const std::type_info& type);

// "murmurel::detail::Foo<int>" -> "Foo<int>": the namespaces and enclosing classes of
// the outermost name go, template arguments stay as they are.
std::string withoutNamespaces(std::string_view qualified);

// The dynamic type of what `error` holds (of any type, not only std::exception);
// nullptr for no error or a type the runtime cannot tell.
const std::type_info* thrownType(const std::exception_ptr& error);

// withoutNamespaces of the thrown type's name; "unknown" where thrownType has none.
std::string thrownTypeName(const std::exception_ptr& error);

}  // namespace murmurel
