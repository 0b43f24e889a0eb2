#include "scan/last_lines.hpp"

#include <cstring>
#include <unordered_map>

namespace tarnwick::scan {
namespace {

constexpr std::string_view kSchema = R"({"schema": )";
constexpr std::string_view kRunId = R"(, "run_id": ")";
constexpr std::string_view kIdEnd = R"(", )";
constexpr std::string_view kRunIdKey = R"("run_id")";
constexpr std::string_view kScope = R"("scope": ")";
constexpr std::string_view kScopeKey = R"("scope")";
constexpr std::string_view kProcess = R"(process")";

// Whether `needle` occurs in `text` from `from`: memmem skips ahead where a
// search for the needle's first byte, a quote, would stop every few bytes.
bool occurs(std::string_view text, std::size_t from, std::string_view needle) {
    return from <= text.size() &&
           ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size()) != nullptr;
}

// How often `byte` occurs in `text`: braces are a few a line, and memchr
// passes over the bytes between them many at a time.
std::size_t occurrences(std::string_view text, char byte) {
    std::size_t count = 0;
    const char* at = text.data();
    const char* const end = at + text.size();
    while (const void* found = std::memchr(at, byte, static_cast<std::size_t>(end - at))) {
        ++count;
        at = static_cast<const char*>(found) + 1;
    }
    return count;
}

// The id of a line of the writer's shape, or nothing.
std::optional<std::string_view> written_id(std::string_view line) {
    if (!line.starts_with(kSchema)) {
        return std::nullopt;
    }
    std::size_t at = kSchema.size();
    const std::size_t digits = at;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') {
        ++at;
    }
    if (at == digits || line.substr(at, kRunId.size()) != kRunId) {
        return std::nullopt;
    }
    at += kRunId.size();
    const std::size_t quote = line.find('"', at);
    if (quote == std::string_view::npos || line.substr(quote, kIdEnd.size()) != kIdEnd ||
        line.size() < quote + kIdEnd.size() + 1 || line.back() != '}') {
        return std::nullopt;
    }
    const std::string_view id = line.substr(at, quote - at);
    if (std::memchr(line.data(), '\\', line.size()) != nullptr || occurrences(line, '{') != occurrences(line, '}') ||
        occurs(line, quote, kRunIdKey)) {
        return std::nullopt;
    }
    return id;
}

// Whether the scope after the id is "process", and the only scope.
bool is_process(std::string_view line, std::size_t from) {
    const std::size_t scope = line.find(kScope, from);
    return scope != std::string_view::npos && line.substr(scope + kScope.size()).starts_with(kProcess) &&
           !occurs(line, scope + kScopeKey.size(), kScopeKey);
}

}  // namespace

std::optional<BlockLines> last_lines(std::string_view block) {
    if (block.empty() || block.back() != '\n') {
        return std::nullopt;
    }
    BlockLines found{0, {}};
    // Run id -> its entry in found.last.
    std::unordered_map<std::string_view, std::size_t> runs;
    std::size_t start = 0;
    while (start < block.size()) {
        const std::size_t newline = block.find('\n', start);
        const std::string_view line = block.substr(start, newline - start);
        const std::optional<std::string_view> id = written_id(line);
        if (!id) {
            return std::nullopt;
        }
        const LastLine last{*id, found.count, start, newline + 1, false};
        const auto [entry, added] = runs.try_emplace(*id, found.last.size());
        if (added) {
            found.last.push_back(last);
        } else {
            found.last[entry->second] = last;
        }
        ++found.count;
        start = newline + 1;
    }
    // Only a run's last line needs its scope.
    for (LastLine& last : found.last) {
        const std::string_view line = block.substr(last.start, last.stop - 1 - last.start);
        const std::size_t after_id =
            static_cast<std::size_t>(last.run_id.data() - line.data()) + last.run_id.size() + kIdEnd.size();
        last.process = is_process(line, after_id);
    }
    return found;
}

}  // namespace tarnwick::scan
