#pragma once

#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace murmurel {

// Replaces the file's content atomically and durably: writes a temporary file in the
// same folder, fsyncs it, renames it over the target and fsyncs the folder. Readers
// see either the old or the new content, never a mix, also after a power loss.
// Throws std::system_error; on failure the temporary file is removed.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode = 0600);

}  // namespace murmurel
