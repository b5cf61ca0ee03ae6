// Files of the user's own: reading one that must be private to the user, and writing
// a file whole under a temporary name that is then renamed over the old one.
#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>

#include "util/expected.h"

namespace vesk_core::platform {

// The content of a regular file owned by the user that nobody else may read or write.
// Errors: the system's text, or why the file is not private.
util::Expected<std::string, std::string> read_private_file(const std::filesystem::path& path);

// Writes `text` to a temporary file beside `path` with permissions `mode`, then renames
// it to `path`, so readers see the old content or the new one, never a part.
util::Expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                        const std::string& text, mode_t mode);

// Creates the folder (with its parents) and makes the folder itself private to the user.
util::Expected<void, std::string> create_private_folder(const std::filesystem::path& path);

}  // namespace vesk_core::platform
