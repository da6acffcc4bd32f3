// The one board the panel drives, shared by every connection.
//
// The board stays open between requests; a mutex serialises the calls of all connections
// on it, so calls from several browser tabs queue up and each gets its own answer. When a
// call finds the board gone, the board is closed at once and the session looks for it
// again, then about once a second from its own thread, until it is back.
#ifndef KESTROVA_PANEL_SESSION_H
#define KESTROVA_PANEL_SESSION_H

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrova_board.h"

struct PanelOperation;

// One device the search examined, as the status reports it.
struct ExaminedDevice {
    std::string outcome; // outcomeName of device_text.h: usable, cannot_open, ...
    std::string failedString; // manufacturer, product or serial when its query failed, or ""
    int systemError = 0; // the errno value behind the failure, or 0
    std::string location; // escaped, as in the listing
};

struct BoardStatus {
    bool present = false;
    std::vector<std::string> listing; // the board's listing lines, taken when it was opened
    std::vector<std::string> warnings; // why boards could not be opened or queried
    std::vector<ExaminedDevice> devices; // every device with the board's IDs, in bus order
    std::string reason; // why the board is not open; empty while it is
};

struct BoardSession {
    std::mutex lock; // guards everything below and every use of the board
    std::condition_variable wake;
    std::thread reopener;
    bool stopping = false;
    struct kestrova_board *board = nullptr;
    bool searched = false; // whether a search has run yet
    std::chrono::steady_clock::time_point lastSearch;
    BoardStatus status;
};

// Starts the thread that looks for the board while it is missing.
void startSession(BoardSession *session);

// Stops that thread and closes the board.
void stopSession(BoardSession *session);

BoardStatus sessionStatus(BoardSession *session);

// The outcome of a call or a poll.
enum class CallState {
    Done, // the board answered
    Refused, // the library refused the arguments and sent nothing
    Failed, // the board is open but the transfer failed (stall, time-out)
    NoBoard // the board is missing; `status` says why
};

struct CallOutcome {
    CallState state = CallState::Done;
    std::string detail; // the library's text of the error, unless Done
    BoardStatus status; // for NoBoard
};

CallOutcome sessionCall(BoardSession *session, const PanelOperation &operation, const int *args,
                        int *result);

// One poll: one analog read per channel, in order, and nothing else on the bus.
CallOutcome sessionPoll(BoardSession *session, const std::vector<int> &channels,
                        std::vector<int> *readings);

#endif // KESTROVA_PANEL_SESSION_H
