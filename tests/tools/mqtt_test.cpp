// The decisions of the mqtt:// output without a broker: its URL, the fate of a connection
// from the broker's answer, the blocks of the queue as messages and their payloads, and the
// messages in flight through acknowledgements and a lost connection. tests/tools/test_mqtt.py
// publishes the same to a real Mosquitto.
#include <errno.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "device_text.h" // escaped
#include "kestrova_board.h"
#include "output/line_protocol.h"
#include "output/mqtt.h"
#include "output/send_queue.h"
#include "record_formats.h"
#include "record_options.h"

namespace {

struct MqttUrlCase {
    const char *url;
    bool good;
    const char *hostOrError; // host:port/topic as parsed (+ for mqtts://), or the reason's end
};

void PrintTo(const MqttUrlCase &test, std::ostream *out) { *out << escaped(test.url, '\0'); }

class MqttUrlForm : public testing::TestWithParam<MqttUrlCase> {};

TEST_P(MqttUrlForm, ParsesOrSaysWhy)
{
    const MqttUrlCase &test = GetParam();
    MqttUrl parsed;
    std::string why;
    ASSERT_EQ(parseMqttUrl(test.url, &parsed, &why), test.good) << why;
    if (test.good) {
        EXPECT_EQ((parsed.tls ? "+" : "") + parsed.host + ":" + std::to_string(parsed.port) + "/" +
                      parsed.topic,
                  test.hostOrError);
    } else {
        EXPECT_NE(why.find(test.hostOrError), std::string::npos) << why;
        EXPECT_EQ(why.find("secret"), std::string::npos) << "a password shown: " << why;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Mqtt, MqttUrlForm,
    testing::Values(
        MqttUrlCase{"mqtt://localhost/lab", true, "localhost:1883/lab"},
        MqttUrlCase{"mqtts://broker.example/lab", true, "+broker.example:8883/lab"},
        MqttUrlCase{"mqtt://127.0.0.1:18830/lab/kd-0001/scans", true,
                    "127.0.0.1:18830/lab/kd-0001/scans"},
        MqttUrlCase{"mqtts://[::1]:8884//lab", true, "+[::1]:8884//lab"},
        MqttUrlCase{"mqtt://localhost", false, "needs a topic"},
        MqttUrlCase{"mqtt://localhost/", false, "needs a topic"},
        MqttUrlCase{"mqtt://localhost/lab/+", false, "needs a topic"},
        MqttUrlCase{"mqtt://localhost/#", false, "needs a topic"},
        MqttUrlCase{"mqtt://localhost/$SYS/x", false, "needs a topic"},
        MqttUrlCase{"mqtt://localhost/a b", false, "needs a topic"},
        MqttUrlCase{"mqtts://localhost/a\x1b", false, "mqtts://HOST[:PORT]/TOPIC needs a topic"},
        MqttUrlCase{"mqtt:///lab", false, "needs a host name or address"},
        MqttUrlCase{"mqtt://localhost:0/lab", false, "takes a port from 1 to 65535"},
        MqttUrlCase{"mqtts://localhost:99999/lab", false, "mqtts://HOST[:PORT]/TOPIC takes a port"},
        MqttUrlCase{"mqtt://user:secret@localhost/lab", false, "KESTROVA_MQTT_PASSWORD"},
        MqttUrlCase{"influx://localhost/lab", false, "not an mqtt://"}),
    [](const testing::TestParamInfo<MqttUrlCase> &info) {
        return "case" + std::to_string(info.index);
    });

TEST(Mqtt, FateOfAConnectionFromTheBrokersAnswer)
{
    const struct {
        int code;
        ConnectFate fate;
    } cases[] = {
        {0, ConnectFate::Connected}, {1, ConnectFate::Refused}, // unacceptable protocol version
        {2, ConnectFate::Refused}, // identifier rejected
        {3, ConnectFate::Retry}, // server unavailable
        {4, ConnectFate::Refused}, // bad user name or password
        {5, ConnectFate::Refused}, // not authorised
        {135, ConnectFate::Refused},
    };
    for (const auto &test : cases)
        EXPECT_EQ(judgeConnack(test.code), test.fate) << test.code;
}

kestrova_scan_sample scan(long long slot)
{
    kestrova_scan_sample made = {};
    made.slot = slot;
    made.time_ns = slot * 10000000LL;
    made.end_ns = made.time_ns + 120000;
    for (int i = 0; i < KESTROVA_SCAN_CHANNELS; i++)
        made.analog[i] = static_cast<unsigned char>(0x10 + 0x20 * i);
    made.ports[0] = 0x6C;
    return made;
}

const long long UTC = 1799038797000000000LL;

// A queue as an output's open makes it, without a sending thread.
struct TestQueue {
    SendQueue queue;
    long long nextSlot = 0;

    explicit TestQueue(size_t points)
    {
        queue.where = "MQTT broker at test:1883";
        queue.utcOf = [](long long timeNs) { return UTC + timeNs; };
        queue.wakeAt = 1;
        queue.ring.assign(points, QueuedPoint{});
    }

    Written block(int count)
    {
        std::vector<kestrova_scan_sample> samples;
        for (int i = 0; i < count; i++)
            samples.push_back(scan(nextSlot++));
        return queueBlock(&queue, samples.data(), count);
    }

    // The message lengths from `first` to the tail.
    std::vector<long long> messages(long long first) const
    {
        std::vector<long long> lengths;
        for (long long at = first; at < queue.tail; at += lengths.back())
            lengths.push_back(messageLength(queue, at));
        return lengths;
    }
};

TEST(Mqtt, EachBlockIsAMessage)
{
    TestQueue test(10);
    test.block(3);
    test.block(1);
    test.block(4);
    EXPECT_EQ(test.messages(0), (std::vector<long long>{3, 1, 4}));
    // Two points of room: the block's first two are queued, the rest lost, and what came is
    // a message of its own.
    test.block(5);
    EXPECT_EQ(test.messages(0), (std::vector<long long>{3, 1, 4, 2}));
    EXPECT_EQ(test.queue.status.delivery.lost, 3);
    EXPECT_EQ(test.queue.status.scansKept, 13);
    // Around the ring's end: the first two messages taken, a block of four wraps.
    takeFromQueue(&test.queue, 4, 0, 0);
    test.block(4);
    EXPECT_EQ(test.messages(4), (std::vector<long long>{4, 2, 4}));
    EXPECT_EQ(queuedPoint(test.queue, 10).sample.slot, 13); // in slot 0 of the ring
    EXPECT_EQ(queuedPoint(test.queue, 13).sample.slot, 16);
    EXPECT_EQ(queuedPoint(test.queue, 13).utcNs, UTC + 16 * 10000000LL);
}

TEST(Mqtt, ALongBlockIsCutIntoMessages)
{
    TestQueue test(10000);
    test.block(static_cast<int>(MQTT_MESSAGE_POINTS) + 100);
    test.block(7);
    EXPECT_EQ(test.messages(0), (std::vector<long long>{MQTT_MESSAGE_POINTS, 100, 7}));
}

TEST(Mqtt, NothingIsQueuedOnceTheBrokerRefusedTheLogin)
{
    TestQueue test(10);
    EXPECT_EQ(test.block(2), Written::Ok);
    test.queue.status.error = EACCES; // as the sender sets it
    EXPECT_EQ(loseQueued(&test.queue), 2);
    EXPECT_EQ(test.block(2), Written::Failed);
    EXPECT_EQ(queued(test.queue), 0);
    EXPECT_EQ(test.queue.status.delivery.lost, 2);
    EXPECT_EQ(test.queue.status.scansKept, 2);
}

TEST(Mqtt, PayloadIsTheBlocksLinesJoined)
{
    RecordLayout layout = recordLayout(0x3, 0x1, 0);
    const std::string series = lineProtocolSeries("KD-0001", "001/004");
    std::vector<QueuedPoint> points;
    for (long long slot = 5; slot < 8; slot++)
        points.push_back(QueuedPoint{scan(slot), UTC + slot, {}, slot == 5});
    std::string lines;
    std::string objects;
    for (const QueuedPoint &point : points) {
        appendLineProtocol(series, layout, point.sample, point.utcNs, &lines);
        appendJsonLine(layout, point.sample, &objects);
    }
    std::string payload;
    appendPayload(Payload::LineProtocol, series, layout, points.data(), 3, &payload);
    EXPECT_EQ(payload, lines);
    EXPECT_EQ(payload.substr(0, payload.find('\n')),
              "kestrova,serial=KD-0001,location=001/004 a0=16i,a1=48i,port_a=108i,slot=5i,"
              "late=false,gap=false 1799038797000000005");
    payload.clear();
    appendPayload(Payload::JsonLines, series, layout, points.data(), 3, &payload);
    EXPECT_EQ(payload, objects);
    EXPECT_EQ(payload.substr(0, payload.find('\n')),
              "{\"time_s\": 0.050000, \"end_s\": 0.050120, \"scan\": 5, \"analog\": [16, 48], "
              "\"ports\": [108]}");
}

TEST(Mqtt, AcknowledgementsFreeTheOldestMessagesInOrder)
{
    const struct {
        const char *label;
        std::vector<int> acknowledged; // mids, in the order the broker answers
        std::vector<long long> freed; // points freed by each
    } cases[] = {
        {"in order", {1, 2, 3}, {2, 3, 4}},
        {"the last first", {3, 2, 1}, {0, 0, 9}},
        {"the middle first", {2, 1, 3}, {0, 5, 4}},
        {"twice, and one never sent", {1, 1, 7, 2}, {2, 0, 0, 3}},
    };
    for (const auto &test : cases) {
        Publication publication;
        restartPublication(&publication, 100);
        notePublished(&publication, 1, 2, 20);
        notePublished(&publication, 2, 3, 30);
        notePublished(&publication, 3, 4, 40);
        EXPECT_EQ(publication.next, 109) << test.label;
        std::vector<long long> freed;
        uint64_t bytes = 0;
        for (int mid : test.acknowledged) {
            Acknowledged answer = acknowledge(&publication, mid);
            freed.push_back(answer.points);
            bytes += answer.bytes;
        }
        EXPECT_EQ(freed, test.freed) << test.label;
        long long points = 0;
        for (long long count : freed)
            points += count;
        EXPECT_EQ(bytes, points * 10) << test.label;
    }
}

// The sender's way with a connection that is lost with messages in flight: the next
// connection publishes again from the queue's head, and each point is counted sent once.
TEST(Mqtt, ALostConnectionPublishesAgainWhatItLeftUnacknowledged)
{
    TestQueue test(100);
    test.block(4);
    test.block(3);
    test.block(3);
    Publication publication;
    auto publishAll = [&](int firstMid) {
        std::vector<long long> slots; // the first slot of each message published
        for (int mid = firstMid; publication.next < test.queue.tail; mid++) {
            slots.push_back(queuedPoint(test.queue, publication.next).sample.slot);
            long long count = messageLength(test.queue, publication.next);
            notePublished(&publication, mid, count, static_cast<uint64_t>(count));
        }
        return slots;
    };
    auto answer = [&](int mid) {
        Acknowledged freed = acknowledge(&publication, mid);
        takeFromQueue(&test.queue, freed.points, 0, freed.bytes);
    };
    restartPublication(&publication, test.queue.head);
    EXPECT_EQ(publishAll(1), (std::vector<long long>{0, 4, 7}));
    answer(1);
    answer(3); // the last block reached the broker, the one before did not
    // The connection is lost: the new client numbers its messages from 1 again.
    restartPublication(&publication, test.queue.head);
    EXPECT_EQ(publishAll(1), (std::vector<long long>{4, 7}));
    answer(2);
    EXPECT_EQ(test.queue.head, 4);
    answer(1);
    EXPECT_EQ(queued(test.queue), 0);
    EXPECT_EQ(test.queue.status.delivery.sent, 10);
    EXPECT_EQ(test.queue.status.delivery.lost, 0);
}

TEST(Mqtt, UserNeedsThePasswordInTheEnvironment)
{
    const char *kept = getenv(MQTT_PASSWORD_VARIABLE);
    std::string before = kept != nullptr ? kept : "";
    unsetenv(MQTT_PASSWORD_VARIABLE);
    const char *args[] = {"--rate", "10", "-o", "mqtt://localhost/lab", "--user", "recorder"};
    std::vector<char *> argv;
    for (const char *arg : args)
        argv.push_back(const_cast<char *>(arg));
    std::string error;
    RecordOptions options;
    EXPECT_FALSE(parseRecordOptions(6, argv.data(), &options, &error));
    EXPECT_EQ(error, "record: --user needs the password in the environment variable "
                     "KESTROVA_MQTT_PASSWORD");
    setenv(MQTT_PASSWORD_VARIABLE, "", 1);
    RecordOptions withPassword;
    EXPECT_TRUE(parseRecordOptions(6, argv.data(), &withPassword, &error)) << error;
    EXPECT_STREQ(withPassword.user, "recorder");
    if (kept != nullptr)
        setenv(MQTT_PASSWORD_VARIABLE, before.c_str(), 1);
    else
        unsetenv(MQTT_PASSWORD_VARIABLE);
}

} // namespace
