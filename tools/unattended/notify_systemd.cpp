// Notifications through libsystemd's sd_notify, which writes one datagram to NOTIFY_SOCKET
// and waits while the service manager's queue of them is full. The record loop must not wait
// on the service manager: a thread of its own sends, and the loop only leaves its message
// for it. A message the thread had no time to send yet is merged with the next one, as the
// service manager would have taken both: a later assignment wins, READY=1 stays.
#include "notify.h"

#include <systemd/sd-daemon.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "stop_signals.h"

namespace {

// The service manager takes STOPPING=1 within this time, or is not listening at all.
const std::chrono::seconds LAST_MESSAGE_WAIT(2);

struct Sender {
    std::mutex lock;
    std::condition_variable changed;
    std::string pending; // the message to send next, empty for none
    bool sending = false;
    bool ending = false;
    std::thread thread;
};

Sender sender;

std::string keyOf(const std::string &assignment)
{
    return assignment.substr(0, assignment.find('='));
}

std::vector<std::string> assignmentsOf(const std::string &message)
{
    std::vector<std::string> assignments;
    size_t start = 0;
    while (start < message.size()) {
        size_t end = message.find('\n', start);
        if (end == std::string::npos)
            end = message.size();
        assignments.push_back(message.substr(start, end - start));
        start = end + 1;
    }
    return assignments;
}

// `earlier` then `later`, as one message: each key once, with its later value.
std::string merged(const std::string &earlier, const std::string &later)
{
    std::vector<std::string> laterAssignments = assignmentsOf(later);
    std::string message;
    for (const std::string &assignment : assignmentsOf(earlier)) {
        bool overridden = false;
        for (const std::string &newer : laterAssignments)
            overridden = overridden || keyOf(newer) == keyOf(assignment);
        if (!overridden)
            message += assignment + "\n";
    }
    return message + later;
}

void sendPending()
{
    std::unique_lock<std::mutex> guard(sender.lock);
    for (;;) {
        sender.changed.wait(guard, [] { return !sender.pending.empty() || sender.ending; });
        if (sender.pending.empty())
            return;
        std::string message;
        message.swap(sender.pending);
        sender.sending = true;
        guard.unlock();
        sd_notify(0, message.c_str());
        guard.lock();
        sender.sending = false;
        sender.changed.notify_all();
    }
}

} // namespace

bool notificationsBuiltIn() { return true; }

void sendNotification(const std::string &message)
{
    std::lock_guard<std::mutex> guard(sender.lock);
    sender.pending = sender.pending.empty() ? message : merged(sender.pending, message);
    if (!sender.thread.joinable())
        sender.thread = threadWithoutStopSignals(sendPending);
    sender.changed.notify_all();
}

void finishNotifications()
{
    std::unique_lock<std::mutex> guard(sender.lock);
    if (!sender.thread.joinable())
        return;
    bool sent = sender.changed.wait_for(guard, LAST_MESSAGE_WAIT,
                                        [] { return sender.pending.empty() && !sender.sending; });
    sender.ending = true;
    sender.changed.notify_all();
    guard.unlock();
    if (sent)
        sender.thread.join();
    else
        sender.thread.detach(); // the service manager does not listen: leave it waiting
}

long long watchdogMicroseconds()
{
    uint64_t usec = 0;
    return sd_watchdog_enabled(0, &usec) > 0 ? static_cast<long long>(usec) : 0;
}
