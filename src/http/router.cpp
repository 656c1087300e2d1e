/*
 * Registers routes through groups that prefix the path and stack middleware, and matches requests
 * against them. Static routes go into a per-method map for direct lookup. Routes with ":name"
 * segments are kept in registration order and tried one by one by comparing split segments. The
 * router owns every route through unique_ptr, so the map's raw pointers stay valid as the list
 * grows.
 */
#include "http/router.hpp"

#include <stdexcept>

namespace http {

namespace {

std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  // The <= keeps a trailing empty segment. "/alerts/5/" splits into "", "alerts", "5", "" and so
  // has four segments, and "/" gives two empty ones.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

Group& Group::GET(const std::string& p, Handler h, Dispatch d) {
  router_.Add("GET", prefix_ + p, mw_, std::move(h), d);
  return *this;
}
Group& Group::POST(const std::string& p, Handler h, Dispatch d) {
  router_.Add("POST", prefix_ + p, mw_, std::move(h), d);
  return *this;
}
Group& Group::PUT(const std::string& p, Handler h, Dispatch d) {
  router_.Add("PUT", prefix_ + p, mw_, std::move(h), d);
  return *this;
}
Group& Group::DELETE(const std::string& p, Handler h, Dispatch d) {
  router_.Add("DELETE", prefix_ + p, mw_, std::move(h), d);
  return *this;
}
Group Group::Sub(const std::string& prefix, std::vector<Middleware> mw) const {
  auto all = mw_;
  // The parent's middleware runs before the sub-group's.
  all.insert(all.end(), mw.begin(), mw.end());
  return Group(router_, prefix_ + prefix, std::move(all));
}

void Router::Add(std::string method, std::string pattern, std::vector<Middleware> mw, Handler h,
                 Dispatch d) {
  auto r = std::make_unique<Route>();
  r->method = std::move(method);
  r->pattern = std::move(pattern);
  for (auto seg : Split(r->pattern)) {
    if (!seg.empty() && seg[0] == ':') r->hasParams = true;
    r->segments.emplace_back(seg);
  }
  r->middleware = std::move(mw);
  r->handler = std::move(h);
  r->dispatch = d;
  if (!r->hasParams) {
    auto [it, fresh] = exact_[r->method].emplace(r->pattern, r.get());
    // Only static duplicates are caught; among parameter routes the first one registered is tried
    // first.
    if (!fresh) throw std::logic_error("duplicate route " + r->method + " " + r->pattern);
  }
  routes_.push_back(std::move(r));
}

const Route* Router::Match(std::string_view method, std::string_view path,
                           std::vector<std::pair<std::string, std::string>>* params) const {
  // Static routes win over parameter routes (/alerts/active over /alerts/:id).
  if (auto m = exact_.find(method); m != exact_.end())
    if (auto it = m->second.find(path); it != m->second.end()) return it->second;
  std::vector<std::string_view> segs;
  for (const auto& r : routes_) {
    if (!r->hasParams || r->method != method) continue;
    // The path is split once, lazily, and only when a parameter route of this method exists.
    if (segs.empty()) segs = Split(path);
    if (segs.size() != r->segments.size()) continue;
    bool ok = true;
    for (size_t i = 0; i < segs.size() && ok; ++i) {
      const std::string& want = r->segments[i];
      // A parameter accepts any non-empty segment, which by the split never holds a slash.
      if (!want.empty() && want[0] == ':')
        ok = !segs[i].empty();
      else
        ok = want == segs[i];
    }
    if (!ok) continue;
    // params is cleared and filled only on a match; null is passed when only the route is wanted.
    if (params) {
      params->clear();
      for (size_t i = 0; i < segs.size(); ++i)
        if (!r->segments[i].empty() && r->segments[i][0] == ':')
          params->emplace_back(r->segments[i].substr(1), std::string(segs[i]));
    }
    return r.get();
  }
  return nullptr;
}

std::optional<std::string> Router::TrailingSlashRedirect(std::string_view method,
                                                         std::string_view path) const {
  // Paths shorter than two characters, such as "/", never redirect. Only one trailing slash is
  // removed, and the trimmed path must match the same method.
  if (path.size() < 2 || path.back() != '/') return std::nullopt;
  std::string_view trimmed = path.substr(0, path.size() - 1);
  if (Match(method, trimmed, nullptr)) return std::string(trimmed);
  return std::nullopt;
}

}  // namespace http
