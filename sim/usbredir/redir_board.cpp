#include "redir_board.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

const int TYPE_MASK = 0x60;
const int TYPE_STANDARD = 0x00;
const int TYPE_VENDOR = 0x40;
const int DIRECTION_IN = 0x80;

enum StandardRequest {
    GET_STATUS = 0,
    GET_DESCRIPTOR = 6,
    GET_CONFIGURATION = 8,
    SET_CONFIGURATION = 9,
    GET_INTERFACE = 10,
    SET_INTERFACE = 11
};
enum DescriptorType { DEVICE_DESCRIPTOR = 1, CONFIGURATION_DESCRIPTOR = 2, STRING_DESCRIPTOR = 3 };
enum StringIndex { MANUFACTURER_STRING = 1, PRODUCT_STRING = 2, SERIAL_STRING = 3 };
const int LANGUAGE_US_ENGLISH = 0x0409;
const int MAX_STRING_UNITS = 126; // bLength is one byte: 2 + 2 * 126 = 254
const int EP0_MAX_PACKET = 8;

Answer reply(std::vector<uint8_t> data) { return Answer{Outcome::Reply, std::move(data)}; }
Answer stall() { return Answer{Outcome::Stall, {}}; }

std::vector<uint8_t> stringDescriptor(const std::string &text)
{
    size_t units = text.size() < MAX_STRING_UNITS ? text.size() : MAX_STRING_UNITS;
    std::vector<uint8_t> descriptor = {static_cast<uint8_t>(2 + 2 * units), STRING_DESCRIPTOR};
    for (size_t i = 0; i < units; i++) {
        descriptor.push_back(static_cast<uint8_t>(text[i]));
        descriptor.push_back(0);
    }
    return descriptor;
}

bool isStringRequest(const SetupPacket &setup)
{
    return setup.requestType == DIRECTION_IN && setup.request == GET_DESCRIPTOR &&
           setup.value >> 8 == STRING_DESCRIPTOR;
}

bool isVendorRequest(const SetupPacket &setup)
{
    return (setup.requestType & TYPE_MASK) == TYPE_VENDOR;
}

// Takes the first armed fault that matches this request off the list.
bool takeArmedFault(RedirBoard *board, const SetupPacket &setup, Outcome *action)
{
    for (auto fault = board->armed.begin(); fault != board->armed.end(); ++fault) {
        bool matches = fault->vendor ? isVendorRequest(setup) && setup.request == fault->code
                                     : isStringRequest(setup) && (setup.value & 0xFF) == fault->code;
        if (matches) {
            *action = fault->action;
            board->armed.erase(fault);
            return true;
        }
    }
    return false;
}

Answer stringAnswer(const DeviceSettings &settings, int index)
{
    if (settings.fault == Fault::NoStrings || (settings.fault == Fault::StallStrings && index == 0))
        return stall();
    switch (index) {
    case 0:
        return reply({4, STRING_DESCRIPTOR, LANGUAGE_US_ENGLISH & 0xFF, LANGUAGE_US_ENGLISH >> 8});
    case MANUFACTURER_STRING:
        return reply(stringDescriptor(settings.manufacturer));
    case PRODUCT_STRING:
        return reply(stringDescriptor(settings.product));
    case SERIAL_STRING:
        return settings.serial ? reply(stringDescriptor(*settings.serial)) : stall();
    default:
        return stall();
    }
}

Answer vendorAnswer(RedirBoard *board, const SetupPacket &setup)
{
    const DeviceSettings &settings = board->settings;
    bool listed = false;
    for (int code : settings.stalledRequests)
        listed = listed || code == setup.request;
    // The firmware answers every request it knows with data, so it only takes IN requests.
    if (settings.fault == Fault::StallVendor || listed || (setup.requestType & DIRECTION_IN) == 0)
        return stall();
    unsigned char answer[BOARD_REPLY_LENGTH];
    int length = boardAnswer(&board->model, setup.request, setup.value, setup.index, answer);
    if (length < 0)
        return stall();
    return reply(std::vector<uint8_t>(answer, answer + length));
}

// The chapter 9 requests a full-speed device with one configuration and one interface
// answers; the rest stall.
Answer standardAnswer(RedirBoard *board, const SetupPacket &setup)
{
    bool in = (setup.requestType & DIRECTION_IN) != 0;
    switch (setup.request) {
    case GET_DESCRIPTOR:
        if (setup.requestType != DIRECTION_IN)
            return stall();
        switch (setup.value >> 8) {
        case DEVICE_DESCRIPTOR:
            return reply(deviceDescriptor(board->settings));
        case CONFIGURATION_DESCRIPTOR:
            return (setup.value & 0xFF) == 0 ? reply(configurationDescriptor()) : stall();
        case STRING_DESCRIPTOR:
            return stringAnswer(board->settings, setup.value & 0xFF);
        default:
            return stall(); // no device qualifier, no BOS: a USB 1.1 device
        }
    case GET_STATUS:
        return in ? reply({0, 0}) : stall();
    case GET_CONFIGURATION:
        return in ? reply({static_cast<uint8_t>(board->configuration)}) : stall();
    case SET_CONFIGURATION:
        if (in || setup.value > 1)
            return stall();
        board->configuration = setup.value;
        return reply({});
    case GET_INTERFACE:
        return in && setup.index == 0 && board->configuration != 0 ? reply({0}) : stall();
    case SET_INTERFACE:
        return !in && setup.index == 0 && setup.value == 0 ? reply({}) : stall();
    default:
        return stall();
    }
}

} // namespace

