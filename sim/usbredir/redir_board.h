/*
 * One Kestrova32 DAQ board as kestrova-usbredir presents it on a redirected USB port: its
 * descriptors, its firmware (the shared board model), the faults a test arms on it, the
 * request log line of each control transfer and the emulator's control commands.
 *
 * Nothing here touches a socket, so the board's answers are checked without a guest.
 */
#ifndef KESTROVA_REDIR_BOARD_H
#define KESTROVA_REDIR_BOARD_H

#include <stdint.h>

#include <string>
#include <vector>

#include "board_model.h"
#include "sim_options.h"

// The eight setup bytes of a control transfer.
struct SetupPacket {
    uint8_t requestType;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    uint16_t length;
};

// What the board does with one control transfer.
enum class Outcome {
    Reply,  // answers with `data` (nothing for a transfer without an IN data stage)
    Stall,  // stalls endpoint 0
    Silent, // never answers: the guest's own timeout ends the transfer
    Unplug  // leaves the bus instead of answering
};

struct Answer {
    Outcome outcome;
    std::vector<uint8_t> data;
};

// A fault armed for the next matching request only: a vendor request by its code, or a
// string descriptor request by its index.
struct ArmedFault {
    bool vendor; // false: a string descriptor request
    int code;    // bRequest of a vendor request, or the string index
    Outcome action;
};

struct RedirBoard {
    DeviceSettings settings;
    BoardModel model;
    std::vector<ArmedFault> armed;
    int configuration; // 0 until the guest configures the device
};

void redirBoardInit(RedirBoard *board, const DeviceSettings &settings);

std::vector<uint8_t> deviceDescriptor(const DeviceSettings &settings);
// The configuration descriptor with its one vendor-specific interface (no endpoints).
std::vector<uint8_t> configurationDescriptor();

// Answers one control transfer on endpoint 0, from the settings' faults, then the armed
// faults, then the descriptors and the board model.
Answer answerSetup(RedirBoard *board, const SetupPacket &setup);

// The request log line of one transfer (without a line end), in kestrova-sim's format.
// `device` is the board's number from 1, `result` the byte count or -errno, `waitedMs`
// the time an unanswered transfer waited until the guest gave it up (0 for the others:
// the redirection protocol does not carry a transfer's timeout).
std::string logLine(int device, const SetupPacket &setup, int waitedMs, int result,
                    const std::vector<uint8_t> &reply);

// One line of the control channel.
struct ControlCommand {
    enum Kind { Plug, Unplug, Reset, Arm, Log } kind;
    int board;         // from 1; unused by Log
    ArmedFault fault;  // for Arm
};

// Parses a line (without its line end) for an emulator with `boards` boards. On a bad line
// returns false and describes the problem in `error`.
bool parseControlCommand(const std::string &line, int boards, ControlCommand *command,
                         std::string *error);

#endif // KESTROVA_REDIR_BOARD_H
