/*
 * Encodes each entry to JSON once, shared by every stream under tag "0" or its source id; nothing
 * is encoded without streams.
 */
#include "logs/hub.hpp"

namespace logs {

void Hub::Broadcast(const models::LogEntry& e) {
  if (streams_.Size() == 0) return;
  http::Message msg;
  try {
    msg = std::make_shared<const std::string>(models::Dump(models::ToJson(e)));
  } catch (const std::exception&) {
    return;  // stored, but not sent
  }
  std::string own = Tag(e.SourceID);
  streams_.Broadcast(msg, [&own](std::string_view tag) { return tag == "0" || tag == own; });
}

}  // namespace logs
