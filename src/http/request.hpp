#pragma once
// The request and response records that handlers and middleware see.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/json.hpp"
#include "util/deadline.hpp"

namespace http {

using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;

// The connection and its request, as handed to an upgrade; defined inside
// http/ (websocket.hpp), so that nothing here needs the socket's type.
struct RawConnection;
// Takes a connection over after the response stage (WebSocket streams; set
// through AcceptStream in stream.hpp).
using UpgradeFn = std::function<void(RawConnection&&)>;

struct Request {
  std::string method;
  std::string path;      // percent-decoded
  std::string rawQuery;  // after '?', undecoded
  std::string peerIP;
  BeastRequest* raw = nullptr;
  std::vector<std::pair<std::string, std::string>> params;  // path parameters
  // Raised when the client hangs up while a worker runs the handler; made
  // on first use (before the handler runs), as most requests never need it.
  mutable std::shared_ptr<std::atomic<bool>> cancelled;

  // Values set by the bearer-token check.
  int64_t userID = 0;
  std::string username;

  std::string_view Header(std::string_view name) const;
  const std::string& Body() const;
  // The first value of a query parameter, decoded; nullopt when absent.
  std::optional<std::string> Query(std::string_view name) const;
  std::string Param(std::string_view name) const;
  // A deadline this far from now that also ends when the client goes away.
  util::Deadline DeadlineAfter(std::chrono::milliseconds d) const {
    if (!cancelled) cancelled = std::make_shared<std::atomic<bool>>(false);
    return util::Deadline::After(d).WithCancel(cancelled);
  }

 private:
  mutable std::optional<std::vector<std::pair<std::string, std::string>>> query_;
};

struct Response {
  int status = 200;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  UpgradeFn upgrade;
  bool written = false;
  // The three CORS headers go out with the answer (fixed texts, written by
  // the server without building strings per request).
  bool cors = false;

  void SetHeader(std::string name, std::string value);
  void Json(int code, const models::Json& j);
  void Error(int code, std::string_view message);
  void Message(int code, std::string_view message);
  void Text(int code, std::string_view contentType, std::string body);
  void Empty(int code);
};

// Percent-decodes a URL path; nullopt on a malformed escape.
std::optional<std::string> DecodePath(std::string_view s);
// Splits a query string into decoded pairs ("+" is a blank); malformed pairs are dropped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view q);

}  // namespace http
