// The report layout, written once and fed by any FieldSource (host record or plain values).
#include "report/report_layout.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "report/utf.hpp"

namespace tarnwick::report {

using namespace std::string_view_literals;

namespace {

using detail::kPieceTraits;
using detail::PieceTraits;

struct ConditionTraits {
    Condition condition;
    Field field;
};

constexpr std::array<ConditionTraits, 3> kConditionTraits{{
    {Condition::GpuDowngraded, Field::GpuDowngraded},
    {Condition::BaselineGpuTypeGiven, Field::BaselineGpuType},
    {Condition::OomRisk, Field::BaselineOomRisk},
}};

// Lookups index a table by the enumerator, so its rows must follow the enum order.
template <typename Traits, std::size_t Size, typename Key>
constexpr bool follows_enum(const std::array<Traits, Size>& table, Key Traits::*key) {
    for (std::size_t i = 0; i < Size; ++i) {
        if (static_cast<std::size_t>(table[i].*key) != i) {
            return false;
        }
    }
    return true;
}
static_assert(follows_enum(kPieceTraits, &PieceTraits::piece));
static_assert(follows_enum(kConditionTraits, &ConditionTraits::condition));
static_assert(static_cast<std::size_t>(Piece::SavingsPct) + 1 == kPieceTraits.size());
static_assert(static_cast<std::size_t>(Condition::OomRisk) + 1 == kConditionTraits.size());

// Non-ASCII characters spelled as code points, independent of the source charset.
constexpr std::u32string_view kRule = U"============================================================";
static_assert(kRule.size() == 60);
constexpr std::u32string_view kTimes = U"\u00D7 ";  // "× "
constexpr std::u32string_view kOomLine = U"    Status: \u26A0 OOM RISK \u2014 would need bigger GPU or smaller batch\n";
constexpr std::u32string_view kSavingsLead = U"  \U0001F4B0 Total savings: $";

// "<indent>GPU: N× TYPE ($RATE/hr each)"
void append_gpu_line(ReportText& out, FieldSource& source, std::u32string_view indent, Piece type, Piece rate) {
    out.append(indent);
    out.append(U"GPU: "sv);
    source.append(out, Piece::NumGpus);
    out.append(kTimes);
    source.append(out, type);
    out.append(U" ($"sv);
    source.append(out, rate);
    out.append(U"/hr each)\n"sv);
}

// Reads pieces straight from a ReportValues.
class ValuesSource final : public FieldSource {
public:
    explicit ValuesSource(const ReportValues& values) : values_(values) {}

    void append(ReportText& out, Piece piece) override {
        switch (piece) {
            case Piece::NumGpus:
                out.append_integer(values_.num_gpus);
                return;
            case Piece::GpuType:
                append_utf8(out, values_.gpu_type);
                return;
            case Piece::BaselineGpuType:
                if (values_.baseline_gpu_type.has_value()) {
                    append_utf8(out, *values_.baseline_gpu_type);
                }
                return;
            default:
                out.append_fixed(number_of(piece), *piece_format(piece));
                return;
        }
    }

    bool holds(Condition condition) override {
        switch (condition) {
            case Condition::GpuDowngraded:
                return values_.gpu_downgraded;
            case Condition::BaselineGpuTypeGiven:
                return values_.baseline_gpu_type.has_value() && !values_.baseline_gpu_type->empty();
            case Condition::OomRisk:
                return values_.baseline_oom_risk;
        }
        throw std::logic_error("unknown condition");
    }

private:
    static void append_utf8(ReportText& out, std::string_view utf8) {
        std::u32string text;
        report::append_utf8(text, utf8);
        out.append(text);
    }

