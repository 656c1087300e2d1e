#include "metrics/hub.hpp"

namespace metrics {

void Hub::Broadcast(std::shared_ptr<const models::MetricsSnapshot> snap) {
  http::Message msg;
  try {
    msg = std::make_shared<const std::string>(models::Dump(models::ToJson(*snap)));
  } catch (const std::exception&) {
    msg = nullptr;  // nothing is sent for a snapshot that cannot be encoded
  }
  {
    std::lock_guard lk(mu_);
    latest_ = std::move(snap);
  }
  if (msg) streams_.Publish(msg);
}

std::shared_ptr<const models::MetricsSnapshot> Hub::Latest() const {
  std::lock_guard lk(mu_);
  return latest_;
}

}  // namespace metrics
