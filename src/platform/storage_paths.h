// The per-user folders of the service: log files, the cache, the configuration.
// Neither function creates its folder; each is absent when it cannot be determined.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/user_folders.h"

namespace vesk_core {

// data home / Thorneval / Qo Zizurada / logs.
std::optional<std::filesystem::path> log_dir(
    const platform::UserFolders& folders = platform::system_user_folders());
// cache home / Thorneval / Qo Zizurada.
std::optional<std::filesystem::path> cache_dir(
    const platform::UserFolders& folders = platform::system_user_folders());
// config home / Thorneval / Qo Zizurada: the server's key and other private settings.
std::optional<std::filesystem::path> config_dir(
    const platform::UserFolders& folders = platform::system_user_folders());

}  // namespace vesk_core
