// A reader for the plain JSON a results file's writer makes: objects, arrays,
// strings without escapes, integers of up to 18 digits, decimal numbers,
// true, false and null. It builds values through a builder of the host's
// objects and declines (nothing built) at anything else, which a full JSON
// parser then reads: escapes, control characters in strings, longer
// integers, the non-standard NaN and Infinity, deep nesting, and text that is
// no JSON at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnwick::scan {

// Builder: a type with
//   using Value = ...;  (movable; converts to false when the host failed)
//   Value string(std::string_view utf8);   Value integer(std::int64_t);
//   Value decimal(std::string_view text);  Value literal(bool);  Value null();
//   Value object();  bool put(Value& object, std::string_view key, Value item);
//   Value array();   bool push(Value& array, Value item);
// A host failure (a value that converts to false, or put/push returning
// false) ends the reading; the builder keeps its own account of why.
template <typename Builder>
class PlainJson {
public:
    using Value = typename Builder::Value;

    PlainJson(std::string_view text, Builder& builder) : text_(text), builder_(builder) {}

    // The value the whole text holds, surrounded by whitespace alone; nothing
    // when it declines or the host failed.
    std::optional<Value> read() {
        skip_space();
        std::optional<Value> value = read_value(0);
        skip_space();
        if (!value || at_ != text_.size()) {
            return std::nullopt;
        }
        return value;
    }

private:
    static constexpr int kDeepest = 32;
    // Digits a signed 64-bit integer always holds.
    static constexpr std::size_t kIntegerDigits = 18;

    std::optional<Value> read_value(int depth) {
        if (at_ == text_.size()) {
            return std::nullopt;
        }
        switch (text_[at_]) {
            case '{':
                return read_object(depth + 1);
            case '[':
                return read_array(depth + 1);
            case '"': {
                const std::optional<std::string_view> text = read_string();
                return text ? built(builder_.string(*text)) : std::nullopt;
            }
            case 't':
                return read_word("true") ? built(builder_.literal(true)) : std::nullopt;
            case 'f':
                return read_word("false") ? built(builder_.literal(false)) : std::nullopt;
            case 'n':
                return read_word("null") ? built(builder_.null()) : std::nullopt;
            default:
                return read_number();
        }
    }

    std::optional<Value> read_object(int depth) {
        if (depth > kDeepest) {
            return std::nullopt;
        }
        ++at_;  // {
        Value object = builder_.object();
        if (!object) {
            return std::nullopt;
        }
        skip_space();
        if (take('}')) {
            return object;
        }
        do {
            skip_space();
            const std::optional<std::string_view> key = peek('"') ? read_string() : std::nullopt;
            skip_space();
            if (!key || !take(':')) {
                return std::nullopt;
            }
            skip_space();
            std::optional<Value> item = read_value(depth);
            if (!item || !builder_.put(object, *key, std::move(*item))) {
                return std::nullopt;
            }
            skip_space();
        } while (take(','));
        if (!take('}')) {
            return std::nullopt;
        }
        return object;
    }

    std::optional<Value> read_array(int depth) {
        if (depth > kDeepest) {
            return std::nullopt;
        }
        ++at_;  // [
        Value array = builder_.array();
        if (!array) {
            return std::nullopt;
        }
        skip_space();
        if (take(']')) {
            return array;
        }
        do {
            skip_space();
            std::optional<Value> item = read_value(depth);
            if (!item || !builder_.push(array, std::move(*item))) {
                return std::nullopt;
            }
            skip_space();
        } while (take(','));
        if (!take(']')) {
            return std::nullopt;
        }
        return array;
    }

    // The bytes between a string's quotes; nothing for an escape, a control
    // character or no closing quote.
    std::optional<std::string_view> read_string() {
        const std::size_t first = at_ + 1;
        const std::size_t quote = text_.find('"', first);
        if (quote == std::string_view::npos) {
            return std::nullopt;
        }
        const std::string_view inside = text_.substr(first, quote - first);
        for (const char byte : inside) {
            if (byte == '\\' || static_cast<unsigned char>(byte) < 0x20) {
                return std::nullopt;
            }
        }
        at_ = quote + 1;
        return inside;
    }

    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?
    std::optional<Value> read_number() {
        const std::size_t first = at_;
        take('-');
        const std::size_t integer_first = at_;
        if (take('0')) {
        } else if (!skip_digits()) {
            return std::nullopt;
        }
        const std::size_t integer_digits = at_ - integer_first;
        bool decimal = false;
        if (take('.')) {
            decimal = true;
            if (!skip_digits()) {
                return std::nullopt;
            }
        }
        if (take('e') || take('E')) {
            decimal = true;
            if (!take('-')) {
                take('+');
            }
            if (!skip_digits()) {
                return std::nullopt;
            }
        }
        const std::string_view number = text_.substr(first, at_ - first);
        if (decimal) {
            return built(builder_.decimal(number));
        }
        if (integer_digits > kIntegerDigits) {
            return std::nullopt;
        }
        std::int64_t value = 0;
        for (std::size_t i = integer_first; i < at_; ++i) {
            value = value * 10 + (text_[i] - '0');
        }
        return built(builder_.integer(number.front() == '-' ? -value : value));
    }

    bool read_word(std::string_view word) {
        if (text_.substr(at_, word.size()) != word) {
            return false;
        }
        at_ += word.size();
        return true;
    }

    bool skip_digits() {
        const std::size_t first = at_;
        while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
            ++at_;
        }
        return at_ != first;
    }

    void skip_space() {
        while (at_ < text_.size() &&
               (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
            ++at_;
        }
    }

    bool peek(char byte) const { return at_ < text_.size() && text_[at_] == byte; }

    bool take(char byte) {
        if (!peek(byte)) {
            return false;
        }
        ++at_;
        return true;
    }

    static std::optional<Value> built(Value value) {
        if (!value) {
            return std::nullopt;
        }
        return value;
    }

    std::string_view text_;
    Builder& builder_;
    std::size_t at_ = 0;
};

}  // namespace tarnwick::scan
