// The metrics server of `kestrova record --metrics` in this process, on loopback: what it
// answers to each kind of request, that clients which hold connections without a request
// do not keep the counts from a scraper, and that counts published while scrapes come are
// read whole (a TSan build checks the publishing against the serving thread).
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "unattended/metrics.h"

namespace {

using Clock = std::chrono::steady_clock;

// Longer than any answer takes on a loaded machine, shorter than the server's own time
// for an exchange: a client that waits this long was not served.
const std::chrono::seconds ANSWER_WAIT(5);

int connectTo(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where = {};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&where), sizeof where) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends the request and reads the answer until the server closes; empty when none came
// within ANSWER_WAIT.
std::string exchange(int port, const std::string &request)
{
    int fd = connectTo(port);
    if (fd < 0)
        return "";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        close(fd);
        return "";
    }
    std::string answer;
    Clock::time_point deadline = Clock::now() + ANSWER_WAIT;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd watched = {fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&watched, 1, static_cast<int>(left.count())) <= 0) {
            answer.clear();
            break;
        }
        char buffer[4096];
        ssize_t count = recv(fd, buffer, sizeof buffer, 0);
        if (count <= 0)
            break;
        answer.append(buffer, static_cast<size_t>(count));
    }
    close(fd);
    return answer;
}

int statusOf(const std::string &answer)
{
    return answer.compare(0, 9, "HTTP/1.1 ") == 0 ? atoi(answer.c_str() + 9) : 0;
}

std::string bodyOf(const std::string &answer)
{
    size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
}

const std::string SCRAPE = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

class MetricsServerTest : public testing::Test {
  protected:
    void SetUp() override
    {
        std::string error;
        server = startMetricsServer("127.0.0.1", 0, &error);
        ASSERT_NE(server, nullptr) << error;
        port = metricsPort(server);
    }
    void TearDown() override { stopMetricsServer(server); }

    MetricsServer *server = nullptr;
    int port = 0;
};

