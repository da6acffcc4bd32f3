/*
 * One Kestrova32 DAQ board as kestrova-usbredir presents it on a redirected USB port: the
 * device answer every simulator shares (descriptors, strings, board model, faults, delay)
 * (the chapter 9 requests included) and its request-log line, the faults a test arms on it
 * for one request, and the emulator's control commands.
 *
 * Nothing here touches a socket, so the board's answers are checked without a guest.
 */
#ifndef KESTROVA_REDIR_BOARD_H
#define KESTROVA_REDIR_BOARD_H

#include <string>
#include <vector>

#include "device_answer.h"

// What the board does with one control transfer.
enum class Outcome {
    Reply, // answers with `data` (nothing for a transfer without an IN data stage)
    Stall, // stalls endpoint 0
    Fail, // fails otherwise: `result` is the TRANSFER_ error or -errno of a fault
    Silent, // never answers: the guest's own timeout ends the transfer
    Unplug // leaves the bus instead of answering
};

struct Answer {
    Outcome outcome;
    int result; // the byte count, or -errno (-EPIPE: a stall, -ETIMEDOUT: never answered)
    std::vector<unsigned char> data;
    int delayMs; // how much later the board answers
};

// A fault armed for the next matching request only: a vendor request by its code, or a
// string descriptor request by its index.
enum class ArmedAction { Stall, Silent, Unplug };

struct ArmedFault {
    bool vendor; // false: a string descriptor request
    int code; // bRequest of a vendor request, or the string index
    ArmedAction action;
};

// The most faults armed on one board at a time; the control channel refuses more.
const size_t MAX_ARMED_FAULTS = 64;

struct RedirBoard {
    int number; // from 1: the device the request log names
    DeviceSettings settings;
    BoardModel model;
    std::vector<ArmedFault> armed;
    UsbDeviceState usb; // configuration 0 until the guest configures the device
};

// Board `number` (from 1) with these settings, its firmware in its power-on state.
void redirBoardInit(RedirBoard *board, int number, const DeviceSettings &settings);

// Answers one control transfer on endpoint 0: an armed fault first, then the settings'
// faults and the shared device answer. The redirection protocol carries no timeout, so
// `setup.timeoutMs` is 0 here.
Answer answerSetup(RedirBoard *board, const SetupPacket &setup);

// The request log line of one transfer (without its line end). `setup.timeoutMs` holds the
// time an unanswered transfer waited until the guest gave it up, 0 for the others.
std::string logLine(const RedirBoard &board, const SetupPacket &setup, int result,
                    const std::vector<unsigned char> &reply);

// One line of the control channel.
struct ControlCommand {
    enum Kind { Plug, Unplug, Reset, Arm, Log } kind;
    int board; // from 1; unused by Log
    ArmedFault fault; // for Arm
};

// Parses a line (without its line end) for an emulator with `boards` boards. On a bad line
// returns false and describes the problem in `error`, the line's words escaped (escapeText).
bool parseControlCommand(const std::string &line, int boards, ControlCommand *command,
                         std::string *error);

#endif // KESTROVA_REDIR_BOARD_H
