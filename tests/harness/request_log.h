/*
 * What the test hosts under kestrova-sim share: the simulator's request log (--log) read back
 * as transfers, and hot-plug lines sent through its control pipe (--control).
 */
#ifndef KESTROVA_REQUEST_LOG_H
#define KESTROVA_REQUEST_LOG_H

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "check.h"
#include "wire_checks.h" // Transfer

// One line of the simulator's request log.
inline bool parseTransfer(const char *line, Transfer *transfer)
{
    char node[16];
    if (sscanf(line,
               "dev=%15s bmRequestType=0x%x bRequest=%d wValue=0x%x wIndex=0x%x wLength=%d "
               "timeout=%d result=%d",
               node, &transfer->requestType, &transfer->request, &transfer->value, &transfer->index,
               &transfer->length, &transfer->timeout, &transfer->result) != 8)
        return false;
    transfer->node = node;
    return true;
}

// Reads the transfers the simulator appended to the request log since the last read;
// hot-plug events (lines "event=...") are not transfers and are passed over.
class RequestLog {
  public:
    explicit RequestLog(const char *path) : path_(path) {}
    std::vector<Transfer> fresh()
    {
        std::vector<Transfer> transfers;
        FILE *log = fopen(path_, "r");
        if (log == nullptr) {
            check(false, std::string("cannot read the request log ") + path_);
            return transfers;
        }
        fseek(log, offset_, SEEK_SET);
        char line[4096];
        while (fgets(line, sizeof line, log) != nullptr) {
            if (strncmp(line, "event=", 6) == 0)
                continue;
            Transfer transfer;
            check(parseTransfer(line, &transfer), std::string("unreadable log line: ") + line);
            transfers.push_back(transfer);
        }
        offset_ = ftell(log);
        fclose(log);
        return transfers;
    }

  private:
    const char *path_;
    long offset_ = 0;
};

// Whether the log at path has a line that is exactly entry.
inline bool logShows(const char *path, const std::string &entry)
{
    std::ifstream log(path);
    std::string line;
    while (std::getline(log, line))
        if (line == entry)
            return true;
    return false;
}

// Writes one line to the simulator's control pipe and waits until the simulator has logged
// (the line `logged` in its log) that it acted on it.
inline void control(const char *fifo, const char *logPath, const std::string &line,
                    const std::string &logged)
{
    int fd = fifo != nullptr ? open(fifo, O_WRONLY) : -1;
    std::string text = line + "\n";
    bool written =
        fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (fd >= 0)
        close(fd);
    check(written, std::string("cannot write to the control pipe ") + (fifo ? fifo : ""));
    for (int attempt = 0; attempt < 1000; attempt++) {
        if (logShows(logPath, logged))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    check(false, "the log never showed [" + logged + "]");
}

#endif // KESTROVA_REQUEST_LOG_H
