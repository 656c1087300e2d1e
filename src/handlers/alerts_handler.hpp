#pragma once
// Alert routes: the alert list and the open alerts, acknowledgement,
// comments, clearing, rule thresholds and switches, and the notification
// channels with their test message.
#include "alerts/notifier.hpp"
#include "alerts/store.hpp"
#include "http/request.hpp"

namespace handlers {

class AlertsHandler {
 public:
  AlertsHandler(alerts::Store& store, const alerts::Notifier& notifier) : store_(store), notifier_(notifier) {}

  void ListAlerts(http::Request& req, http::Response& res);
  void ListActive(http::Request& req, http::Response& res);
  void Acknowledge(http::Request& req, http::Response& res);
  void UpdateComment(http::Request& req, http::Response& res);
  void ClearAll(http::Request& req, http::Response& res);
  void ListRules(http::Request& req, http::Response& res);
  void UpdateRule(http::Request& req, http::Response& res);
  void ListNotifications(http::Request& req, http::Response& res);
  void UpdateNotification(http::Request& req, http::Response& res);
  // Waits on the channel's peer: registered on the pool for such routes.
  void TestNotification(http::Request& req, http::Response& res);

 private:
  alerts::Store& store_;
  const alerts::Notifier& notifier_;
};

}  // namespace handlers
