#include "rows/run_row.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace tarnwick::rows {
namespace {

constexpr std::int64_t kSecondUs = 1'000'000;
constexpr std::int64_t kMinuteUs = 60 * kSecondUs;
constexpr std::int64_t kHourUs = 60 * kMinuteUs;
constexpr std::int64_t kDayUs = 24 * kHourUs;
// The packed form's mark for no time.
constexpr std::int64_t kNoTime = std::numeric_limits<std::int64_t>::min();

bool is_leap(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int days_in_month(int year, int month) {
    constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Days from 0001-01-01 to the date, as the proleptic calendar counts them.
std::int64_t days_before(int year, int month, int day) {
    const std::int64_t past = year - 1;
    std::int64_t days = past * 365 + past / 4 - past / 100 + past / 400;
    for (int m = 1; m < month; ++m) {
        days += days_in_month(year, m);
    }
    return days + day - 1;
}

// 9999-12-31T23:59:59.999999 is the calendar's last moment.
const std::int64_t kEndUs = (days_before(9999, 12, 31) + 1) * kDayUs;

struct Date {
    int year, month, day;
};

Date date_of(std::int64_t days) {
    // 400 years are 146097 days, and so on down: the reverse of days_before.
    int year = 1 + 400 * static_cast<int>(days / 146097);
    days %= 146097;
    const auto centuries = std::min<std::int64_t>(days / 36524, 3);
    year += 100 * static_cast<int>(centuries);
    days -= centuries * 36524;
    year += 4 * static_cast<int>(days / 1461);
    days %= 1461;
    const auto years = std::min<std::int64_t>(days / 365, 3);
    year += static_cast<int>(years);
    days -= years * 365;
    int month = 1;
    while (days >= days_in_month(year, month)) {
        days -= days_in_month(year, month);
        ++month;
    }
    return {year, month, static_cast<int>(days) + 1};
}

// The number in `count` digits at `at`, or -1 when one is no digit.
int digits(std::string_view text, std::size_t at, std::size_t count) {
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return -1;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

void write_padded(std::string& out, std::int64_t value, int width) {
    char text[24];
    const auto written = std::to_chars(text, text + sizeof text, value);
    out.append(static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, width - (written.ptr - text))), '0');
    out.append(text, written.ptr);
}

// Powers of ten, each an exact double.
constexpr std::array<double, 20> kTens = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,
                                          1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19};
// Below this, a significand's decimals are more than a double's spacing
// apart: at most one of a given length rounds to the value.
constexpr double kMostDigits = 1e15;

template <typename T>
void put(std::string& out, T value) {
    static_assert(std::endian::native == std::endian::little, "the packed form is little-endian");
    char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    out.append(bytes, sizeof value);
}

template <typename T>
T take(std::string_view packed, std::size_t at) {
    T value;
    std::memcpy(&value, packed.data() + at, sizeof value);
    return value;
}

void write_figure(std::string& out, double value, FloatWriter others, bool& whole) {
    if (std::isnan(value)) {
        out += "null";
    } else if (whole && !write_float(out, value)) {
        whole = others != nullptr && others(out, value);
    }
}

}  // namespace

std::optional<Moment> read_time(std::string_view text) {
    if (text.size() < 19 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    const int year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    const int hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59 || second < 0 || second > 59) {
        return std::nullopt;
    }
    std::size_t at = 19;
    int micro = 0;
    if (at < text.size() && text[at] == '.') {
        if (text.size() < at + 7 || (micro = digits(text, at + 1, 6)) < 0) {
            return std::nullopt;
        }
        at += 7;
    }
    std::int64_t offset = 0;
    if (at < text.size()) {
        if (text.size() != at + 6 || (text[at] != '+' && text[at] != '-') || text[at + 3] != ':') {
            return std::nullopt;
        }
        const int hours = digits(text, at + 1, 2), minutes = digits(text, at + 4, 2);
        if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59) {
            return std::nullopt;
        }
        offset = (text[at] == '-' ? -1 : 1) * (hours * kHourUs + minutes * kMinuteUs);
        at += 6;
    }
    if (at != text.size()) {
        return std::nullopt;
    }
    return Moment{
        days_before(year, month, day) * kDayUs + hour * kHourUs + minute * kMinuteUs + second * kSecondUs + micro,
        offset};
}

