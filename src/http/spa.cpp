/*
 * Serves the embedded frontend: a path naming an asset with a valid name is sent with a type
 * chosen by its suffix, /api paths get 404, and anything else falls back to index.html.
 */
#include "http/spa.hpp"

#include "web/assets.hpp"

namespace http {

namespace {

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A slash-separated name with no empty, "." or ".." element.
bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  size_t i = 0;
  while (true) {
    size_t j = name.find('/', i);
    // Leading, trailing or doubled slashes yield an empty element and fail; "a//b.js" stops at its
    // second element.
    std::string_view el = name.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (el.empty() || el == "." || el == "..") return false;
    if (el.find('\\') != std::string_view::npos || el.find('\0') != std::string_view::npos)
      return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

}  // namespace

std::string_view contentType(std::string_view name) {
  if (EndsWith(name, ".js")) return "application/javascript";
  if (EndsWith(name, ".css")) return "text/css";
  if (EndsWith(name, ".svg")) return "image/svg+xml";
  if (EndsWith(name, ".html")) return "text/html; charset=utf-8";
  return "application/octet-stream";
}

void serveSPA(Request& req, Response& res) {
  const std::string& path = req.path;
  // Any path starting with "/api" is answered 404 here, so unknown API calls never receive the
  // page.
  if (path.compare(0, 4, "/api") == 0) {
    res.Error(404, "not found");
    return;
  }
  // Only paths with a dot are tried as files; "/users/7" goes straight to index.html.
  if (path != "/" && path.find('.') != std::string::npos) {
    std::string_view name(path);
    // The server passes only paths starting with '/', so this drops that slash to form the asset
    // name.
    name.remove_prefix(1);
    if (ValidName(name)) {
      if (auto file = web::Find(name)) {
        res.Text(200, contentType(name), std::string(*file));
        return;
      }
    }
  }
  if (auto index = web::Find("index.html")) {
    res.Text(200, "text/html; charset=utf-8", std::string(*index));
    return;
  }
  res.Text(500, "text/plain; charset=utf-8", "frontend not found");
}

}  // namespace http
