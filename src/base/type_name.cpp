/*
 * These functions turn std::type_info into readable names using the Itanium C++ ABI demangler. For
 * an exception_ptr, they find the thrown type by rethrowing it.
 */
#include "base/type_name.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace murmurel {

std::string qualifiedTypeName(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns memory from malloc, so the unique_ptr releases it with std::free. A
  // status of 0 means demangling succeeded.
  const std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                         std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name());
}

std::string withoutNamespaces(std::string_view qualified) {
  // "::" inside template arguments or "(anonymous namespace)" is not a separator of
  // the outermost name.
  std::size_t depth = 0;
  std::size_t start = 0;
  // Each "::" at depth 0 moves start past it. For "a::(x::y)::B", the "::" inside the parentheses
  // is skipped, which leaves "B".
  for (std::size_t i = 0; i + 1 < qualified.size(); ++i) {
    const char c = qualified[i];
    if (c == '<' || c == '(') ++depth;
    if ((c == '>' || c == ')') && depth > 0) --depth;
    if (depth == 0 && c == ':' && qualified[i + 1] == ':') {
      start = i + 2;
      ++i;
    }
  }
  return std::string(qualified.substr(start));
}

const std::type_info* thrownType(const std::exception_ptr& error) {
  if (!error) return nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return &typeid(e);
  } catch (...) {
    // typeid cannot name a caught value of unknown type, so the ABI call supplies the type of the
    // exception currently being handled.
    return abi::__cxa_current_exception_type();
  }
}

std::string thrownTypeName(const std::exception_ptr& error) {
  const std::type_info* type = thrownType(error);
  return type != nullptr ? withoutNamespaces(qualifiedTypeName(*type)) : std::string("unknown");
}

}  // namespace murmurel
