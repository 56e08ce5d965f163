#pragma once

#include <memory>

namespace murmurel {

class MainExecutor;

// Hands the Linux facilities to the process-wide crash report collector (the system
// journal's crash and out-of-memory records) and log submitter (libcurl, rtnetlink,
// the UI's executor). The application calls it once at start, before either is used.
void configureLinuxDiagnostics(std::shared_ptr<MainExecutor> mainExecutor);

}  // namespace murmurel
