#include "testing/testdata.h"

#include <cstdlib>

namespace murmurel::testing {

std::optional<std::filesystem::path> testdataFile(std::string_view name) {
  const char* folder = std::getenv("MURMUREL_TESTDATA_DIR");
  if (folder == nullptr || *folder == '\0') return std::nullopt;
  std::filesystem::path file = std::filesystem::path(folder) / name;
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
  return file;
}

}  // namespace murmurel::testing