    double number_of(Piece piece) const {
        switch (piece) {
            case Piece::TrainingHours:
                return values_.training_hours;
            case Piece::GpuHourlyRate:
                return values_.gpu_hourly_rate;
            case Piece::BaselineGpuHourlyRate:
                if (!values_.baseline_gpu_hourly_rate.has_value()) {
                    throw std::invalid_argument("baseline_gpu_hourly_rate is required when the baseline GPU is shown");
                }
                return *values_.baseline_gpu_hourly_rate;
            case Piece::BaselineVram:
                return values_.baseline_vram_gb;
            case Piece::BaselineCost:
                return values_.baseline_total_cost_usd;
            case Piece::TarnwickVram:
                return values_.tarnwick_vram_gb;
            case Piece::VramSavings:
                return values_.vram_savings_gb;
            case Piece::TarnwickCost:
                return values_.tarnwick_total_cost_usd;
            case Piece::Overhead:
                return values_.tarnwick_overhead_pct;
            case Piece::SavingsUsd:
                return values_.cost_savings_usd;
            case Piece::SavingsPct:
                return values_.cost_savings_pct;
            case Piece::NumGpus:
            case Piece::GpuType:
            case Piece::BaselineGpuType:
                break;
        }
        throw std::logic_error("piece has no numeric value");
    }

    const ReportValues& values_;
};

}  // namespace

Field condition_field(Condition condition) noexcept {
    return kConditionTraits[static_cast<std::size_t>(condition)].field;
}

void ReportText::grow(std::size_t count) {
    const std::size_t capacity = std::max(2 * capacity_, size_ + count);
    if (heap_.empty()) {
        heap_.reserve(capacity);
        heap_.assign(buffer_, size_);
    }
    heap_.resize(capacity);
    buffer_ = heap_.data();
    capacity_ = capacity;
}

void ReportText::append_units(const void* data, std::size_t length, std::size_t unit_size) {
    char32_t* out = extend(length);
    switch (unit_size) {
        case sizeof(char32_t):
            std::memcpy(out, data, length * sizeof(char32_t));
            break;
        case sizeof(char16_t):
            std::copy_n(static_cast<const char16_t*>(data), length, out);
            break;
        default:
            std::copy_n(static_cast<const unsigned char*>(data), length, out);
            break;
    }
}

void ReportText::append_long_fixed(double value, FixedFormat format) {
    std::u32string text;
    report::append_fixed(text, value, format);
    append(text);
}

void render_report(FieldSource& source, ReportText& out) {
    out.append(kRule);
    out.append(U"\n  Tarnwick Cost Attribution Report\n"sv);
    out.append(kRule);
    out.append(U"\n  Training duration: "sv);
    source.append(out, Piece::TrainingHours);
    out.append(U" hours\n"sv);

    // The baseline type is looked at only for a downgraded run.
    if (source.holds(Condition::GpuDowngraded) && source.holds(Condition::BaselineGpuTypeGiven)) {
        out.append(U"\n  Baseline (without Tarnwick):\n"sv);
        append_gpu_line(out, source, U"    "sv, Piece::BaselineGpuType, Piece::BaselineGpuHourlyRate);
        out.append(U"    VRAM needed: "sv);
    } else {
        out.append(U"\n"sv);
        append_gpu_line(out, source, U"  "sv, Piece::GpuType, Piece::GpuHourlyRate);
        out.append(U"\n  Without Tarnwick:\n    VRAM: "sv);
    }
    source.append(out, Piece::BaselineVram);
    out.append(U" GB\n    Cost: $"sv);
    source.append(out, Piece::BaselineCost);
    out.append(U"\n"sv);
    if (source.holds(Condition::OomRisk)) {
        out.append(kOomLine);
    }

    out.append(U"\n  With Tarnwick:\n"sv);
    if (source.holds(Condition::GpuDowngraded)) {
        append_gpu_line(out, source, U"    "sv, Piece::GpuType, Piece::GpuHourlyRate);
    }
    out.append(U"    VRAM: "sv);
    source.append(out, Piece::TarnwickVram);
    out.append(U" GB ("sv);
    source.append(out, Piece::VramSavings);
    out.append(U" GB saved)\n    Cost: $"sv);
    source.append(out, Piece::TarnwickCost);
    out.append(U"\n    Throughput overhead: "sv);
    source.append(out, Piece::Overhead);
    out.append(U"%\n\n"sv);
    out.append(kSavingsLead);
    source.append(out, Piece::SavingsUsd);
    out.append(U" ("sv);
    source.append(out, Piece::SavingsPct);
    out.append(U"%)\n"sv);
    out.append(kRule);
}

std::string render_report(const ReportValues& values) {
    ValuesSource source(values);
    ReportText text;
    render_report(source, text);
    return utf8_from_utf32({text.data(), text.size()});
}

}  // namespace tarnwick::report
