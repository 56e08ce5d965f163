#pragma once

#include <exception>
#include <string>

namespace murmurel {

// How the worker's log names an error: a NativeRuntimeException by its code text, any
// other error by the name of its type without namespaces ("NativeFailure",
// "CancellationError"), whatever its payload.
std::string workerErrorCode(const std::exception_ptr& error);

// The error as text: a NativeRuntimeException's code text, another exception's what(),
// and the type name for anything that is not a std::exception.
std::string workerErrorDetail(const std::exception_ptr& error);

}  // namespace murmurel
