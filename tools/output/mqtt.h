// mqtt://HOST[:PORT]/TOPIC and mqtts://HOST[:PORT]/TOPIC: each block of scans as one MQTT
// message to TOPIC, with QoS 1, through libmosquitto (mosquitto_library.h); its payload the
// block's lines, line protocol (line_protocol.h) or with --format jsonl JSON Lines. The record
// loop only queues the scans (send_queue.h); a thread of the output publishes them.
//
// Every block stays in the output's own bounded queue until the broker has acknowledged it
// (PUBACK): a lost connection loses nothing but the client, and the next connection, a new
// client, publishes again every block the last one left unacknowledged. So no slot depends on
// what a client library or the broker keeps of a session: the connection has a clean session
// and an id that the broker gives it. A session kept by the broker (clean_session false, a
// stable id) would not keep the publisher's messages, which are the client's to send again,
// and two recorders with the same id would throw each other off the broker in turn.
// libmosquitto's own queue of messages is unbounded, and takes a message while disconnected
// though it answers MOSQ_ERR_NO_CONN: the points would be counted neither lost nor sent.
// A block acknowledged just before a broker stops may so reach a subscriber twice (QoS 1 is
// "at least once"); its slots tell the repeats.
#ifndef KESTROVA_OUTPUT_MQTT_H
#define KESTROVA_OUTPUT_MQTT_H

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <string>

#include "send_queue.h"

const int MQTT_PORT = 1883;
const int MQTTS_PORT = 8883;
const long long MQTT_DEFAULT_QUEUE = 100000; // points, about 5.6 MB
const char MQTT_PASSWORD_VARIABLE[] = "KESTROVA_MQTT_PASSWORD";
// Messages published and not yet acknowledged, at most; libmosquitto's own limit is 20 too, so
// that it never holds a message it has not sent.
const int MQTT_IN_FLIGHT = 20;
// A message holds one block, cut after this many points when longer (the record loop's blocks
// hold at most 1024 scans).
const long long MQTT_MESSAGE_POINTS = 4096;

struct MqttUrl {
    bool tls; // mqtts://
    std::string host; // as the URL gives it, an IPv6 address in its brackets
    int port; // 1883, or 8883 for mqtts://, unless given
    std::string topic;
};

// Parses mqtt://HOST[:PORT]/TOPIC or mqtts://.... False with the reason, a line for
// "kestrova: ...". A URL with a user or password in it is refused without being shown.
bool parseMqttUrl(const char *url, MqttUrl *parsed, std::string *why);

// What becomes of a connection from the broker's CONNACK code.
enum class ConnectFate {
    Connected,
    Retry, // the broker is there but cannot serve now (3, server unavailable)
    Refused // the login or the client was refused (1, 2, 4, 5, any other): trying again
    // cannot help, and nothing will ever be sent
};

ConnectFate judgeConnack(int code);

// The number of points of the message that starts at point `first`, the start of a block:
// up to the next block's start, the queue's tail or MQTT_MESSAGE_POINTS. With the lock held.
long long messageLength(const SendQueue &queue, long long first);

enum class Payload { LineProtocol, JsonLines };

// A message's payload: the points' lines, each with its line end.
void appendPayload(Payload payload, const std::string &series, const RecordLayout &layout,
                   const QueuedPoint *points, long long count, std::string *out);

// A message published on the current connection.
struct InFlight {
    int mid; // libmosquitto's message id
    long long points; // queued points from the end of the message before
    uint64_t bytes; // of its payload
    bool acknowledged;
};

// The messages of one connection, oldest first: the first covers the queue's head on, each
// the points after the one before, and `next` is the first point not yet published.
struct Publication {
    std::deque<InFlight> messages;
    long long next;
};

// A new connection starts publishing at the queue's head: whatever the last one left
// unacknowledged is published again.
void restartPublication(Publication *publication, long long head);

void notePublished(Publication *publication, int mid, long long points, uint64_t bytes);

// What an acknowledgement frees: the points (and payload bytes) of the oldest messages, as
// far as all of them are acknowledged; the queue's head moves on by as many.
struct Acknowledged {
    long long points;
    uint64_t bytes;
};

// Notes the broker's acknowledgement of message `mid` (one it does not know is ignored).
Acknowledged acknowledge(Publication *publication, int mid);

#endif // KESTROVA_OUTPUT_MQTT_H
