// Where each run's last line is in a block of a results file, for blocks whose
// every line has the writer's shape: the run's id read from the line's start,
// with no JSON parsed.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace tarnwick::scan {

struct LastLine {
    std::string_view run_id;  // within the block
    std::size_t index;        // the line's number in the block, from 0
    std::size_t start;        // the line's first byte
    std::size_t stop;         // just past its newline
    bool process;             // its scope is "process": no rank's or job's

    bool operator==(const LastLine&) const = default;
};

struct BlockLines {
    std::size_t count;           // lines in the block
    std::vector<LastLine> last;  // each run's last line, in the order of its first
};

// `block` is whole lines, each ending in a newline. Every line must have the
// writer's shape:
//   {"schema": DIGITS, "run_id": "ID", ... }
// the id without a quote, the line ending in a closing brace, no backslash
// (every quote starts or ends a string, and no escape spells a key), as many
// braces opened as closed (a line torn just after an inner object's end has
// fewer), and no second "run_id". Nothing when some line lacks it: that
// block is judged line by line.
//
// The block is scanned in up to `parts` parts at once, one thread each, with
// the same answer whatever their number.
std::optional<BlockLines> last_lines(std::string_view block, std::size_t parts = 1);

}  // namespace tarnwick::scan
