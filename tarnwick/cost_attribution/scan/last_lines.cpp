#include "scan/last_lines.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "scan/plain_allocator.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnwick::scan {
namespace {

constexpr std::string_view kSchema = R"({"schema": )";
constexpr std::string_view kRunId = R"(, "run_id": ")";
constexpr std::string_view kIdEnd = R"(", )";
constexpr std::string_view kRunIdKey = R"("run_id")";
constexpr std::string_view kScope = R"("scope": ")";
constexpr std::string_view kScopeKey = R"("scope")";
constexpr std::string_view kProcess = R"(process")";

// Run id -> its entry among a block's last lines.
using RunPlaces = std::unordered_map<std::string_view, std::size_t, std::hash<std::string_view>, std::equal_to<>,
                                     PlainAllocator<std::pair<const std::string_view, std::size_t>>>;

// Whether `needle` occurs in `text` from `from`: memmem skips ahead where a
// search for the needle's first byte, a quote, would stop every few bytes.
bool occurs(std::string_view text, std::size_t from, std::string_view needle) {
    return from <= text.size() &&
           ::memmem(text.data() + from, text.size() - from, needle.data(), needle.size()) != nullptr;
}

// Whether a "run_id" key occurs in `text` from `from`. The rest of a line is
// most of it: sixteen bytes at a time, a match is tried only where a quote
// comes before an r.
bool id_key_occurs(std::string_view text, std::size_t from) {
#if defined(__SSE2__)
    const char* at = text.data() + std::min(from, text.size());
    const char* const end = text.data() + text.size();
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i r = _mm_set1_epi8('r');
    for (; end - at > 16; at += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1));
        unsigned candidates = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, quote)) &
                                                    _mm_movemask_epi8(_mm_cmpeq_epi8(next, r)));
        for (; candidates != 0; candidates &= candidates - 1) {
            const auto bit = static_cast<std::size_t>(__builtin_ctz(candidates));
            if (static_cast<std::size_t>(end - at) - bit >= kRunIdKey.size() &&
                std::memcmp(at + bit, kRunIdKey.data(), kRunIdKey.size()) == 0) {
                return true;
            }
        }
    }
    return occurs(text, static_cast<std::size_t>(at - text.data()), kRunIdKey);
#else
    return occurs(text, from, kRunIdKey);
#endif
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
        id_key_occurs(line, quote)) {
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

std::optional<BlockLines> scan_lines(std::string_view block) {
    if (block.empty() || block.back() != '\n') {
        return std::nullopt;
    }
    BlockLines found{0, {}};
    // Run id -> its entry in found.last.
    RunPlaces runs;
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

// `later`, the lines that follow `found` in the block from byte `at`, added
// to it: a run seen in both keeps its place and takes its later line.
void append(BlockLines& found, const BlockLines& later, std::size_t at) {
    RunPlaces runs;
    for (std::size_t i = 0; i < found.last.size(); ++i) {
        runs.emplace(found.last[i].run_id, i);
    }
    for (LastLine last : later.last) {
        last.index += found.count;
        last.start += at;
        last.stop += at;
        const auto entry = runs.find(last.run_id);
        if (entry == runs.end()) {
            found.last.push_back(last);
        } else {
            found.last[entry->second] = last;
        }
    }
    found.count += later.count;
}

}  // namespace

std::optional<BlockLines> last_lines(std::string_view block, std::size_t parts) {
    // Parts end at the first line end from an equal share of the block on.
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (std::size_t part = 1; part < parts && start < block.size(); ++part) {
        const std::size_t newline = block.find('\n', std::max(start, block.size() * part / parts));
        if (newline == std::string_view::npos || newline + 1 == block.size()) {
            break;
        }
        pieces.push_back(block.substr(start, newline + 1 - start));
        start = newline + 1;
    }
    pieces.push_back(block.substr(start));
    std::vector<std::optional<BlockLines>> scanned(pieces.size());
    // A scan fails only for want of memory: that is all a thread hands back.
    std::vector<char> out_of_memory(pieces.size(), 0);
    const auto scan_part = [&](std::size_t i) {
        try {
            scanned[i] = scan_lines(pieces[i]);
        } catch (const std::bad_alloc&) {
            out_of_memory[i] = 1;
        }
    };
    // Each part after the first on a thread of its own while this one scans
    // the first; one the system will not start is scanned here after it.
    std::vector<std::thread> others;
    others.reserve(pieces.size());
    try {
        for (std::size_t i = 1; i < pieces.size(); ++i) {
            others.emplace_back(scan_part, i);
        }
    } catch (const std::system_error&) {
    }
    scan_part(0);
    for (std::size_t i = others.size() + 1; i < pieces.size(); ++i) {
        scan_part(i);
    }
    for (std::thread& other : others) {
        other.join();
    }
    if (std::find(out_of_memory.begin(), out_of_memory.end(), 1) != out_of_memory.end()) {
        throw std::bad_alloc();
    }
    if (!scanned[0]) {
        return std::nullopt;
    }
    BlockLines found = std::move(*scanned[0]);
    std::size_t at = pieces[0].size();
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        if (!scanned[i]) {
            return std::nullopt;
        }
        append(found, *scanned[i], at);
        at += pieces[i].size();
    }
    return found;
}

}  // namespace tarnwick::scan
