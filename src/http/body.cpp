#include "http/body.hpp"

#include <cmath>
#include <strings.h>

namespace http {

namespace {

// Request records are flat; a deeper body is hostile, and the parser would
// build the whole tree (hundreds of MB for a 1 MiB body of brackets) before
// the record could refuse it. So the nesting is measured first, on the text.
constexpr int kMaxDepth = 64;

bool NestedTooDeep(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

BodyDecoder::BodyDecoder(std::string_view text) {
  if (NestedTooDeep(text)) {
    ok_ = false;
    return;
  }
  doc_ = nlohmann::json::parse(text, nullptr, false);
  // "null" decodes to a record with every field empty; other non-objects fail.
  if (doc_.is_discarded() || !(doc_.is_object() || doc_.is_null())) ok_ = false;
}

const nlohmann::json* BodyDecoder::Raw(std::string_view key) const {
  if (!doc_.is_object()) return nullptr;
  auto it = doc_.find(std::string(key));
  const nlohmann::json* found = it != doc_.end() ? &*it : nullptr;
  if (!found) {
    // Keys match without regard to case when no exact key exists.
    for (auto i = doc_.begin(); i != doc_.end(); ++i)
      if (i.key().size() == key.size() &&
          strncasecmp(i.key().data(), key.data(), key.size()) == 0) {
        found = &*i;
        break;
      }
  }
  if (!found || found->is_null()) return nullptr;
  return found;
}

std::optional<std::string> BodyDecoder::String(std::string_view key) {
  const auto* v = Raw(key);
  if (!v) return std::nullopt;
  if (!v->is_string()) {
    ok_ = false;
    return std::nullopt;
  }
  return v->get<std::string>();
}

std::string BodyDecoder::RequiredString(std::string_view key) {
  auto v = String(key);
  if (!v || v->empty()) {
    ok_ = false;
    return {};
  }
  return *v;
}

std::optional<int64_t> BodyDecoder::Int(std::string_view key) {
  const auto* v = Raw(key);
  if (!v) return std::nullopt;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (std::trunc(d) == d && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
  }
  ok_ = false;
  return std::nullopt;
}

int64_t BodyDecoder::RequiredInt(std::string_view key) {
  auto v = Int(key);
  if (!v || *v == 0) {
    ok_ = false;
    return 0;
  }
  return *v;
}

std::optional<double> BodyDecoder::Number(std::string_view key) {
  const auto* v = Raw(key);
  if (!v) return std::nullopt;
  if (!v->is_number()) {
    ok_ = false;
    return std::nullopt;
  }
  return v->get<double>();
}

double BodyDecoder::RequiredNumber(std::string_view key) {
  auto v = Number(key);
  if (!v || *v == 0) {
    ok_ = false;
    return 0;
  }
  return *v;
}

std::optional<bool> BodyDecoder::Bool(std::string_view key) {
  const auto* v = Raw(key);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) {
    ok_ = false;
    return std::nullopt;
  }
  return v->get<bool>();
}

bool BodyDecoder::RequiredBool(std::string_view key) {
  auto v = Bool(key);
  if (!v || !*v) {
    ok_ = false;
    return false;
  }
  return true;
}

}  // namespace http