bool write_time(std::string& out, Moment moment) {
    if (moment.wall_us < 0 || moment.wall_us >= kEndUs || moment.offset_us % kMinuteUs != 0 ||
        moment.offset_us <= -kDayUs || moment.offset_us >= kDayUs) {
        return false;
    }
    const Date date = date_of(moment.wall_us / kDayUs);
    const std::int64_t in_day = moment.wall_us % kDayUs;
    write_padded(out, date.year, 4);
    out += '-';
    write_padded(out, date.month, 2);
    out += '-';
    write_padded(out, date.day, 2);
    out += 'T';
    write_padded(out, in_day / kHourUs, 2);
    out += ':';
    write_padded(out, in_day / kMinuteUs % 60, 2);
    out += ':';
    write_padded(out, in_day / kSecondUs % 60, 2);
    if (in_day % kSecondUs != 0) {
        out += '.';
        write_padded(out, in_day % kSecondUs, 6);
    }
    const std::int64_t offset = moment.offset_us < 0 ? -moment.offset_us : moment.offset_us;
    out += moment.offset_us < 0 ? '-' : '+';
    write_padded(out, offset / kHourUs, 2);
    out += ':';
    write_padded(out, offset / kMinuteUs % 60, 2);
    return true;
}

bool write_float(std::string& out, double value) {
    if (value == 0.0) {
        out += std::signbit(value) ? "-0.0" : "0.0";
        return true;
    }
    const double magnitude = std::fabs(value);
    if (!(magnitude >= 1e-4 && magnitude < kMostDigits)) {
        return false;
    }
    // The fewest decimals whose number reads back as the value: that number
    // over a power of ten is one correctly rounded division, as a reader's.
    // Its digits are then repr's, which are the fewest that read back.
    for (std::size_t places = 0; places < kTens.size(); ++places) {
        const double scaled = magnitude * kTens[places];
        if (scaled >= kMostDigits + 1) {
            return false;
        }
        const double nearest = std::nearbyint(scaled);
        for (const double digits_value : {nearest, nearest - 1, nearest + 1}) {
            if (digits_value < 1 || digits_value >= kMostDigits || digits_value / kTens[places] != magnitude) {
                continue;
            }
            const auto number = static_cast<std::uint64_t>(digits_value);
            if (places > 0 && number % 10 == 0) {
                return false;  // fewer decimals would have read back: not the shortest
            }
            char text[24];
            const auto length = static_cast<std::size_t>(std::to_chars(text, text + sizeof text, number).ptr - text);
            if (value < 0) {
                out += '-';
            }
            if (places == 0) {
                out.append(text, length);
                out += ".0";
            } else if (length > places) {
                out.append(text, length - places);
                out += '.';
                out.append(text + length - places, places);
            } else {
                out += "0.";
                out.append(places - length, '0');
                out.append(text, length);
            }
            return true;
        }
    }
    return false;
}

void write_string(std::string& out, std::string_view utf8) {
    constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t plain = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\') {
            continue;
        }
        out.append(utf8.substr(plain, i - plain));
        plain = i + 1;
        switch (byte) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += kHex[byte >> 4];
                out += kHex[byte & 0xF];
        }
    }
    out.append(utf8.substr(plain));
    out += '"';
}

