// Route matching: static and parameter routes, methods, trailing slashes.
#include "http/router.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// These tests look only at which route matches, so the handler does nothing.
http::Handler Noop() {
  return [](http::Request&, http::Response&) {};
}

class RouterTest : public ::testing::Test {
 protected:
  // Builds an /api group with two open routes and a subgroup under it that adds one always-passing
  // middleware to each of its routes. Each route also records its dispatch mode.
  void SetUp() override {
    auto api = router_.MakeGroup("/api");
    api.GET("/health", Noop(), http::Dispatch::Inline);
    api.POST("/login", Noop(), http::Dispatch::Worker);
    // An empty prefix keeps the paths directly under /api while attaching the middleware list.
    auto tok = api.Sub("", {[](http::Request&, http::Response&) { return true; }});
    const auto W = http::Dispatch::Worker;
    tok.GET("/settings", Noop(), W);
    tok.PUT("/settings/:key", Noop(), W);
    tok.GET("/alerts", Noop(), W);
    tok.DELETE("/alerts", Noop(), W);
    tok.GET("/alerts/active", Noop(), W);
    tok.GET("/alerts/:id", Noop(), W);
    tok.POST("/alerts/:id/acknowledge", Noop(), W);
    tok.POST("/notifications/:type/test", Noop(), http::Dispatch::Wait);
    tok.DELETE("/firewall/blocked-ips/:ip", Noop(), http::Dispatch::Wait);
  }
  http::Router router_;
};

// Matching is exact on method and on path case. Paths are compared segment by segment, with :name
// taking any one non-empty segment, and a static route beats a parameter route at the same
// position. A wrong method, HEAD, OPTIONS or a trailing slash finds no route.
TEST_F(RouterTest, Match) {
  struct Case {
    const char* method;
    const char* path;
    std::optional<std::string> pattern;  // nullopt: no route
    Params params;
  };
  const Case cases[] = {
      {"GET", "/api/health", "/api/health", {}},
      {"POST", "/api/login", "/api/login", {}},
      {"GET", "/api/alerts", "/api/alerts", {}},
      {"DELETE", "/api/alerts", "/api/alerts", {}},
      // a static route wins over a parameter route
      {"GET", "/api/alerts/active", "/api/alerts/active", {}},
      {"GET", "/api/alerts/42", "/api/alerts/:id", {{"id", "42"}}},
      {"POST", "/api/alerts/7/acknowledge", "/api/alerts/:id/acknowledge", {{"id", "7"}}},
      {"POST", "/api/alerts/active/acknowledge", "/api/alerts/:id/acknowledge", {{"id", "active"}}},
      {"PUT", "/api/settings/theme", "/api/settings/:key", {{"key", "theme"}}},
      {"PUT", "/api/settings/a b", "/api/settings/:key", {{"key", "a b"}}},
      {"DELETE", "/api/firewall/blocked-ips/10.0.0.1", "/api/firewall/blocked-ips/:ip",
       {{"ip", "10.0.0.1"}}},
      // method mismatch: no route (no 405)
      {"GET", "/api/settings/theme", std::nullopt, {}},
      {"POST", "/api/health", std::nullopt, {}},
      {"PATCH", "/api/alerts", std::nullopt, {}},
      {"PUT", "/api/settings", std::nullopt, {}},
      // HEAD and OPTIONS match nothing
      {"HEAD", "/api/health", std::nullopt, {}},
      {"OPTIONS", "/api/alerts", std::nullopt, {}},
      // an empty parameter segment does not match
      {"PUT", "/api/settings/", std::nullopt, {}},
      {"POST", "/api/alerts//acknowledge", std::nullopt, {}},
      // extra or missing segments, case, trailing slash
      {"PUT", "/api/settings/a/b", std::nullopt, {}},
      {"POST", "/api/alerts/7", std::nullopt, {}},
      {"GET", "/API/health", std::nullopt, {}},
      {"GET", "/api/Health", std::nullopt, {}},
      {"GET", "/api/health/", std::nullopt, {}},
      {"GET", "/api", std::nullopt, {}},
      {"GET", "/", std::nullopt, {}},
      {"get", "/api/health", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // The stale entry must be replaced by exactly the captured pairs whenever the matched route
    // has parameters.
    Params params = {{"stale", "x"}};
    const http::Route* r = router_.Match(c.method, c.path, &params);
    if (!c.pattern) {
      // The message after << is only built when the expectation fails, that is, when r is
      // non-null.
      EXPECT_EQ(r, nullptr) << r->pattern;
      continue;
    }
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->pattern, *c.pattern);
    EXPECT_EQ(r->method, c.method);
    // Static routes may leave params as they were, so params are compared only for routes with
    // parameters.
    if (r->hasParams) {
      EXPECT_EQ(params, c.params);
    }
  }
}

// Routes from the subgroup carry its one middleware, while the group's own routes carry none.
// dispatch is whatever was given at registration.
TEST_F(RouterTest, GroupsCarryTheirMiddleware) {
  EXPECT_EQ(router_.Match("GET", "/api/health", nullptr)->middleware.size(), 0u);
  EXPECT_EQ(router_.Match("GET", "/api/settings", nullptr)->middleware.size(), 1u);
  EXPECT_EQ(router_.Match("PUT", "/api/settings/x", nullptr)->middleware.size(), 1u);
  EXPECT_EQ(router_.Match("GET", "/api/health", nullptr)->dispatch, http::Dispatch::Inline);
  EXPECT_EQ(router_.Match("POST", "/api/login", nullptr)->dispatch, http::Dispatch::Worker);
  EXPECT_EQ(router_.Match("POST", "/api/notifications/smtp/test", nullptr)->dispatch,
            http::Dispatch::Wait);
}

// A redirect is offered only when the path without its slash matches a route for the same method.
// PUT /api/settings/ gets none because /api/settings exists only for GET. Double slashes, bare
// "/", HEAD and OPTIONS get none either.
TEST_F(RouterTest, TrailingSlashRedirect) {
  struct Case {
    const char* method;
    const char* path;
    std::optional<std::string> to;
  };
  const Case cases[] = {
      {"GET", "/api/settings/", "/api/settings"},
      {"GET", "/api/health/", "/api/health"},
      {"POST", "/api/login/", "/api/login"},
      {"GET", "/api/alerts/9/", "/api/alerts/9"},
      {"POST", "/api/alerts/9/acknowledge/", "/api/alerts/9/acknowledge"},
      {"GET", "/api/alerts/active/", "/api/alerts/active"},
      // the route without the slash must exist for this method
      {"PUT", "/api/settings/", std::nullopt},
      {"POST", "/api/health/", std::nullopt},
      {"GET", "/api/nope/", std::nullopt},
      // exact routes and other shapes
      {"GET", "/api/health", std::nullopt},
      {"GET", "/", std::nullopt},
      {"GET", "/api/health//", std::nullopt},
      {"HEAD", "/api/health/", std::nullopt},
      {"OPTIONS", "/api/health/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(router_.TrailingSlashRedirect(c.method, c.path), c.to);
  }
}

// Registering a method and pattern pair that SetUp already added throws instead of replacing the
// route.
TEST_F(RouterTest, DuplicateRouteIsRefused) {
  EXPECT_THROW(router_.Add("GET", "/api/health", {}, Noop(), http::Dispatch::Inline),
               std::logic_error);
}

}  // namespace