TEST_F(MetricsServerTest, ServesThePublishedCounts)
{
    metricsPublish(server, {1200, 3, 4, 5, 1500000, 6, 7});
    metricsBlockWritten(server);
    std::string answer = exchange(port, SCRAPE);
    ASSERT_EQ(statusOf(answer), 200) << answer;
    EXPECT_NE(answer.find("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
              std::string::npos);
    std::string body = bodyOf(answer);
    for (const char *line :
         {"\nkestrova_record_scans_total 1200\n", "\nkestrova_record_skipped_slots_total 3\n",
          "\nkestrova_record_dropped_scans_total 4\n", "\nkestrova_record_gaps_total 5\n",
          "\nkestrova_record_lateness_p99_seconds 0.0015\n",
          "\nkestrova_record_output_queued_scans 6\n",
          "\nkestrova_record_output_lost_scans_total 7\n"})
        EXPECT_NE(body.find(line), std::string::npos) << line << " not in\n" << body;
    EXPECT_NE(body.find("\nkestrova_record_last_block_age_seconds "), std::string::npos);
}

struct RequestCase {
    const char *label;
    std::string request;
    int status;
};

void PrintTo(const RequestCase &test, std::ostream *out) { *out << test.label; }

class MetricsRequest : public MetricsServerTest, public testing::WithParamInterface<RequestCase> {};

TEST_P(MetricsRequest, GetsItsStatus)
{
    EXPECT_EQ(statusOf(exchange(port, GetParam().request)), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(
    Unattended, MetricsRequest,
    testing::Values(
        RequestCase{"scrape", SCRAPE, 200},
        RequestCase{"http_1_0_with_query", "GET /metrics?name[]=x HTTP/1.0\r\n\r\n", 200},
        RequestCase{"in_pieces_with_headers",
                    "GET /metrics HTTP/1.1\r\nHost: a\r\nAccept: text/plain\r\n"
                    "User-Agent: Prometheus/2.42\r\n\r\n",
                    200},
        RequestCase{"root", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", 404},
        RequestCase{"longer_path", "GET /metrics/x HTTP/1.1\r\nHost: a\r\n\r\n", 404},
        RequestCase{"post", "POST /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nab",
                    405},
        RequestCase{"no_host", "GET /metrics HTTP/1.1\r\n\r\n", 400},
        RequestCase{"garbage", "\x01\x02\x03\r\n\r\n", 400},
        RequestCase{"http_2", "GET /metrics HTTP/2.0\r\n\r\n", 505},
        RequestCase{"head_too_long",
                    "GET /metrics HTTP/1.1\r\nHost: a\r\nX: " + std::string(9000, 'x'), 431},
        RequestCase{"body_too_long",
                    "POST /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 99999\r\n\r\n", 413}),
    [](const testing::TestParamInfo<RequestCase> &info) { return std::string(info.param.label); });

// Clients that connect and send nothing, or half a request, more of them than the server
// serves at once: a scraper after them is still answered at once, not after their time.
TEST_F(MetricsServerTest, SilentClientsDoNotLockAScraperOut)
{
    std::vector<int> silent;
    for (int i = 0; i < 24; i++) {
        int fd = connectTo(port);
        ASSERT_GE(fd, 0);
        if (i % 2 == 1)
            send(fd, "GET /met", 8, MSG_NOSIGNAL);
        silent.push_back(fd);
    }
    EXPECT_EQ(statusOf(exchange(port, SCRAPE)), 200);
    for (int fd : silent)
        close(fd);
}

// The record loop publishes while scrapes come: every scrape reads a count published, and
// the counts never go back.
TEST_F(MetricsServerTest, CountsPublishedDuringScrapesOnlyRise)
{
    std::atomic<bool> publishing{true};
    std::thread loop([this, &publishing] {
        for (long long scans = 1; publishing; scans++) {
            metricsPublish(server, {scans, 0, 0, 0, 0, 0, 0});
            metricsBlockWritten(server);
        }
    });
    long long last = -1;
    for (int i = 0; i < 20; i++) {
        std::string body = bodyOf(exchange(port, SCRAPE));
        const std::string name = "\nkestrova_record_scans_total ";
        size_t at = body.find(name);
        ASSERT_NE(at, std::string::npos) << body;
        long long scans = atoll(body.c_str() + at + name.size());
        EXPECT_GE(scans, last);
        last = scans;
    }
    publishing = false;
    loop.join();
}

// The loop may stop the server while clients are connected, and before any came.
TEST(MetricsServer, StopsWithClientsConnected)
{
    std::string error;
    MetricsServer *server = startMetricsServer("127.0.0.1", 0, &error);
    ASSERT_NE(server, nullptr) << error;
    int idle = connectTo(metricsPort(server));
    ASSERT_GE(idle, 0);
    timeval wait = {static_cast<time_t>(ANSWER_WAIT.count()), 0};
    setsockopt(idle, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    stopMetricsServer(server);
    char byte;
    // Closed, or reset when the server stopped before it accepted the connection.
    EXPECT_TRUE(recv(idle, &byte, 1, 0) == 0 || errno == ECONNRESET) << strerror(errno);
    close(idle);
    stopMetricsServer(startMetricsServer("127.0.0.1", 0, &error));
}

TEST(MetricsServer, RefusesAnAddressInUse)
{
    std::string error;
    MetricsServer *first = startMetricsServer("127.0.0.1", 0, &error);
    ASSERT_NE(first, nullptr) << error;
    std::string port = std::to_string(metricsPort(first));
    EXPECT_EQ(startMetricsServer("127.0.0.1", metricsPort(first), &error), nullptr);
    EXPECT_EQ(error, "cannot listen on 127.0.0.1:" + port + ": Address already in use");
    stopMetricsServer(first);
}

} // namespace
