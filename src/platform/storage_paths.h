// The per-user folders of the service: log files, the cache, the configuration.
// Neither function creates its folder; each is absent when it cannot be determined.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/user_folders.h"

namespace vesk_core {

// data home / Thorneval / Qo Zizurada / logs (a packaged app: its LocalFolder / logs).
std::optional<std::filesystem::path> log_dir(
    const platform::UserFolders& folders = platform::system_user_folders());
// cache home / Thorneval / Qo Zizurada (a packaged app: its LocalCacheFolder).
std::optional<std::filesystem::path> cache_dir(
    const platform::UserFolders& folders = platform::system_user_folders());
// config home / Thorneval / Qo Zizurada: the server's key and other private settings.
std::optional<std::filesystem::path> config_dir(
    const platform::UserFolders& folders = platform::system_user_folders());

// A packaged app's folder of the named kind ("LocalFolder" or "LocalCacheFolder").
std::optional<std::filesystem::path> uwp_folder(std::string_view kind,
                                                const platform::UserFolders& folders);

}  // namespace vesk_core
