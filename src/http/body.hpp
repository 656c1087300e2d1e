#pragma once
// Decoding of JSON request bodies into request records: unknown keys are
// ignored; a missing body, text that is not JSON, a value of the wrong JSON
// type, or a required field that is absent or empty makes the body invalid.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace http {

class BodyDecoder {
 public:
  explicit BodyDecoder(std::string_view text);

  bool ok() const { return ok_; }

  // Each reader marks the body invalid on a type mismatch, and for the
  // required ones also when the field is absent, null or empty.
  std::string RequiredString(std::string_view key);
  std::optional<std::string> String(std::string_view key);
  int64_t RequiredInt(std::string_view key);
  std::optional<int64_t> Int(std::string_view key);
  double RequiredNumber(std::string_view key);
  std::optional<double> Number(std::string_view key);
  std::optional<bool> Bool(std::string_view key);
  bool RequiredBool(std::string_view key);
  // The raw value (any JSON type), absent when missing or null.
  const nlohmann::json* Raw(std::string_view key) const;

 private:
  bool ok_ = true;
  nlohmann::json doc_;
};

}  // namespace http
