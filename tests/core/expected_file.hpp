// Reads the expectations the core tests share with the module's tests (tests/expected).
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarnwick::test_data {

// The whole file, byte for byte; throws when it cannot be read.
inline std::string read_expected_file(std::string_view name) {
    // The build passes absolute source paths, so this header knows where it lives.
    const std::filesystem::path path = std::filesystem::path(__FILE__).parent_path().parent_path() / "expected" / name;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A report text: the file without the one newline that ends it.
inline std::string read_expected_report(std::string_view name) {
    std::string text = read_expected_file(name);
    if (text.empty() || text.back() != '\n') {
        throw std::runtime_error(std::string(name) + " does not end in one newline");
    }
    text.pop_back();
    return text;
}

}  // namespace tarnwick::test_data
