/*
 * Passes points from the record loop to one sending thread through a ring of fixed size.
 * queueBlock adds at tail under the lock; the sending side reads with queuedPoint and moves head
 * on with takeFromQueue once points have their answer, or gives up the rest with loseQueued.
 * startSending comes first. finishSending sets the deadline that sendingEnded and waitToRetry keep
 * to, then joins the thread.
 */
#include "send_queue.h"

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>

void startSending(SendQueue *queue, const OutputTarget &target, long long defaultPoints,
                  std::function<void()> send)
{
    queue->utcOf = target.utcOf;
    // Zero or less means the default. The result must be above zero, as slots are found by a
    // remainder of the ring's size.
    long long points = target.queuePoints > 0 ? target.queuePoints : defaultPoints;
    // Every page of the queue is written now, so the memory it takes stays as it is at the
    // start, however full it gets later.
    queue->ring.assign(static_cast<size_t>(points), QueuedPoint{});
    // The sender takes no signal: SIGINT and SIGTERM reach the record loop, which ends the
    // recording, and no transfer of the sender is cut short by them.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    // A new thread inherits the mask of the one that starts it, so signals are blocked before the
    // start and the caller's own mask is put back after.
    pthread_sigmask(SIG_SETMASK, &all, &before);
    queue->sender = std::thread(std::move(send));
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// Head and tail count on without wrapping, so 0 is empty and the ring's size is full, with no
// spare slot needed.
long long queued(const SendQueue &queue) { return queue.tail - queue.head; }

const QueuedPoint &queuedPoint(const SendQueue &queue, long long index)
{
    // With a ring of 4, point 6 lies in slot 2.
    return queue.ring[static_cast<size_t>(index % static_cast<long long>(queue.ring.size()))];
}

Written queueBlock(SendQueue *queue, const kestrova_scan_sample *samples, int count)
{
    SendClock::time_point now = SendClock::now();
    long long size = static_cast<long long>(queue->ring.size());
    bool overflowed = false;
    {
        std::lock_guard<std::mutex> held(queue->lock);
        if (queue->status.error != 0)
            return Written::Failed;
        bool wasEmpty = queued(*queue) == 0;
        bool first = true;
        for (int i = 0; i < count; i++) {
            if ((samples[i].flags & KESTROVA_SAMPLE_AFTER_GAP) != 0)
                queue->status.gapsKept++;
            // The lock keeps head still, so once one point finds no room the rest of the block is
            // lost too. Only the first loss since `full` was cleared asks for a message.
            if (queued(*queue) == size) {
                queue->status.delivery.lost++;
                overflowed = overflowed || !queue->full;
                queue->full = true;
                continue;
            }
            queue->ring[static_cast<size_t>(queue->tail % size)] =
                QueuedPoint{samples[i], queue->utcOf(samples[i].time_ns), now, first};
            queue->tail++;
            first = false;
        }
        queue->status.scansKept += count;
        queue->status.delivery.mostQueued =
            std::max(queue->status.delivery.mostQueued, queued(*queue));
        if (wasEmpty || queued(*queue) >= queue->wakeAt)
            queue->wake.notify_one();
    }
    // Printed after the lock is released, so a slow stderr does not hold up the sender.
    if (overflowed)
        say("the queue of " + std::to_string(size) + " points for " + queue->where +
            " is full: points are lost until it takes them (--queue POINTS keeps more)");
    return Written::Ok;
}

void takeFromQueue(SendQueue *queue, long long count, long long lost, uint64_t bytes)
{
    queue->head += count;
    // There is room again, so the next overflow gets its own message.
    queue->full = false;
    queue->status.delivery.sent += count - lost;
    queue->status.delivery.lost += lost;
    queue->status.bytes += bytes;
}

long long loseQueued(SendQueue *queue)
{
    long long count = queued(*queue);
    queue->status.delivery.lost += count;
    queue->head = queue->tail;
    return count;
}

bool sendingEnded(const SendQueue &queue)
{
    return queue.closing && (queued(queue) == 0 || SendClock::now() >= queue.deadline);
}

void waitToRetry(SendQueue *queue, std::unique_lock<std::mutex> *held,
                 std::chrono::milliseconds delay)
{
    SendClock::time_point until = SendClock::now() + delay;
    bool wasClosing = queue->closing;
    if (wasClosing)
        until = std::min(until, queue->deadline);
    // The predicate ignores wakes for new points, so they do not cut the delay short.
    queue->wake.wait_until(*held, until, [&] { return queue->closing != wasClosing; });
}

std::chrono::milliseconds retryDelay(int failures)
{
    const std::chrono::milliseconds first(100);
    const std::chrono::milliseconds most(5000);
    std::chrono::milliseconds delay = first;
    // One failure gives 100 ms, 6 give 3200, and 7 give 6400, cut to 5000. Stopping at the limit
    // keeps a long run of failures from overflowing.
    for (int i = 1; i < failures && delay < most; i++)
        delay *= 2;
    return std::min(delay, most);
}

void loseLeftover(SendQueue *queue)
{
    if (queued(*queue) == 0)
        return;
    long long left = loseQueued(queue);
    say(queue->where + " did not take the last " + std::to_string(left) + " points within " +
        std::to_string(LAST_SEND.count()) + " s: they are lost");
}

OutputStatus queueStatus(SendQueue *queue)
{
    std::lock_guard<std::mutex> held(queue->lock);
    OutputStatus status = queue->status;
    status.delivery.queued = queued(*queue);
    return status;
}

OutputStatus finishSending(SendQueue *queue)
{
    {
        std::lock_guard<std::mutex> held(queue->lock);
        queue->closing = true;
        queue->deadline = SendClock::now() + LAST_SEND;
    }
    queue->wake.notify_one();
    queue->sender.join();
    // Read without the lock: the joined thread can no longer change it.
    return queue->status;
}

void say(const std::string &line)
{
    fprintf(stderr, "%skestrova: record: %s\n", isatty(STDERR_FILENO) ? "\r\033[K" : "",
            line.c_str());
}

std::string secondsSince(SendClock::time_point since)
{
    double seconds = std::chrono::duration<double>(SendClock::now() - since).count();
    char text[32];
    snprintf(text, sizeof text, "%.1f", seconds);
    return text;
}
