// A build without libsystemd: no notifications.
#include "notify.h"

bool notificationsBuiltIn() { return false; }

void sendNotification(const std::string &) {}

void finishNotifications() {}

long long watchdogMicroseconds() { return 0; }
