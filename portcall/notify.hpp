// Telling a service manager how the run stands (the notification protocol of systemd's
// Type=notify): READY=1 once the run logs or waits, STATUS= for `systemctl status`.
#pragma once

#include <string_view>

namespace portcall {

// Sends `state` ("READY=1", "STATUS=...", several joined by newlines) as one datagram to the
// socket named by $NOTIFY_SOCKET; nothing when it is unset. A failure is not looked at: the
// run does not depend on its manager listening. No descriptor is kept.
void notify_service(std::string_view state);

} // namespace portcall
