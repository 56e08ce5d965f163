#include "worker/worker_error_code.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "native_runtime/protocol/native_runtime_error.h"

namespace murmurel {
namespace {

std::string unqualified(std::string name) {
  // Drop the namespaces of the outermost name, leaving template arguments alone.
  const std::size_t bracket = name.find('<');
  const std::size_t colons = name.rfind("::", bracket);
  if (colons != std::string::npos) name.erase(0, colons + 2);
  return name;
}

std::string typeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   std::free);
  return unqualified(status == 0 && demangled ? std::string(demangled.get()) : std::string(type.name()));
}

// The dynamic type of the exception held by `error`.
std::string thrownTypeName(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return typeName(typeid(e));
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type ? typeName(*type) : std::string("unknown");
  }
}

}  // namespace

std::string workerErrorCode(const std::exception_ptr& error) {
  if (!error) return "unknown";
  try {
    std::rethrow_exception(error);
  } catch (const NativeRuntimeException& e) {
    return std::string(toString(e.error()));
  } catch (...) {
    return thrownTypeName(error);
  }
}

std::string workerErrorDetail(const std::exception_ptr& error) {
  if (!error) return "unknown";
  try {
    std::rethrow_exception(error);
  } catch (const NativeRuntimeException& e) {
    return std::string(toString(e.error()));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return thrownTypeName(error);
  }
}

}  // namespace murmurel
