#include "http/stream.hpp"

#include <vector>

#include "http/request.hpp"
#include "http/websocket.hpp"

namespace http {

void StreamHub::Register(const Session& s, std::string tag) {
  std::lock_guard lk(mu_);
  // Queued while the set is locked and before the stream joins it, so no
  // broadcast can get ahead of it.
  if (kept_) s->Send(kept_);
  clients_.insert_or_assign(s, std::move(tag));
}

void StreamHub::Unregister(const Session& s) {
  bool removed;
  {
    std::lock_guard lk(mu_);
    removed = clients_.erase(s) > 0;
  }
  if (removed) s->Close();
}

void StreamHub::Broadcast(const Message& msg, const Filter& filter) { Send(msg, filter, false); }

void StreamHub::Publish(const Message& msg) { Send(msg, nullptr, true); }

void StreamHub::Send(const Message& msg, const Filter& filter, bool keep) {
  if (!msg) return;
  std::lock_guard order(sendMu_);
  std::vector<Session> targets;
  {
    std::lock_guard lk(mu_);
    // A stream registered after this point gets the kept message instead.
    if (keep) kept_ = msg;
    targets.reserve(clients_.size());
    for (const auto& [s, tag] : clients_)
      if (!filter || filter(tag)) targets.push_back(s);
  }
  for (const auto& s : targets) s->Send(msg);
}

size_t StreamHub::Size() const {
  std::lock_guard lk(mu_);
  return clients_.size();
}

void AcceptStream(Response& res, StreamHub& hub, std::string tag) {
  res.written = true;
  res.upgrade = [&hub, tag = std::move(tag)](RawConnection&& conn) {
    auto session = std::make_shared<WsSession>(std::move(conn.stream), hub.limits());
    session->Accept(
        std::move(conn.request),
        [&hub, tag](const std::shared_ptr<WsSession>& s) { hub.Register(s, tag); },
        [&hub](const std::shared_ptr<WsSession>& s) { hub.Unregister(s); });
  };
}

}  // namespace http
