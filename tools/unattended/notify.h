// What `kestrova record` tells systemd when it runs as a service of Type=notify: READY=1
// once the first block of scans has reached the output, then after blocks written
// WATCHDOG=1 with the counts in STATUS=, and STOPPING=1 with the summary at the end. A
// recorder that lives but writes nothing (its output blocked, its board stalling) feeds the
// watchdog no more, and systemd restarts it after WatchdogSec=.
//
// A fast recording writes thousands of blocks a second: the service manager hears of them
// at most once per spacing, a quarter of the watchdog's time and at most a second, which
// still feeds the watchdog four times within its time. Nothing is sent unless NOTIFY_SOCKET
// is set; a build without libsystemd sends nothing at all (notify_none.cpp).
#ifndef KESTROVA_UNATTENDED_NOTIFY_H
#define KESTROVA_UNATTENDED_NOTIFY_H

#include <chrono>
#include <string>

#include "record_options.h"

struct Notifier {
    bool enabled; // NOTIFY_SOCKET is set and this build can notify
    bool ready; // READY=1 was sent
    std::chrono::steady_clock::duration spacing;
    std::chrono::steady_clock::time_point next; // the earliest time of the next message
};

// Reads the environment (NOTIFY_SOCKET, WATCHDOG_USEC). With NOTIFY_SOCKET set in a build
// that cannot notify, prints a warning: systemd would wait for READY=1 in vain.
void startNotifier(Notifier *notifier);

// Whether a block written at `now` is to be told (the counts are then worth gathering).
bool notificationDue(const Notifier &notifier, std::chrono::steady_clock::time_point now);

// A block reached the output: READY=1 the first time, WATCHDOG=1 and the counts.
void notifyBlockWritten(Notifier *notifier, std::chrono::steady_clock::time_point now,
                        const RecordCounts &counts);

// The recording ends: STOPPING=1 with the summary line as its status.
void notifyStopping(Notifier *notifier, const std::string &summary);

// How the platform's part sends (notify_systemd.cpp, notify_none.cpp): without waiting on
// the service manager, the last message sent (or given up) by finishNotifications.
bool notificationsBuiltIn();
void sendNotification(const std::string &message);
void finishNotifications();
long long watchdogMicroseconds(); // WATCHDOG_USEC meant for this process, or 0

#endif // KESTROVA_UNATTENDED_NOTIFY_H
