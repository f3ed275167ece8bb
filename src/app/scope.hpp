// Where the scope checks of artifacts are anchored.
#pragma once

#include <filesystem>

#include "app/app_state.hpp"

namespace tavrinel {

// The data directory as resolved once at start, so that a data directory whose
// path passes through a symbolic link still holds its own artifacts. Falls back
// to the lexical path when no resolved one was recorded.
inline const std::filesystem::path& scope_root(const AppState& app) {
    return app.data_dir_resolved.empty() ? app.data_dir : app.data_dir_resolved;
}

}  // namespace tavrinel
