#include "platform/core/CanonicalJson.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace lumasift::json {

void appendQuoted(std::string& out, std::string_view text, bool escapeSlash) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '/': out += escapeSlash ? "\\/" : "/"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kDigits[c >> 4]);
                    out.push_back(kDigits[c & 0xf]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

std::string formatDouble(double value) {
    if (!std::isfinite(value)) throw std::invalid_argument("canonical JSON: non-finite number");
    if (value == std::trunc(value) && std::fabs(value) <= 9007199254740992.0) {
        char buf[32];
        auto res = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(value));
        return {buf, res.ptr};
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    return {buf, res.ptr};
}

namespace {

template <typename J>
void write(std::string& out, const J& value, const CanonicalOptions& options) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: out += "null"; break;
        case nlohmann::json::value_t::boolean: out += value.template get<bool>() ? "true" : "false"; break;
        case nlohmann::json::value_t::number_integer: {
            char buf[32];
            auto res = std::to_chars(buf, buf + sizeof buf, value.template get<std::int64_t>());
            out.append(buf, res.ptr);
            break;
        }
        case nlohmann::json::value_t::number_unsigned: {
            char buf[32];
            auto res = std::to_chars(buf, buf + sizeof buf, value.template get<std::uint64_t>());
            out.append(buf, res.ptr);
            break;
        }
        case nlohmann::json::value_t::number_float: out += formatDouble(value.template get<double>()); break;
        case nlohmann::json::value_t::string:
            appendQuoted(out, value.template get_ref<const std::string&>(), options.escapeSlash);
            break;
        case nlohmann::json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : value) {
                if (!first) out.push_back(',');
                first = false;
                write(out, item, options);
            }
            out.push_back(']');
            break;
        }
        case nlohmann::json::value_t::object: {
            std::vector<std::pair<const std::string*, const J*>> items;
            items.reserve(value.size());
            for (auto it = value.begin(); it != value.end(); ++it) items.emplace_back(&it.key(), &it.value());
            if (options.sortKeys)
                std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
            out.push_back('{');
            bool first = true;
            for (const auto& [key, item] : items) {
                if (!first) out.push_back(',');
                first = false;
                appendQuoted(out, *key, options.escapeSlash);
                out.push_back(':');
                write(out, *item, options);
            }
            out.push_back('}');
            break;
        }
        default: throw std::invalid_argument("canonical JSON: unsupported value");
    }
}

}  // namespace

std::string canonical(const Json& value, CanonicalOptions options) {
    std::string out;
    write(out, value, options);
    return out;
}

std::string canonical(const OrderedJson& value, CanonicalOptions options) {
    std::string out;
    write(out, value, options);
    return out;
}

namespace {

// Where the text first opens an array or object deeper than limit, counting brackets outside strings
// (exact for well-formed text; malformed text is refused by the parser anyway); npos when it never does.
std::size_t firstTooDeep(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return i;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return std::string_view::npos;
}

}  // namespace

Json parse(std::string_view text) {
    if (std::size_t at = firstTooDeep(text, kMaxDepth); at != std::string_view::npos) {
        throw Json::parse_error::create(
            101, at + 1, "nested deeper than " + std::to_string(kMaxDepth) + " arrays and objects", nullptr);
    }
    return Json::parse(text.begin(), text.end());
}

}  // namespace lumasift::json
