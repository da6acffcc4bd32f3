/*
 * Decides how a simulated board answers one control transfer, and parses the text commands of the
 * control channel. redirBoardInit has to fill a board before answerSetup uses it. answerSetup
 * looks in the board's `armed` list first and only without a match asks answerControl, which works
 * on the same board's settings, model and USB state. The parser touches no board: it fills the
 * caller's command, so adding a parsed fault to `armed` and keeping to MAX_ARMED_FAULTS is up to
 * the caller.
 */
#include "redir_board.h"

#include <errno.h>

#include "sim_bus.h"

namespace {

// Takes the first armed fault that matches this request off the list.
bool takeArmedFault(RedirBoard *board, const SetupPacket &setup, ArmedAction *action)
{
    // When two armed faults match the same request, the one nearer the front is used and the other
    // waits for the next match.
    for (auto fault = board->armed.begin(); fault != board->armed.end(); ++fault) {
        // The low byte of wValue is the string index, the high byte the descriptor type: 0x0302
        // matches a string fault with code 2.
        bool matches = fault->vendor
                           ? isVendorRequest(setup) && setup.bRequest == fault->code
                           : isStringRequest(setup) && (setup.wValue & 0xFF) == fault->code;
        if (matches) {
            *action = fault->action;
            // Erasing invalidates `fault`, so the action is copied out before and the loop is left
            // right after.
            board->armed.erase(fault);
            return true;
        }
    }
    return false;
}

Answer stall() { return Answer{Outcome::Stall, -EPIPE, {}, 0}; }
Answer silence() { return Answer{Outcome::Silent, -ETIMEDOUT, {}, 0}; }

} // namespace

void redirBoardInit(RedirBoard *board, int number, const DeviceSettings &settings)
{
    board->number = number;
    board->settings = settings;
    boardReset(&board->model);
    // Faults armed before a repeated init are dropped, even if no request ever hit them.
    board->armed.clear();
    board->usb.configuration = 0;
}

Answer answerSetup(RedirBoard *board, const SetupPacket &setup)
{
    // Has a value only once takeArmedFault has returned true.
    ArmedAction armed;
    // A request caught here never reaches answerControl, so it changes neither the model nor the
    // USB state.
    if (takeArmedFault(board, setup, &armed)) {
        switch (armed) {
        case ArmedAction::Stall:
            return stall();
        case ArmedAction::Silent:
            return silence();
        case ArmedAction::Unplug:
            return Answer{Outcome::Unplug, -ENODEV, {}, 0};
        }
    }
    ControlAnswer shared = answerControl(board->settings, &board->model, &board->usb, setup);
    // Tested before `result`, which is ignored for a request that is never answered.
    if (shared.never)
        return silence();
    // A result of 0 is still a Reply, one without data; a negative one other than -EPIPE is passed
    // on as Fail.
    Outcome outcome = shared.result >= 0        ? Outcome::Reply
                      : shared.result == -EPIPE ? Outcome::Stall
                                                : Outcome::Fail;
    return Answer{outcome, shared.result, shared.data, shared.delayMs};
}

std::string logLine(const RedirBoard &board, const SetupPacket &setup, int result,
                    const std::vector<unsigned char> &reply)
{
    return requestLogLine(std::to_string(board.number), setup, result, reply);
}

namespace {

std::vector<std::string> words(const std::string &line)
{
    std::vector<std::string> list;
    // Runs of spaces count as one separator: "  on  vendor" gives "on" (2 to 4), then "vendor"
    // from 6. A tab stays part of its word.
    size_t start = line.find_first_not_of(' ');
    while (start != std::string::npos) {
        size_t end = line.find(' ', start);
        list.push_back(line.substr(start, end == std::string::npos ? end : end - start));
        start = end == std::string::npos ? end : line.find_first_not_of(' ', end);
    }
    return list;
}

} // namespace

bool parseControlCommand(const std::string &line, int boards, ControlCommand *command,
                         std::string *error)
{
    static const struct {
        const char *name;
        ControlCommand::Kind kind;
        size_t words; // with the command's name
    } kinds[] = {
        {"plug", ControlCommand::Plug, 2},   {"unplug", ControlCommand::Unplug, 2},
        {"reset", ControlCommand::Reset, 2}, {"on", ControlCommand::Arm, 5},
        {"log", ControlCommand::Log, 1},
    };
    std::vector<std::string> list = words(line);
    if (list.empty()) {
        *error = "empty command";
        return false;
    }
    for (const auto &kind : kinds) {
        if (list[0] != kind.name)
            continue;
        // The count must match exactly, so the list[1] to list[4] read below exist for the kinds
        // that use them.
        if (list.size() != kind.words) {
            *error =
                escapeText(list[0]) + " takes " + std::to_string(kind.words - 1) + " arguments";
            return false;
        }
        // The command is filled as parsing goes on, so after a false return it may be half set.
        command->kind = kind.kind;
        if (kind.kind == ControlCommand::Log)
            return true;
        // The second test refuses 0, as boards count from 1.
        if (!parseNumber(list[1], boards, &command->board) || command->board < 1) {
            *error = "no board '" + escapeText(list[1]) + "' (boards are 1 to " +
                     std::to_string(boards) + ")";
            return false;
        }
        if (kind.kind != ControlCommand::Arm)
            return true;

        static const struct {
            const char *name;
            ArmedAction action;
        } actions[] = {{"stall", ArmedAction::Stall},
                       {"silent", ArmedAction::Silent},
                       {"unplug", ArmedAction::Unplug}};
        ArmedFault &fault = command->fault;
        fault.vendor = list[2] == "vendor";
        if (!fault.vendor && list[2] != "string") {
            *error = "on: 'vendor' or 'string', not '" + escapeText(list[2]) + "'";
            return false;
        }
        if (!parseNumber(list[3], 255, &fault.code)) {
            *error =
                "on: a request code or string index is 0 to 255, not '" + escapeText(list[3]) + "'";
            return false;
        }
        for (const auto &action : actions)
            if (list[4] == action.name) {
                fault.action = action.action;
                return true;
            }
        *error = "on: 'stall', 'silent' or 'unplug', not '" + escapeText(list[4]) + "'";
        return false;
    }
    *error = "unknown command '" + escapeText(list[0]) + "'";
    return false;
}
