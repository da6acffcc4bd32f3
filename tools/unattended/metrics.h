// `kestrova record --metrics`: the recording's counts on http://ADDRESS:PORT/metrics in the
// Prometheus text format (version 0.0.4), served by a thread of its own. The record loop
// only stores numbers into atomics (metricsPublish, metricsBlockWritten) and never waits on
// the server; the server reads them when a scrape comes. One request per connection, each
// one read and answered within a deadline, and a bounded number at once: a slow or silent
// client gives up its place to a new one, so none can hold the counts from the others.
#ifndef KESTROVA_UNATTENDED_METRICS_H
#define KESTROVA_UNATTENDED_METRICS_H

#include <string>

// The counts as the summary line gives them, and how the output stands.
struct MetricsValues {
    long long scans; // written to the output
    long long skipped; // slots
    long long dropped; // scans taken but not written
    long long gaps; // scans written after a gap
    long long lateP99Ns;
    long long queued; // scans waiting in the output's queue (0 for a file)
    long long lost; // scans the output gave up
};

// The body of /metrics for these values, the last block written `blockAgeSeconds` ago.
std::string metricsText(const MetricsValues &values, double blockAgeSeconds);

struct MetricsServer;

// Listens on the IPv4 address and port (0: any free one) and serves from a thread of its
// own; NULL with the reason in `error`. The thread blocks SIGINT, SIGTERM and SIGHUP, which
// stay the record loop's.
MetricsServer *startMetricsServer(const char *address, int port, std::string *error);

// The port it listens on.
int metricsPort(const MetricsServer *server);

// New counts, and the time of the last block: now. Neither waits; server may be NULL.
void metricsPublish(MetricsServer *server, const MetricsValues &values);
void metricsBlockWritten(MetricsServer *server);

// Ends the thread and closes the connections; server may be NULL.
void stopMetricsServer(MetricsServer *server);

#endif // KESTROVA_UNATTENDED_METRICS_H
