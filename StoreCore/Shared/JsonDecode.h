#pragma once
// Strict field-by-field JSON decoding over nlohmann::json: a missing required key or a value of the wrong
// JSON type throws JsonDecodeError naming the field path ("resources[3].metadata.knownFields"). Unknown
// keys are ignored. Integers must be JSON integers that fit the target type (1.0 is not an integer);
// floating-point fields accept any JSON number. Pure; thread-safe.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/CanonicalJson.h"

namespace lumasift::json {

class JsonDecodeError : public std::runtime_error {
public:
    explicit JsonDecodeError(const std::string& message) : std::runtime_error(message) {}
};

// path + "." + key (or key alone when path is empty); path + "[" + index + "]".
std::string fieldPath(std::string_view path, std::string_view key);
std::string indexPath(std::string_view path, std::size_t index);

// The value itself must be an object / array; else JsonDecodeError naming path ("$" when empty).
const Json& requireObject(const Json& value, std::string_view path);
const Json& requireArray(const Json& value, std::string_view path);

// The member under key, or nothing when absent. An explicit null counts as absent for optional fields.
const Json* member(const Json& object, std::string_view key);

std::string requireString(const Json& object, std::string_view key, std::string_view path);
std::int64_t requireInt64(const Json& object, std::string_view key, std::string_view path);
std::uint64_t requireUInt64(const Json& object, std::string_view key, std::string_view path);
double requireDouble(const Json& object, std::string_view key, std::string_view path);
bool requireBool(const Json& object, std::string_view key, std::string_view path);
std::vector<std::string> requireStringArray(const Json& object, std::string_view key, std::string_view path);
// The member must be present and an object; returns it.
const Json& requireObjectMember(const Json& object, std::string_view key, std::string_view path);
const Json& requireArrayMember(const Json& object, std::string_view key, std::string_view path);

std::optional<std::string> optionalString(const Json& object, std::string_view key, std::string_view path);
std::optional<std::int64_t> optionalInt64(const Json& object, std::string_view key, std::string_view path);
std::optional<double> optionalDouble(const Json& object, std::string_view key, std::string_view path);
std::optional<bool> optionalBool(const Json& object, std::string_view key, std::string_view path);
std::optional<std::vector<std::string>> optionalStringArray(const Json& object, std::string_view key,
                                                            std::string_view path);

// A string that is an upper-case 8-4-4-4-12 UUID, as every stored identifier is written; any other text is a
// JsonDecodeError naming the field.
std::string requireUuid(const Json& object, std::string_view key, std::string_view path);
std::optional<std::string> optionalUuid(const Json& object, std::string_view key, std::string_view path);
std::string asUuid(const Json& value, std::string_view path);

// Value-level readers (for array elements).
std::string asString(const Json& value, std::string_view path);
std::int64_t asInt64(const Json& value, std::string_view path);
std::uint64_t asUInt64(const Json& value, std::string_view path);
double asDouble(const Json& value, std::string_view path);
bool asBool(const Json& value, std::string_view path);

}  // namespace lumasift::json
