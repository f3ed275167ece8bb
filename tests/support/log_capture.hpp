// The log lines written while a test runs, in place of the engine's writer.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"

namespace tavrinel::test_support {

// Log lines written while it lives (without colour); afterwards nothing is written.
class LogCapture {
public:
    LogCapture() {
        set_log_writer([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        }, false);
    }
    ~LogCapture() { set_log_writer([](std::string_view) {}, false); }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Lines holding every one of `parts`.
    std::vector<std::string> matching(const std::vector<std::string>& parts) const {
        std::vector<std::string> out;
        for (const auto& line : lines()) {
            bool all = true;
            for (const auto& part : parts) all = all && line.find(part) != std::string::npos;
            if (all) out.push_back(line);
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace tavrinel::test_support
