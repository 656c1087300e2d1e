#include "metrics/hub.hpp"

#include <mutex>

namespace metrics {

void Hub::Register(const std::shared_ptr<http::WsSession>& s) {
  // Holding our lock across the registration orders the first message
  // before any broadcast that could make a newer snapshot the latest.
  std::shared_lock lk(mu_);
  streams_.Register(s, latestJson_);
}

void Hub::Unregister(const std::shared_ptr<http::WsSession>& s) { streams_.Unregister(s); }

void Hub::Broadcast(std::shared_ptr<const models::MetricsSnapshot> snap) {
  http::Message msg;
  try {
    msg = std::make_shared<const std::string>(models::Dump(models::ToJson(*snap)));
  } catch (const std::exception&) {
    std::unique_lock lk(mu_);
    latest_ = std::move(snap);
    return;  // nothing is sent for a snapshot that cannot be encoded
  }
  {
    std::unique_lock lk(mu_);
    latest_ = std::move(snap);
    latestJson_ = msg;
    // Broadcast under the lock so that a concurrent Register sees either the
    // old latest plus this broadcast, or this latest alone. Sends only queue.
    streams_.Broadcast(msg);
  }
}

std::shared_ptr<const models::MetricsSnapshot> Hub::Latest() const {
  std::shared_lock lk(mu_);
  return latest_;
}

}  // namespace metrics
