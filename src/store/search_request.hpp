// One search as the store takes it when several are answered together.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tavrinel {

struct SearchRequest {
    std::string query;
    std::optional<std::vector<float>> vector;
    std::optional<std::string> source_id;
    std::optional<std::string> kind;
    std::size_t limit = 0;
};

}  // namespace tavrinel
