// The queue of an output to a server (influx://, mqtt://): the record loop hands it each block
// of scans and never waits; a thread of the output takes the points to the server, keeps them
// while the server is away and sends them when it is back. What the outputs differ in, how
// they talk to their server, is theirs; the queue, its counts and its end are here.
#ifndef KESTROVA_OUTPUT_SEND_QUEUE_H
#define KESTROVA_OUTPUT_SEND_QUEUE_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "output.h"

using SendClock = std::chrono::steady_clock;

// At the end, what is still queued gets this long to reach the server; the rest is lost.
const std::chrono::seconds LAST_SEND(5);

struct QueuedPoint {
    kestrova_scan_sample sample;
    long long utcNs; // the scan's start on the wall clock, taken when it was queued
    SendClock::time_point queuedAt;
    bool startsBlock; // the first point of a block as the record loop handed it over
};

// The queue is a ring of points numbered from the first one queued: head is the oldest still
// queued, tail the next to come; tail - head never exceeds the ring's size. A point stays
// queued until the server has taken it, so that it is counted exactly once: sent, or lost
// (it found no room, the server refused it, or it was left over at the end).
struct SendQueue {
    std::string where; // "InfluxDB at HOST:PORT", for messages
    std::function<long long(long long)> utcOf;
    // The sender is woken when a block comes to an empty queue or fills it to this many.
    long long wakeAt = 1;

    std::mutex lock; // everything below
    std::condition_variable wake; // the sender: points came, or the end has come
    std::vector<QueuedPoint> ring;
    long long head = 0;
    long long tail = 0;
    bool full = false; // the queue found no room for a point since it last had some
    bool closing = false; // the recording has ended: send what is left, until `deadline`
    SendClock::time_point deadline;
    OutputStatus status = {}; // status.error set by the sender: the server takes nothing, ever
    std::thread sender;
};

// Makes the ring of --queue points (`defaultPoints` without it) and starts `send` as the
// sending thread, which takes no signal.
void startSending(SendQueue *queue, const OutputTarget &target, long long defaultPoints,
                  std::function<void()> send);

long long queued(const SendQueue &queue);

// Point number `index`, between head and tail.
const QueuedPoint &queuedPoint(const SendQueue &queue, long long index);

// The record loop's write: queues the samples as one block, losing those that find no room
// (a line says so once the queue is full). Failed, queuing nothing, once the sender has set
// status.error.
Written queueBlock(SendQueue *queue, const kestrova_scan_sample *samples, int count);

// With the lock held: the `count` oldest points have had their answer, `lost` of them lost,
// the rest sent in `bytes`.
void takeFromQueue(SendQueue *queue, long long count, long long lost, uint64_t bytes);

// With the lock held: every queued point is lost; how many.
long long loseQueued(SendQueue *queue);

// With the lock held: true when nothing more will be sent: the end has come and the queue is
// empty or the time is up.
bool sendingEnded(const SendQueue &queue);

// With the lock held: waits `delay` before the next try, or until the end's deadline; the end
// itself cuts the wait short, as what is left then gets its own time.
void waitToRetry(SendQueue *queue, std::unique_lock<std::mutex> *held,
                 std::chrono::milliseconds delay);

// The wait before the try after `failures` failed tries in a row: 0.1 s doubling to 5 s.
std::chrono::milliseconds retryDelay(int failures);

// With the lock held, once the sender is done: what is still queued is lost, and a line says
// so ("... did not take the last N points within 5 s: they are lost").
void loseLeftover(SendQueue *queue);

// The status so far, under the lock.
OutputStatus queueStatus(SendQueue *queue);

// Ends the recording's side: the sender gets LAST_SEND for what is left, and is joined.
OutputStatus finishSending(SendQueue *queue);

// A line from the sending thread ("kestrova: record: LINE"), on a line of its own even under
// a progress line.
void say(const std::string &line);

// "2.5": the seconds since `since`, with one decimal.
std::string secondsSince(SendClock::time_point since);

#endif // KESTROVA_OUTPUT_SEND_QUEUE_H
