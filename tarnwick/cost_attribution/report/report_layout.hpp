// The fixed-layout cost attribution report: which pieces it shows, in what order, in what format.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "report/number_format.hpp"
#include "report/report_fields.hpp"

namespace tarnwick::report {

// The variable parts of the report text.
enum class Piece {
    TrainingHours,
    NumGpus,
    GpuType,
    GpuHourlyRate,
    BaselineGpuType,
    BaselineGpuHourlyRate,
    BaselineVram,
    BaselineCost,
    TarnwickVram,
    VramSavings,
    TarnwickCost,
    Overhead,
    SavingsUsd,
    SavingsPct,
};

// The tests that choose lines: each is the truth value of one field.
enum class Condition {
    GpuDowngraded,         // the baseline block and the Tarnwick section's GPU line
    BaselineGpuTypeGiven,  // the baseline block, asked only once GpuDowngraded holds
    OomRisk,               // the status line
};

namespace detail {
// Each piece's field and format, in the order of the enumerators.
struct PieceTraits {
    Piece piece;
    Field field;
    std::optional<FixedFormat> format;
};

inline constexpr std::array<PieceTraits, 14> kPieceTraits{{
    {Piece::TrainingHours, Field::TrainingHours, FixedFormat::TwoDecimals},
    {Piece::NumGpus, Field::NumGpus, std::nullopt},
    {Piece::GpuType, Field::GpuType, std::nullopt},
    {Piece::GpuHourlyRate, Field::GpuHourlyRate, FixedFormat::TwoDecimals},
    {Piece::BaselineGpuType, Field::BaselineGpuType, std::nullopt},
    {Piece::BaselineGpuHourlyRate, Field::BaselineGpuHourlyRate, FixedFormat::TwoDecimals},
    {Piece::BaselineVram, Field::BaselineVramGb, FixedFormat::TwoDecimals},
    {Piece::BaselineCost, Field::BaselineTotalCostUsd, FixedFormat::TwoDecimals},
    {Piece::TarnwickVram, Field::TarnwickVramGb, FixedFormat::TwoDecimals},
    {Piece::VramSavings, Field::VramSavingsGb, FixedFormat::OneDecimal},
    {Piece::TarnwickCost, Field::TarnwickTotalCostUsd, FixedFormat::TwoDecimals},
    {Piece::Overhead, Field::TarnwickOverheadPct, FixedFormat::SignedOneDecimal},
    {Piece::SavingsUsd, Field::CostSavingsUsd, FixedFormat::TwoDecimals},
    {Piece::SavingsPct, Field::CostSavingsPct, FixedFormat::OneDecimal},
}};

}  // namespace detail

// How a piece is shown: a fixed-point format, or std::nullopt for plain text
// (NumGpus, GpuType, BaselineGpuType).
inline std::optional<FixedFormat> piece_format(Piece piece) noexcept {
    return detail::kPieceTraits[static_cast<std::size_t>(piece)].format;
}

// The record field a piece shows.
inline Field piece_field(Piece piece) noexcept { return detail::kPieceTraits[static_cast<std::size_t>(piece)].field; }

// The record field a condition tests.
Field condition_field(Condition condition) noexcept;

// The text of one report as the layout writes it, UTF-32: in a buffer of
// its own while the text fits (as a report with the usual GPU names and
// amounts does), on the heap past it. Appending copies at once; the common
// appends are inline, so that a literal's copy has its size fixed.
class ReportText {
public:
    ReportText() = default;
    ReportText(const ReportText&) = delete;
    ReportText& operator=(const ReportText&) = delete;

    void append(std::u32string_view text) {
        std::memcpy(extend(text.size()), text.data(), text.size() * sizeof(char32_t));
    }
    // Code units of 1, 2 or 4 bytes (the storages of the host's str).
    void append_units(const void* data, std::size_t length, std::size_t unit_size);
    // A number in `format` (number_format.hpp).
    void append_fixed(double value, FixedFormat format) {
        char32_t* room = extend(kShortFixedChars);
        if (const char32_t* end = write_short_fixed(room, value, format)) {
            size_ = static_cast<std::size_t>(end - buffer_);
            return;
        }
        size_ -= kShortFixedChars;
        append_long_fixed(value, format);
    }
    // The decimal digits of an integer.
    void append_integer(long long value) {
        char32_t* room = extend(kIntegerChars);
        size_ = static_cast<std::size_t>(write_integer(room, value) - buffer_);
    }

    std::size_t size() const noexcept { return size_; }
    const char32_t* data() const noexcept { return buffer_; }
    std::u32string str() const { return {buffer_, size_}; }

private:
    static constexpr std::size_t kInlineChars = 1024;

    // Room for `count` more characters at the end; size() grows by `count`.
    char32_t* extend(std::size_t count) {
        if (capacity_ - size_ < count) {
            grow(count);
        }
        char32_t* room = buffer_ + size_;
        size_ += count;
        return room;
    }
    void grow(std::size_t count);
    void append_long_fixed(double value, FixedFormat format);

    std::array<char32_t, kInlineChars> inline_;
    std::u32string heap_;  // the whole text, once it outgrows inline_
    char32_t* buffer_ = inline_.data();
    std::size_t capacity_ = kInlineChars;
    std::size_t size_ = 0;
};

// Supplies the record's fields as the text reaches them: each piece's text
// and each condition's truth value. May throw; render_report then lets the
// exception through and produces nothing.
class FieldSource {
public:
    virtual ~FieldSource() = default;
    virtual void append(ReportText& out, Piece piece) = 0;
    virtual bool holds(Condition condition) = 0;
};

// Renders the report, asking `source` for the pieces and conditions in the
// order they appear in the text (each line's pieces left to right, each
// condition where the text reaches the line it decides), and only for the
// pieces the chosen lines show.
// The text is UTF-32, the widest storage the host's str needs for it (the
// report always holds U+1F4B0), so that it reaches the host without decoding.
void render_report(FieldSource& source, ReportText& out);

// The record's field values, for rendering without a host.
struct ReportValues {
    double training_hours;
    long long num_gpus;
    std::string gpu_type;
    double gpu_hourly_rate;
    double baseline_total_cost_usd;
    double baseline_vram_gb;
    bool baseline_oom_risk;
    double tarnwick_total_cost_usd;
    double tarnwick_vram_gb;
    double tarnwick_overhead_pct;
    double cost_savings_usd;
    double cost_savings_pct;
    double vram_savings_gb;
    std::optional<std::string> baseline_gpu_type;
    std::optional<double> baseline_gpu_hourly_rate;
    bool gpu_downgraded;
};

// Renders the report from plain values, as UTF-8 (the GPU type names are UTF-8 too). Throws std::invalid_argument when
// the baseline block is shown but baseline_gpu_hourly_rate is empty.
std::string render_report(const ReportValues& values);

}  // namespace tarnwick::report