void redirBoardInit(RedirBoard *board, const DeviceSettings &settings)
{
    board->settings = settings;
    boardReset(&board->model);
    board->armed.clear();
    board->configuration = 0;
}

std::vector<uint8_t> deviceDescriptor(const DeviceSettings &settings)
{
    return {18, DEVICE_DESCRIPTOR, 0x10, 0x01, 0xFF, 0, 0, EP0_MAX_PACKET,
            static_cast<uint8_t>(settings.vid), static_cast<uint8_t>(settings.vid >> 8),
            static_cast<uint8_t>(settings.pid), static_cast<uint8_t>(settings.pid >> 8),
            0x00, 0x01, MANUFACTURER_STRING, PRODUCT_STRING,
            static_cast<uint8_t>(settings.serial ? SERIAL_STRING : 0), 1};
}

std::vector<uint8_t> configurationDescriptor()
{
    return {9, CONFIGURATION_DESCRIPTOR, 18, 0, 1, 1, 0, 0x80, 50,
            9, 4, 0, 0, 0, 0xFF, 0, 0, 0};
}

Answer answerSetup(RedirBoard *board, const SetupPacket &setup)
{
    Outcome armed;
    if (takeArmedFault(board, setup, &armed))
        return Answer{armed, {}};
    if (board->settings.fault == Fault::NoAnswer)
        return Answer{Outcome::Silent, {}};

    Answer answer = isVendorRequest(setup)                          ? vendorAnswer(board, setup)
                    : (setup.requestType & TYPE_MASK) == TYPE_STANDARD ? standardAnswer(board, setup)
                                                                       : stall();
    if (answer.data.size() > setup.length)
        answer.data.resize(setup.length);
    return answer;
}

std::string logLine(int device, const SetupPacket &setup, int waitedMs, int result,
                    const std::vector<uint8_t> &reply)
{
    char head[160];
    snprintf(head, sizeof head,
             "dev=%d bmRequestType=0x%02x bRequest=%u wValue=0x%04x wIndex=0x%04x wLength=%u "
             "timeout=%d result=%d reply=",
             device, setup.requestType, setup.request, setup.value, setup.index, setup.length,
             waitedMs, result);
    std::string line = head;
    for (size_t i = 0; i < reply.size(); i++) {
        char byte[4];
        snprintf(byte, sizeof byte, i == 0 ? "%02x" : " %02x", reply[i]);
        line += byte;
    }
    return line;
}

namespace {

std::vector<std::string> words(const std::string &line)
{
    std::vector<std::string> list;
    size_t start = line.find_first_not_of(' ');
    while (start != std::string::npos) {
        size_t end = line.find(' ', start);
        list.push_back(line.substr(start, end == std::string::npos ? end : end - start));
        start = end == std::string::npos ? end : line.find_first_not_of(' ', end);
    }
    return list;
}

// A decimal number from 0 to `max`.
bool parseNumber(const std::string &text, int max, int *value)
{
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *value = atoi(text.c_str());
    return *value <= max;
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
        if (list.size() != kind.words) {
            *error = list[0] + " takes " + std::to_string(kind.words - 1) + " arguments";
            return false;
        }
        command->kind = kind.kind;
        if (kind.kind == ControlCommand::Log)
            return true;
        if (!parseNumber(list[1], boards, &command->board) || command->board < 1) {
            *error = "no board '" + list[1] + "' (boards are 1 to " + std::to_string(boards) + ")";
            return false;
        }
        if (kind.kind != ControlCommand::Arm)
            return true;

        static const struct {
            const char *name;
            Outcome action;
        } actions[] = {{"stall", Outcome::Stall}, {"silent", Outcome::Silent},
                       {"unplug", Outcome::Unplug}};
        ArmedFault &fault = command->fault;
        fault.vendor = list[2] == "vendor";
        if (!fault.vendor && list[2] != "string") {
            *error = "on: 'vendor' or 'string', not '" + list[2] + "'";
            return false;
        }
        if (!parseNumber(list[3], 255, &fault.code)) {
            *error = "on: a request code or string index is 0 to 255, not '" + list[3] + "'";
            return false;
        }
        for (const auto &action : actions)
            if (list[4] == action.name) {
                fault.action = action.action;
                return true;
            }
        *error = "on: 'stall', 'silent' or 'unplug', not '" + list[4] + "'";
        return false;
    }
    *error = "unknown command '" + list[0] + "'";
    return false;
}
