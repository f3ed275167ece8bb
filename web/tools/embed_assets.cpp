// Build-time generator: turns the browser client's files into one C++ source,
// so the engine serves them from memory and never reads web files at run time.
//
// Usage: embed_assets OUTPUT.cpp NAME=FILE [NAME=FILE ...]
// Each NAME becomes `std::string_view tavrinel::web_assets::NAME()`. A NAME
// given again right after itself is one asset: its files joined in the order
// given, with a newline between each two (the client's script is kept by area).
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

bool read_whole(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

void write_bytes(std::ostream& out, const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string line;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        line += "0x";
        line += digits[b >> 4];
        line += digits[b & 15];
        line += ',';
        if (line.size() >= 96) {
            out << line << '\n';
            line.clear();
        }
    }
    out << line << '\n';
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: embed_assets OUTPUT.cpp NAME=FILE...\n";
        return 2;
    }
    std::ostringstream out;
    out << "// Generated from web/ at build time; do not edit.\n"
           "#include \"web_assets.hpp\"\n\n"
           "namespace tavrinel::web_assets {\nnamespace {\n";
    std::vector<std::pair<std::string, std::string>> assets;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto eq = arg.find('=');
        if (eq == std::string::npos || eq == 0) {
            std::cerr << "embed_assets: expected NAME=FILE, got " << arg << '\n';
            return 2;
        }
        const std::string name = arg.substr(0, eq);
        std::string bytes;
        if (!read_whole(arg.substr(eq + 1), bytes)) {
            std::cerr << "embed_assets: cannot read " << arg.substr(eq + 1) << '\n';
            return 1;
        }
        if (!assets.empty() && assets.back().first == name) {
            assets.back().second += '\n';
            assets.back().second += bytes;
        } else {
            assets.emplace_back(name, std::move(bytes));
        }
    }
    for (const auto& [name, bytes] : assets) {
        // One extra zero byte keeps an empty file a valid array; it is not part of the view.
        out << "const unsigned char " << name << "_bytes[] = {\n";
        write_bytes(out, bytes);
        out << "0x00};\nconstexpr std::size_t " << name << "_size = " << bytes.size() << ";\n\n";
    }
    out << "}  // namespace\n\n";
    for (const auto& [name, bytes] : assets) {
        out << "std::string_view " << name << "() {\n    return {reinterpret_cast<const char*>(" << name
            << "_bytes), " << name << "_size};\n}\n\n";
    }
    out << "}  // namespace tavrinel::web_assets\n";

    std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
    file << out.str();
    file.close();
    if (!file) {
        std::cerr << "embed_assets: cannot write " << argv[1] << '\n';
        return 1;
    }
    return 0;
}
