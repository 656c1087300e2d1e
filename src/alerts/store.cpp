#include "alerts/store.hpp"

namespace alerts {

static constexpr std::string_view kLoadChannelsSQL =
    "SELECT type, enabled, config, updated_at FROM notification_channels";

std::vector<models::NotificationChannel> Store::LoadChannels(const util::Deadline& d) {
  auto c = pool_->Acquire(d);
  auto st = c->Prepare(kLoadChannelsSQL);
  std::vector<models::NotificationChannel> out;
  try {
    while (st.Step()) {
      models::NotificationChannel ch;
      ch.Type = st.Text(0);
      ch.Enabled = models::EnabledFromColumn(st.Int64(1));
      ch.Config = st.Text(2);
      ch.UpdatedAt = st.Time(3);
      out.push_back(std::move(ch));
    }
  } catch (const database::Error& e) {
    throw database::RowError(e);
  }
  return out;
}

}  // namespace alerts
