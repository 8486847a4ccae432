#pragma once
// A reader of JSON text in its plainest form, for lists of megabytes that the general parser reads at
// about 25 ns a byte: strings with no escapes, whose bytes are well-formed UTF-8 (no overlong form, no
// surrogate, nothing past U+10FFFF) with no control characters, the literal null, arrays, and space
// between tokens. It only ever accepts what is valid JSON; a caller that meets anything it refuses
// (an escape, a number, an object, a byte it cannot vouch for) leaves the text to the general parser,
// which then decides. Plain value over text the caller keeps alive.
#include <cstddef>
#include <string_view>

namespace lumasift::json {

class PlainJsonText {
public:
    explicit PlainJsonText(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

    bool atEnd() const { return at_ == end_; }
    const char* position() const { return at_; }
    void rewind(const char* position) { at_ = position; }

    // JSON's four space characters.
    void space() {
        while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
    }
    bool take(char c) {
        if (at_ == end_ || *at_ != c) return false;
        ++at_;
        return true;
    }
    bool null() {
        if (end_ - at_ < 4 || std::string_view(at_, 4) != "null") return false;
        at_ += 4;
        return true;
    }
    // "[" then items separated by commas then "]", with space between; item() reads one item.
    template <class Item>
    bool list(Item&& item) {
        if (!take('[')) return false;
        space();
        if (take(']')) return true;
        do {
            space();
            if (!item()) return false;
            space();
        } while (take(','));
        return take(']');
    }
    // A plain string: `text` is what stands between its quotes, which is also its value.
    bool string(std::string_view& text) {
        if (!take('"')) return false;
        const char* const start = at_;
        while (at_ != end_) {
            const auto byte = static_cast<unsigned char>(*at_);
            if (byte == '"') {
                text = std::string_view(start, static_cast<std::size_t>(at_ - start));
                ++at_;
                return true;
            }
            if (byte < 0x80) {
                if (byte < 0x20 || byte == '\\') return false;
                ++at_;
            } else if (!multibyte()) {
                return false;
            }
        }
        return false;
    }

private:
    // One character of two to four bytes, as the UTF-8 table allows them.
    bool multibyte() {
        const auto lead = static_cast<unsigned char>(*at_);
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // the second byte's range
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;   // no overlong form
            if (lead == 0xED) high = 0x9F;  // no surrogate
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;   // no overlong form
            if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
        } else {
            return false;
        }
        if (static_cast<std::size_t>(end_ - at_) < length) return false;
        const auto second = static_cast<unsigned char>(at_[1]);
        if (second < low || second > high) return false;
        for (std::size_t i = 2; i < length; ++i) {
            const auto next = static_cast<unsigned char>(at_[i]);
            if (next < 0x80 || next > 0xBF) return false;
        }
        at_ += length;
        return true;
    }

    const char* at_;
    const char* end_;
};

}  // namespace lumasift::json
