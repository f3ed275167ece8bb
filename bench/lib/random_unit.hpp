// A random unit vector of the embedding's dimension, for the benches' items
// and queries.
#pragma once

#include <cmath>
#include <random>
#include <vector>

#include "store/extracted.hpp"

namespace tavrinel {

inline std::vector<float> random_unit(std::mt19937& rng) {
    std::normal_distribution<float> normal;
    std::vector<float> v(EMBEDDING_DIM);
    double sum = 0;
    for (auto& x : v) {
        x = normal(rng);
        sum += double(x) * x;
    }
    float scale = static_cast<float>(1.0 / std::sqrt(sum));
    for (auto& x : v) x *= scale;
    return v;
}

}  // namespace tavrinel
