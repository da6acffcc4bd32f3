/*
 * Turns the recorder's progress into service-manager messages and limits how often they go out.
 * startNotifier must run first, since it resets the state that the other calls share. Without its
 * `enabled` flag they send nothing; with it, each message sent for a block sets the earliest time
 * of the next.
 */
#include "notify.h"

#include <stdio.h>
#include <stdlib.h>

namespace {

using Clock = std::chrono::steady_clock;

const std::chrono::seconds LONGEST_SPACING(1);

std::string statusLine(const RecordCounts &counts)
{
    // The text takes 51 characters and four numbers at most 20 each: 132 bytes with the
    // terminator, so nothing is cut.
    char line[160];
    snprintf(line, sizeof line,
             "STATUS=recording: %lld scans, %lld skipped, %lld dropped, %lld gaps", counts.scans,
             counts.skipped, counts.dropped, counts.gaps);
    return line;
}

} // namespace

void startNotifier(Notifier *notifier)
{
    *notifier = Notifier{false, false, LONGEST_SPACING, Clock::time_point()};
    const char *socket = getenv("NOTIFY_SOCKET");
    if (socket == nullptr || *socket == '\0')
        return;
    if (!notificationsBuiltIn()) {
        fputs("kestrova: record: warning: NOTIFY_SOCKET is set, but this kestrova was built "
              "without libsystemd and tells systemd nothing\n",
              stderr);
        return;
    }
    notifier->enabled = true;
    long long watchdog = watchdogMicroseconds();
    // A watchdog of 2 s gives 500 ms; one of 30 s would give 7.5 s, so the one second stays.
    if (watchdog > 0 && std::chrono::microseconds(watchdog / 4) < LONGEST_SPACING)
        notifier->spacing = std::chrono::microseconds(watchdog / 4);
}

bool notificationDue(const Notifier &notifier, Clock::time_point now)
{
    return notifier.enabled && (!notifier.ready || now >= notifier.next);
}

void notifyBlockWritten(Notifier *notifier, Clock::time_point now, const RecordCounts &counts)
{
    if (!notificationDue(*notifier, now))
        return;
    std::string message = notifier->ready ? "" : "READY=1\n";
    message += "WATCHDOG=1\n" + statusLine(counts);
    sendNotification(message);
    notifier->ready = true;
    // Counted from this block, not from the missed due time, so a late block causes no burst.
    notifier->next = now + notifier->spacing;
}

void notifyStopping(Notifier *notifier, const std::string &summary)
{
    if (!notifier->enabled)
        return;
    // Skips the spacing check, so the summary goes out even right after a block's message.
    sendNotification("STOPPING=1\nSTATUS=" + summary);
    finishNotifications();
}
