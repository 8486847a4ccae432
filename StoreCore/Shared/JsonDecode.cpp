/*
 * Reads typed values out of parsed JSON and reports a failure by the path of the field concerned.
 * A require reader finds its member through required, then hands it with the extended path to the
 * as reader that checks its type. The optional readers look through member instead, so an absent
 * or null field gives nothing while a value of the wrong type still throws. The path serves only
 * the error text and never steers a lookup.
 */
#include "StoreCore/Shared/JsonDecode.h"

#include <limits>

#include "platform/core/Identifiers.h"

namespace lumasift::json {

namespace {

// Used for messages alone: fieldPath needs the root to stay empty, so that a top-level field is
// named "kind" and not "$.kind".
std::string shown(std::string_view path) { return path.empty() ? std::string("$") : std::string(path); }

// Being noreturn, it lets the readers below end in a call to it without a return statement.
[[noreturn]] void typeMismatch(std::string_view path, const char* expected) {
    throw JsonDecodeError(shown(path) + ": expected " + expected);
}

// An explicit null counts as present here and is refused later by the type check, as "expected a
// string" and not as a missing key. The reference returned points into object and is valid only as
// long as that value is.
const Json& required(const Json& object, std::string_view key, std::string_view path) {
    requireObject(object, path);
    auto it = object.find(key);
    if (it == object.end()) throw JsonDecodeError(fieldPath(path, key) + ": missing required key");
    return *it;
}

}  // namespace

std::string fieldPath(std::string_view path, std::string_view key) {
    if (path.empty()) return std::string(key);
    std::string out(path);
    out += '.';
    out += key;
    return out;
}

std::string indexPath(std::string_view path, std::size_t index) {
    return std::string(path) + "[" + std::to_string(index) + "]";
}

const Json& requireObject(const Json& value, std::string_view path) {
    if (!value.is_object()) typeMismatch(path, "an object");
    return value;
}

const Json& requireArray(const Json& value, std::string_view path) {
    if (!value.is_array()) typeMismatch(path, "an array");
    return value;
}

// A value that is not an object also gives nullptr, without an error, so a caller that must refuse
// one checks with requireObject first. The pointer refers into object.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

std::string asString(const Json& value, std::string_view path) {
    if (!value.is_string()) typeMismatch(path, "a string");
    return value.get<std::string>();
}

std::int64_t asInt64(const Json& value, std::string_view path) {
    // This test must come first: nlohmann::json parses a non-negative integer as unsigned, and
    // is_number_integer is true for unsigned values too. Without the range check
    // 9223372036854775808 would turn into a negative number.
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            typeMismatch(path, "a signed 64-bit integer");
        return static_cast<std::int64_t>(v);
    }
    // Negative integers arrive here, as do signed values set by code. A number written as 1.0 is a
    // float to the library and falls through to the error.
    if (value.is_number_integer()) return value.get<std::int64_t>();
    typeMismatch(path, "an integer");
}

std::uint64_t asUInt64(const Json& value, std::string_view path) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    // A signed value need not be negative: one built in code from a signed 5 is accepted, while -1
    // is refused before the cast could wrap it to a huge number.
    if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if (v < 0) typeMismatch(path, "an unsigned integer");
        return static_cast<std::uint64_t>(v);
    }
    typeMismatch(path, "an unsigned integer");
}

// Integers are accepted and converted; above 2^53 the nearest double may differ from the number
// written.
double asDouble(const Json& value, std::string_view path) {
    if (!value.is_number()) typeMismatch(path, "a number");
    return value.get<double>();
}

bool asBool(const Json& value, std::string_view path) {
    if (!value.is_boolean()) typeMismatch(path, "a Boolean");
    return value.get<bool>();
}

std::string requireString(const Json& object, std::string_view key, std::string_view path) {
    return asString(required(object, key, path), fieldPath(path, key));
}
std::int64_t requireInt64(const Json& object, std::string_view key, std::string_view path) {
    return asInt64(required(object, key, path), fieldPath(path, key));
}
std::uint64_t requireUInt64(const Json& object, std::string_view key, std::string_view path) {
    return asUInt64(required(object, key, path), fieldPath(path, key));
}
double requireDouble(const Json& object, std::string_view key, std::string_view path) {
    return asDouble(required(object, key, path), fieldPath(path, key));
}
bool requireBool(const Json& object, std::string_view key, std::string_view path) {
    return asBool(required(object, key, path), fieldPath(path, key));
}

const Json& requireObjectMember(const Json& object, std::string_view key, std::string_view path) {
    return requireObject(required(object, key, path), fieldPath(path, key));
}

const Json& requireArrayMember(const Json& object, std::string_view key, std::string_view path) {
    return requireArray(required(object, key, path), fieldPath(path, key));
}

std::vector<std::string> requireStringArray(const Json& object, std::string_view key, std::string_view path) {
    const Json& array = requireArrayMember(object, key, path);
    std::string here = fieldPath(path, key);
    std::vector<std::string> out;
    out.reserve(array.size());
    // An element's error carries its index: with path "a" and key "tags", a bad third element is
    // named "a.tags[2]". A null element is refused like any other non-string.
    for (std::size_t i = 0; i < array.size(); ++i) out.push_back(asString(array[i], indexPath(here, i)));
    return out;
}

std::optional<std::string> optionalString(const Json& object, std::string_view key, std::string_view path) {
    requireObject(object, path);
    if (const Json* value = member(object, key)) return asString(*value, fieldPath(path, key));
    return std::nullopt;
}
std::optional<std::int64_t> optionalInt64(const Json& object, std::string_view key, std::string_view path) {
    requireObject(object, path);
    if (const Json* value = member(object, key)) return asInt64(*value, fieldPath(path, key));
    return std::nullopt;
}
std::optional<double> optionalDouble(const Json& object, std::string_view key, std::string_view path) {
    requireObject(object, path);
    if (const Json* value = member(object, key)) return asDouble(*value, fieldPath(path, key));
    return std::nullopt;
}
std::optional<bool> optionalBool(const Json& object, std::string_view key, std::string_view path) {
    requireObject(object, path);
    if (const Json* value = member(object, key)) return asBool(*value, fieldPath(path, key));
    return std::nullopt;
}
std::optional<std::vector<std::string>> optionalStringArray(const Json& object, std::string_view key,
                                                            std::string_view path) {
    requireObject(object, path);
    // Absent and null both give nothing, whereas an empty array gives an empty vector, so callers
    // can tell the two apart.
    if (!member(object, key)) return std::nullopt;
    return requireStringArray(object, key, path);
}

// The type is checked before the form, so a number is reported as not a string and a lower-case
// UUID as not upper-case.
std::string asUuid(const Json& value, std::string_view path) {
    std::string text = asString(value, path);
    if (!isUpperUuid(text)) throw JsonDecodeError(shown(path) + ": expected an upper-case UUID");
    return text;
}

std::string requireUuid(const Json& object, std::string_view key, std::string_view path) {
    return asUuid(required(object, key, path), fieldPath(path, key));
}

std::optional<std::string> optionalUuid(const Json& object, std::string_view key, std::string_view path) {
    if (!member(object, key)) return std::nullopt;
    return requireUuid(object, key, path);
}

}  // namespace lumasift::json
