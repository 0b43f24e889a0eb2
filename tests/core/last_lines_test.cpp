// The block scan: which blocks it answers for, and each run's last line in them.
#include "scan/last_lines.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using tarnwick::scan::last_lines;

std::string line(std::string_view id, std::string_view scope = "process", std::string_view extra = "") {
    return std::string(R"({"schema": 2, "run_id": ")") + std::string(id) + R"(", "status": "running", )" +
           std::string(extra) + R"("measured": {"a": true}, "scope": ")" + std::string(scope) + "\"}\n";
}

TEST(LastLines, EachRunsLastLineInTheOrderOfItsFirst) {
    const std::string block = line("a") + line("b", "rank") + line("a") + line("c", "job") + line("b", "rank");
    const auto found = last_lines(block);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->count, 5U);
    ASSERT_EQ(found->last.size(), 3U);
    const std::vector<std::pair<std::string_view, std::size_t>> expected{{"a", 2}, {"b", 4}, {"c", 3}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto& last = found->last[i];
        EXPECT_EQ(last.run_id, expected[i].first);
        EXPECT_EQ(last.index, expected[i].second);
        const std::string_view whole = std::string_view(block).substr(last.start, last.stop - last.start);
        EXPECT_TRUE(whole.ends_with("}\n"));
        EXPECT_NE(whole.find(std::string("\"run_id\": \"") + std::string(last.run_id) + "\""), std::string_view::npos);
    }
    EXPECT_TRUE(found->last[0].process);
    EXPECT_FALSE(found->last[1].process);  // rank
    EXPECT_FALSE(found->last[2].process);  // job
}

TEST(LastLines, ScopeIsProcessOnlyWhenItIsTheOnlyOne) {
    const std::string twice = R"({"schema": 2, "run_id": "x", "scope": "process", "scope": "rank"})"
                              "\n";
    const std::string none = R"({"schema": 2, "run_id": "x", "status": "running"})"
                             "\n";
    const std::string before_id = R"({"schema": 2, "run_id": "x", "a": 1, "scope": "processing"})"
                                  "\n";
    for (const std::string& block : {twice, none, before_id}) {
        const auto found = last_lines(block);
        ASSERT_TRUE(found.has_value()) << block;
        EXPECT_FALSE(found->last.at(0).process) << block;
    }
}

// Each block holds one good line and then a line the scan must leave to the
// line-by-line reader.
class Declines : public ::testing::TestWithParam<std::string> {};

TEST_P(Declines, ABlockWithOneLineOfAnotherShape) {
    const std::string block = line("good") + GetParam();
    EXPECT_FALSE(last_lines(block).has_value()) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(
    LastLines, Declines,
    ::testing::Values(
        std::string("\n"),                                                                   // an empty line
        std::string("{\"schema\": 2, \"run_id\": \"torn\", \"measured\": {\"a\": true}\n"),  // no closing brace
        std::string(
            "{\"schema\": 2, \"run_id\": \"t\", \"x\": 1, \"measured\": {\"a\": true}\n"),  // torn after an inner }
        std::string("{\"schema\": 2, \"run_id\": \"t\", \"n\": \"a\\\"b\"}\n"),             // an escape
        std::string("{\"schema\": 2, \"run_id\": \"t\", \"run_id\": \"u\"}\n"),             // a second id
        std::string("{\"schema\": x, \"run_id\": \"t\", \"a\": 1}\n"),                      // no digits
        std::string("{\"schema\": 2,  \"run_id\": \"t\", \"a\": 1}\n"),                     // not the writer's spacing
        std::string("{\"schema\": 2, \"run_id\": \"t\"}\n"),                                // nothing after the id
        std::string("{\"schema\": 2, \"run_id\": \"t\n\", \"a\": 1}\n"),                    // an id across lines
        std::string("[1, 2]\n"),                                                            // not an object
        std::string("{\"schema\": 2, \"run_id\": \"t\", \"a\": 1}")));                      // no newline at the end

// A second "run_id" anywhere in a line, at every place relative to the
// sixteen-byte steps of the search, and keys that only begin like it.
TEST(LastLines, ASecondRunIdIsFoundWhereverItIs) {
    for (std::size_t pad = 0; pad < 48; ++pad) {
        const std::string padding = "\"pad\": \"" + std::string(pad, 'x') + "\", ";
        const std::string near_misses = R"("run_i": 1, "run_idx": 2, "rank": 3, "r": "run_ids", )";
        EXPECT_TRUE(last_lines(line("a", "process", padding + near_misses)).has_value()) << pad;
        const std::string second = padding + R"("run_id": "b", )";
        EXPECT_FALSE(last_lines(line("a", "process", second)).has_value()) << pad;
        EXPECT_FALSE(last_lines(line("a", "process", second + std::string(pad, ' '))).has_value()) << pad;
    }
}

TEST(LastLines, AnEmptyBlockIsNoBlockOfLines) {
    for (std::size_t parts : {1U, 3U}) {
        EXPECT_FALSE(last_lines("", parts).has_value());
    }
}

// Runs interleaved as concurrent writers leave them, lines of different
// lengths, runs that end in one part and go on in the next: the block cut
// into any number of parts answers as it does whole, and declines whole
// wherever one part would.
TEST(LastLines, AnyNumberOfPartsGivesTheSameAnswer) {
    std::string block;
    for (int i = 0; i < 400; ++i) {
        const std::string id = "run" + std::to_string((i * 7) % 13);
        const std::size_t pad = static_cast<std::size_t>(i % 17);
        const std::string extra = pad == 0 ? "" : "\"pad\": \"" + std::string(pad, 'x') + "\", ";
        block += line(id, i % 5 == 0 ? "rank" : "process", extra);
    }
    const auto whole = last_lines(block);
    ASSERT_TRUE(whole.has_value());
    ASSERT_EQ(whole->count, 400U);
    for (std::size_t parts : {2U, 3U, 7U, 400U, 1000U}) {
        const auto cut = last_lines(block, parts);
        ASSERT_TRUE(cut.has_value()) << parts;
        EXPECT_EQ(cut->count, whole->count) << parts;
        EXPECT_EQ(cut->last, whole->last) << parts;
    }
    // One line of another shape in the last part, or the first.
    for (const std::string& spoiled : {block + "{\"torn\n", "[]\n" + block}) {
        for (std::size_t parts : {1U, 2U, 7U}) {
            EXPECT_FALSE(last_lines(spoiled, parts).has_value()) << parts;
        }
    }
}

}  // namespace
