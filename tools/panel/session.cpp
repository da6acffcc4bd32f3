#include "session.h"

#include "device_text.h"
#include "operations.h"

namespace {

const std::chrono::seconds SEARCH_INTERVAL(1);

// Each device with the board's IDs: its listing line when it is the board, its warning
// when it could not be opened or read, and its outcome.
int KESTROVA_BOARD_CALL noteDevice(const struct kestrova_device *device, void *context)
{
    BoardStatus *status = static_cast<BoardStatus *>(context);
    if (device->outcome == KESTROVA_OUTCOME_USABLE)
        status->listing.push_back(listingLine(*device));
    std::string warning = warningLine(*device);
    if (!warning.empty())
        status->warnings.push_back(warning);
    ExaminedDevice examined;
    examined.outcome = outcomeName(device->outcome);
    if (device->failed_string != KESTROVA_STRING_NONE)
        examined.failedString = stringName(device->failed_string);
    examined.systemError = device->system_error;
    examined.location = escaped(device->location, '"');
    status->devices.push_back(examined);
    return 0;
}

// Lists the boards with their warnings (the search of the library, by the board's IDs and
// strings), then opens the first. Only ever called with the session's lock held and no
// board open.
void searchLocked(BoardSession *session)
{
    session->searched = true;
    session->lastSearch = std::chrono::steady_clock::now();

    session->status = BoardStatus();
    kestrova_enumerate(nullptr, noteDevice, &session->status);

    int error = kestrova_open(nullptr, &session->board);
    if (error < 0)
        session->board = nullptr;
    session->status.present = session->board != nullptr;
    session->status.reason = error < 0 ? errorText(error) : "";
}

bool searchDue(const BoardSession *session)
{
    return !session->searched ||
           std::chrono::steady_clock::now() - session->lastSearch >= SEARCH_INTERVAL;
}

void reopenWhileMissing(BoardSession *session)
{
    std::unique_lock<std::mutex> guard(session->lock);
    while (!session->stopping) {
        if (session->board == nullptr && searchDue(session))
            searchLocked(session);
        // While the board is open there is nothing to do but look again in a while: a call
        // that finds it gone searches at once by itself.
        std::chrono::steady_clock::time_point next =
            session->board != nullptr ? std::chrono::steady_clock::now() + SEARCH_INTERVAL
                                      : session->lastSearch + SEARCH_INTERVAL;
        session->wake.wait_until(guard, next, [session] { return session->stopping; });
    }
}

// Errors after which the handle is of no more use: the board went away or cannot be
// reached. A stall or a time-out leaves the board open; it may answer the next request.
bool meansBoardLost(int error)
{
    return error != KESTROVA_ERROR_STALL && error != KESTROVA_ERROR_TIMEOUT;
}

// The outcome of a failed call, with the board closed and searched for again at once when
// the error says it is gone, so that the answer carries the current warnings.
CallOutcome failedLocked(BoardSession *session, int error)
{
    CallOutcome outcome;
    outcome.detail = errorText(error);
    if (error == KESTROVA_ERROR_INVALID_ARGUMENT) {
        outcome.state = CallState::Refused;
        return outcome;
    }
    outcome.state = CallState::Failed;
    if (meansBoardLost(error)) {
        kestrova_close(session->board);
        session->board = nullptr;
        searchLocked(session);
        if (session->board == nullptr) {
            outcome.state = CallState::NoBoard;
            outcome.status = session->status;
            outcome.status.reason = outcome.detail;
        }
    }
    return outcome;
}

// Opens the board if it is missing and a search is due. Returns false with the outcome of
// a call that cannot be made.
bool openLocked(BoardSession *session, CallOutcome *outcome)
{
    if (session->board == nullptr && searchDue(session))
        searchLocked(session);
    if (session->board != nullptr)
        return true;
    outcome->state = CallState::NoBoard;
    outcome->status = session->status;
    return false;
}

} // namespace

void startSession(BoardSession *session)
{
    session->reopener = std::thread(reopenWhileMissing, session);
}

void stopSession(BoardSession *session)
{
    {
        std::lock_guard<std::mutex> guard(session->lock);
        session->stopping = true;
    }
    session->wake.notify_all();
    if (session->reopener.joinable())
        session->reopener.join();
    std::lock_guard<std::mutex> guard(session->lock);
    kestrova_close(session->board);
    session->board = nullptr;
}

BoardStatus sessionStatus(BoardSession *session)
{
    std::lock_guard<std::mutex> guard(session->lock);
    CallOutcome unused;
    openLocked(session, &unused);
    return session->status;
}

CallOutcome sessionCall(BoardSession *session, const PanelOperation &operation, const int *args,
                        int *result)
{
    std::lock_guard<std::mutex> guard(session->lock);
    CallOutcome outcome;
    if (!openLocked(session, &outcome))
        return outcome;
    *result = operation.run(session->board, args);
    return *result < 0 ? failedLocked(session, *result) : outcome;
}

CallOutcome sessionPoll(BoardSession *session, const std::vector<int> &channels,
                        std::vector<int> *readings)
{
    std::lock_guard<std::mutex> guard(session->lock);
    CallOutcome outcome;
    readings->clear();
    if (!openLocked(session, &outcome))
        return outcome;
    for (int channel : channels) {
        int reading = kestrova_read_analog(session->board, channel);
        if (reading < 0)
            return failedLocked(session, reading);
        readings->push_back(reading);
    }
    return outcome;
}