std::optional<std::string> pack(const Row& row) {
    constexpr auto kLongest = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    if ((row.run_id && row.run_id->size() > kLongest) || (row.name && row.name->size() > kLongest)) {
        return std::nullopt;
    }
    std::string packed;
    packed.reserve(kPackedHead + (row.run_id ? row.run_id->size() : 0) + (row.name ? row.name->size() : 0));
    for (const double figure : row.figures) {
        put(packed, figure);
    }
    put(packed, row.start ? row.start->wall_us : std::int64_t{0});
    put(packed, row.end ? row.end->wall_us : std::int64_t{0});
    put(packed, row.start ? row.start->offset_us : kNoTime);
    put(packed, row.end ? row.end->offset_us : kNoTime);
    put(packed, row.run_id ? static_cast<std::int32_t>(row.run_id->size()) : std::int32_t{-1});
    put(packed, row.name ? static_cast<std::int32_t>(row.name->size()) : std::int32_t{-1});
    if (row.run_id) {
        packed += *row.run_id;
    }
    if (row.name) {
        packed += *row.name;
    }
    return packed;
}

std::optional<Row> unpack(std::string_view packed) {
    if (packed.size() < kPackedHead) {
        return std::nullopt;
    }
    Row row{};
    for (std::size_t i = 0; i < kFigures; ++i) {
        row.figures[i] = take<double>(packed, 8 * i);
    }
    const auto start_offset = take<std::int64_t>(packed, 64), end_offset = take<std::int64_t>(packed, 72);
    if (start_offset != kNoTime) {
        row.start = Moment{take<std::int64_t>(packed, 48), start_offset};
    }
    if (end_offset != kNoTime) {
        row.end = Moment{take<std::int64_t>(packed, 56), end_offset};
    }
    std::size_t at = kPackedHead;
    for (const auto& [length, text] : {std::pair{take<std::int32_t>(packed, 80), &row.run_id},
                                       std::pair{take<std::int32_t>(packed, 84), &row.name}}) {
        if (length < 0) {
            continue;
        }
        if (packed.size() - at < static_cast<std::size_t>(length)) {
            return std::nullopt;
        }
        *text = packed.substr(at, static_cast<std::size_t>(length));
        at += static_cast<std::size_t>(length);
    }
    if (at != packed.size()) {
        return std::nullopt;
    }
    return row;
}

bool write_run(std::string& out, const Row& row, double num_gpus, const KindTexts& kind, FloatWriter others) {
    constexpr std::string_view kNext = ",\n      ";
    constexpr std::array<std::string_view, kFigures> kFigureKeys = {
        R"("gpu_hours": )",        R"("baseline_cost_usd": )", R"("tarnwick_cost_usd": )",
        R"("cost_savings_usd": )", R"("cost_savings_pct": )",  R"("vram_savings_gb": )"};
    for (const double figure : row.figures) {
        if (std::isinf(figure)) {
            return false;
        }
    }
    const double hours = row.figures[0];
    double gpu_hours = hours * num_gpus;
    if (!std::isfinite(gpu_hours)) {
        gpu_hours = std::numeric_limits<double>::quiet_NaN();  // past the float range: not known
    }
    const std::size_t before = out.size();
    bool whole = true;
    out += "{\n      \"run_id\": ";
    if (row.run_id) {
        write_string(out, *row.run_id);
    } else {
        out += "null";
    }
    out += kNext;
    out += "\"run_name\": ";
    if (row.name) {
        write_string(out, *row.name);
    } else {
        out += "null";
    }
    out += kind.after_name;
    if (row.start) {
        out += '"';
        whole = write_time(out, *row.start);
        out += '"';
    } else {
        out += "null";
    }
    out += kNext;
    out += "\"training_hours\": ";
    write_figure(out, hours, others, whole);
    out += kind.after_hours;
    for (std::size_t i = 0; i < kFigures; ++i) {
        if (i > 0) {
            out += kNext;
        }
        out += kFigureKeys[i];
        write_figure(out, i == 0 ? gpu_hours : row.figures[i], others, whole);
    }
    out += kind.end;
    if (!whole) {
        out.resize(before);
    }
    return whole;
}

}  // namespace tarnwick::rows
