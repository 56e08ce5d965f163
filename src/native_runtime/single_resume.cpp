/*
 * Logs the warning a finisher leaves when another has already resumed the waiting request, tagged
 * with its operation.
 */
#include "native_runtime/single_resume.h"

#include <nlohmann/json.hpp>

#include "diagnostics/logger.h"

namespace murmurel {

void logNativeWorkerClientDuplicateReply(Logger& logger, std::string_view operation) {
  logger.log(Logger::Level::warn, Logger::Component::service, "native_worker_client_duplicate_reply_ignored",
             nlohmann::json{{"operation", operation}});
}

}  // namespace murmurel
