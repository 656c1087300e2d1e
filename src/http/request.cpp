/*
 * Implements the request and response records: percent-decoding of paths and query strings,
 * lookups of headers, query and path parameters, and the writers that fill a response. The query
 * string is parsed on the first Query call and the pairs are cached. Every writer sets written and
 * replaces the status, type and body, leaving added headers in place.
 */
#include "http/request.hpp"

#include <boost/beast/http/field.hpp>

namespace http {

namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // A percent sign needs two characters after it, so "%4" at the end or "%zz" fails the whole
      // text.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = Hex(s[i + 1]);
      int lo = Hex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For example, "%4a" gives 4*16+10 = 74, the byte 'J'.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> DecodePath(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return std::string(s);
  return Unescape(s, false);
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // Empty parts and any part holding a semicolon are skipped. A part without "=" yields an empty
    // value, so "a=1&&b" gives (a, 1) and (b, "").
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    size_t eq = part.find('=');
    std::string_view k = part.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    auto dk = Unescape(k, true);
    auto dv = Unescape(v, true);
    // A bad escape in either half drops only that pair.
    if (!dk || !dv) continue;
    out.emplace_back(std::move(*dk), std::move(*dv));
  }
  return out;
}

std::string_view Request::Header(std::string_view name) const {
  if (!raw) return {};
  auto it = raw->find(boost::beast::string_view(name.data(), name.size()));
  if (it == raw->end()) return {};
  auto v = it->value();
  // The view points into the raw message's storage and lives no longer than it does.
  return std::string_view(v.data(), v.size());
}

const std::string& Request::Body() const {
  static const std::string kEmpty;
  return raw ? raw->body() : kEmpty;
}

std::optional<std::string> Request::Query(std::string_view name) const {
  // Pairs keep their order in the query, so for a repeated key the first occurrence wins.
  if (!query_) query_ = ParseQuery(rawQuery);
  for (auto& [k, v] : *query_)
    if (k == name) return v;
  return std::nullopt;
}

std::string Request::Param(std::string_view name) const {
  for (auto& [k, v] : params)
    if (k == name) return v;
  return {};
}

void Response::SetHeader(std::string name, std::string value) {
  // Names compare exactly, so the same name in other letter case adds a second header.
  for (auto& h : headers)
    if (h.first == name) {
      h.second = std::move(value);
      return;
    }
  headers.emplace_back(std::move(name), std::move(value));
}

void Response::Json(int code, const models::Json& j) {
  status = code;
  contentType = "application/json; charset=utf-8";
  body = models::Dump(j);
  written = true;
}

void Response::Error(int code, std::string_view message) {
  models::Json j = models::Json::object();
  j["error"] = message;
  Json(code, j);
}

void Response::Message(int code, std::string_view message) {
  models::Json j = models::Json::object();
  j["message"] = message;
  Json(code, j);
}

void Response::Text(int code, std::string_view type, std::string b) {
  status = code;
  contentType = std::string(type);
  body = std::move(b);
  written = true;
}

void Response::Empty(int code) {
  status = code;
  contentType.clear();
  body.clear();
  written = true;
}

}  // namespace http
