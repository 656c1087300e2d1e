#pragma once
// Route table: (method, pattern) pairs with ":name" segments, route groups
// with their own middleware, and the handler for unmatched requests.
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/request.hpp"

namespace http {

using Handler = std::function<void(Request&, Response&)>;
// Answers (returns false) or passes the request on (returns true).
using Middleware = std::function<bool(Request&, Response&)>;

// Where a handler runs: on the network threads (cheap, never blocks), on the
// worker pool (database), or on the pool for handlers that wait on a peer or
// a program (mail servers, iptables, journalctl), so that database routes
// never queue behind those. Every route states its pool.
enum class Dispatch { Inline, Worker, Wait };

struct Route {
  std::string method;
  std::string pattern;
  std::vector<std::string> segments;  // pattern split on '/', ":x" for parameters
  bool hasParams = false;
  std::vector<Middleware> middleware;
  Handler handler;
  Dispatch dispatch = Dispatch::Worker;
};

class Router;

class Group {
 public:
  Group(Router& r, std::string prefix, std::vector<Middleware> mw)
      : router_(r), prefix_(std::move(prefix)), mw_(std::move(mw)) {}
  Group& GET(const std::string& p, Handler h, Dispatch d);
  Group& POST(const std::string& p, Handler h, Dispatch d);
  Group& PUT(const std::string& p, Handler h, Dispatch d);
  Group& DELETE(const std::string& p, Handler h, Dispatch d);
  Group Sub(const std::string& prefix, std::vector<Middleware> mw) const;

 private:
  Router& router_;
  std::string prefix_;
  std::vector<Middleware> mw_;
};

class Router {
 public:
  void Add(std::string method, std::string pattern, std::vector<Middleware> mw, Handler h,
           Dispatch d);
  Group MakeGroup(std::string prefix, std::vector<Middleware> mw = {}) {
    return Group(*this, std::move(prefix), std::move(mw));
  }
  // The route for this method and decoded path, filling params; nullptr when none.
  const Route* Match(std::string_view method, std::string_view path,
                     std::vector<std::pair<std::string, std::string>>* params) const;
  // When only a trailing slash keeps the path from matching a route of this
  // method, the path to redirect to.
  std::optional<std::string> TrailingSlashRedirect(std::string_view method,
                                                   std::string_view path) const;
  void NoRoute(Handler h) { noRoute_ = std::move(h); }
  const Handler& NoRouteHandler() const { return noRoute_; }
  Dispatch noRouteDispatch = Dispatch::Inline;

 private:
  struct SvHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using PathMap = std::unordered_map<std::string, const Route*, SvHash, std::equal_to<>>;
  // Routes without parameters, by method, then path.
  std::unordered_map<std::string, PathMap, SvHash, std::equal_to<>> exact_;
  std::vector<std::unique_ptr<Route>> routes_;
  Handler noRoute_;
};

}  // namespace http
