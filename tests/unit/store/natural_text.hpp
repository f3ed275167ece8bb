// Natural text for the tests of the keyword ranking: passages of this
// machine's licence texts, and generated sentences whose words follow Zipf's
// law (stop words first, with capitals, diacritics, apostrophes, digits,
// punctuation and forms FTS5 folds together).
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace tavrinel {

// Words in the order of how often they are drawn (Zipf: the k-th about 1/k as
// often as the first), stop words first, then forms FTS5 folds together.
inline const char* const kWords[] = {
    "the", "of", "and", "to", "a", "in", "is", "that", "for", "it", "you", "with", "as", "on", "be", "this",
    "not", "or", "by", "are", "file", "program", "License", "what", "does", "how", "can", "which", "if", "do",
    "software", "copy", "source", "code", "WARRANTY", "warranty,", "Program.", "directory", "option", "user",
    "café", "CAFÉ", "naïve", "Über", "über", "résumé", "don't", "it's", "x86-64", "GPL-2", "e.g.", "2024",
    "1.5", "permissions", "modify", "distribute", "terms", "conditions", "version", "free", "foundation",
    "archive", "compress", "terminal", "background", "exit", "status", "zero", "network", "port", "listening",
    "encoding", "character", "compiler", "variable", "regular", "expression", "sort", "column", "lines",
    "日本語", "テキスト", "ΑΒΓ", "straße", "ﬁle", "Ω", "naïvely", "co-operation", "(see", "section)", "—",
};
inline constexpr std::size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

class Zipf {
public:
    explicit Zipf(unsigned seed) : rng_(seed) {
        double total = 0;
        for (std::size_t k = 0; k < kWordCount; ++k) total += 1.0 / static_cast<double>(k + 1);
        double sum = 0;
        for (std::size_t k = 0; k < kWordCount; ++k) {
            sum += 1.0 / static_cast<double>(k + 1) / total;
            cumulative_.push_back(sum);
        }
    }
    std::string word() {
        double u = std::uniform_real_distribution<double>(0, 1)(rng_);
        std::size_t k = std::lower_bound(cumulative_.begin(), cumulative_.end(), u) - cumulative_.begin();
        return kWords[std::min(k, kWordCount - 1)];
    }
    std::string sentence(std::size_t words) {
        std::string s;
        for (std::size_t i = 0; i < words; ++i) s += (i ? " " : "") + word();
        return s;
    }
    // Questions as people ask them: stop words, a few content words, now and
    // then a word twice or a bit of punctuation alone.
    std::string question() {
        static const char* const starts[] = {"what does the", "how do I", "is there a", "can you", "why is the",
                                             "which of the", "where is", "what's the"};
        std::string q = starts[rng_() % 8];
        std::size_t n = 2 + rng_() % 8;
        for (std::size_t i = 0; i < n; ++i) q += " " + word();
        if (rng_() % 5 == 0) q += " the the";
        if (rng_() % 7 == 0) q += " ?";
        if (rng_() % 6 == 0) q += " \"quoted\" say\"hi";
        return q;
    }
    std::mt19937& rng() { return rng_; }

private:
    std::mt19937 rng_;
    std::vector<double> cumulative_;
};

// Passages of the licence texts, 200 to 600 characters each.
inline std::vector<std::string> licence_passages() {
    std::vector<std::string> out;
    const std::filesystem::path dir = "/usr/share/common-licenses";
    std::error_code ec;
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
        if (entry.is_regular_file() && !entry.is_symlink()) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        std::string all = text.str();
        for (std::size_t at = 0; at + 200 < all.size();) {
            std::size_t end = all.rfind(' ', at + 600);
            if (end == std::string::npos || end <= at + 200) end = std::min(all.size(), at + 600);
            out.push_back(all.substr(at, end - at));
            at = end;
        }
    }
    return out;
}

}  // namespace tavrinel
