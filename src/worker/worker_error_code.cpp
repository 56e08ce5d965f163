/*
 * Turns a captured exception into log text by rethrowing it and matching catch clauses in order. A
 * null pointer gives "unknown", and errors that match no more specific clause fall back to the
 * name of the thrown type.
 */
#include "worker/worker_error_code.h"

#include "base/type_name.h"
#include "native_runtime/protocol/native_runtime_error.h"

namespace murmurel {

std::string workerErrorCode(const std::exception_ptr& error) {
  if (!error) return "unknown";
  try {
    std::rethrow_exception(error);
  } catch (const NativeRuntimeException& e) {
    // Caught before std::exception, so the runtime's own errors give their code text rather than
    // what().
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
