// A row of the runs report, packed as the report keeps it, and its text in
// the report's JSON: the part of a row's making and writing that is the same
// for every run, with no host objects.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::rows {

// A moment as a row keeps it: its wall clock in microseconds from
// 0001-01-01T00:00, and its offset from UTC in microseconds.
struct Moment {
    std::int64_t wall_us;
    std::int64_t offset_us;

    bool operator==(const Moment&) const = default;
};

// A time as the writer writes it: YYYY-MM-DDTHH:MM:SS, then six digits of
// microseconds or none, then an offset of hours and minutes (+HH:MM or
// -HH:MM) or none, which is UTC. Nothing for any other text, or a date or
// time no calendar has.
std::optional<Moment> read_time(std::string_view text);

// `moment` as an aware datetime's isoformat() writes it. False, writing
// nothing, for an offset with seconds or a moment off the calendar.
bool write_time(std::string& out, Moment moment);

// `value` as repr() of a float writes it, for zeros and for finite values
// from 1e-4 to below 1e15 of at most 15 significant digits. False, writing
// nothing, for any other.
bool write_float(std::string& out, double value);

// `utf8` as a quoted JSON string: quotes, backslashes and control
// characters escaped, as json's encoder does without ensure_ascii.
void write_string(std::string& out, std::string_view utf8);

// A row's figures: hours, baseline cost, cost with Tarnwick, saved, saved %,
// VRAM saved. NaN for one not known.
inline constexpr std::size_t kFigures = 6;

struct Row {
    std::array<double, kFigures> figures;
    std::optional<Moment> start;
    std::optional<Moment> end;  // the last time the run was seen
    std::optional<std::string_view> run_id;
    std::optional<std::string_view> name;
};

// The packed form: the six figures, the walls of the start and end, their
// offsets (the least int64 for no time), the lengths of the id and name (-1
// for none), all little-endian, then the id's bytes and the name's.
inline constexpr std::size_t kPackedHead = 6 * 8 + 4 * 8 + 2 * 4;

// Nothing when the id or name is too long for its length's four bytes.
std::optional<std::string> pack(const Row& row);

// The row packed in `packed`, its texts within it; nothing when it is no packed row.
std::optional<Row> unpack(std::string_view packed);

// What the report's JSON writes of a run beside its row, the same for every
// run of its kind: the text after the name, after the hours (through the
// GPU type) and after the figures (to the run's end).
struct KindTexts {
    std::string_view after_name;
    std::string_view after_hours;
    std::string_view end;
};

// Writes a float as repr() does where write_float declines; false, writing
// nothing, when it cannot.
using FloatWriter = bool (*)(std::string& out, double value);

// The run's text in the report's JSON (json.dumps(indent=2) of its object
// in the runs list), with `num_gpus` (NaN for none) for its GPU-hours. A
// figure write_float declines is written by `others`. False, writing
// nothing, when a figure is infinite, its time is one write_time declines,
// or a figure is one neither writer writes.
bool write_run(std::string& out, const Row& row, double num_gpus, const KindTexts& kind, FloatWriter others = nullptr);

}  // namespace tarnwick::rows
