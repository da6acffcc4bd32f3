/*
 * kestrova-usbredir [BOARD OPTIONS] [--log FILE] [--control SOCKET] [--unplugged K]...
 *                   -- SOCKET...
 *
 * Kestrova32 DAQ boards for a virtual machine: the USB-host side of QEMU's usb-redir
 * device. Each SOCKET is a UNIX socket this program listens on for one
 * `-device usb-redir,chardev=...` of QEMU (`-chardev socket,path=SOCKET`); board K plugs
 * into the K-th one. The guest's kernel enumerates a full-speed device and its control
 * transfers on endpoint 0 arrive here, to be answered from the shared board model.
 *
 * The control SOCKET takes one line per command from one client at a time (a test in the
 * guest reaches it through a serial port) and answers each with "ok" or "error TEXT":
 *     plug K | unplug K            board K enters or leaves the bus
 *     reset K                      board K's firmware returns to its power-on state
 *     on K vendor|string N stall|silent|unplug
 *                                  the next vendor request N (or string descriptor
 *                                  request for index N) stalls, gets no answer, or makes
 *                                  the board leave the bus instead of answering
 *     log                          the request log lines written since the last "log",
 *                                  then "end"
 */
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <usbredirparser.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "redir_board.h"
#include "sim_help.h"

namespace {

const char PROGRAM[] = "kestrova-usbredir";
const int EP0_OUT = 0; // ep_info slots: OUT endpoints 0-15, then IN endpoints 0-15
const int EP0_IN = 16;
const size_t MAX_CONTROL_LINE = 256;
const int MAX_BOARD_NUMBER = 999; // of --unplugged; a board past the last is refused later

void fail(const std::string &message)
{
    fprintf(stderr, "%s: %s\n", PROGRAM, message.c_str());
    exit(2);
}

long long nowMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// The request log: the --log file on this side, and the lines not yet fetched through the
// control socket (the oldest go once there are too many).
FILE *logFile;
bool keepForControl;
std::deque<std::string> unfetchedLog;
const size_t MAX_UNFETCHED_LINES = 100000;

void recordTransfer(const std::string &line)
{
    if (logFile != nullptr) {
        fprintf(logFile, "%s\n", line.c_str());
        fflush(logFile);
    }
    if (!keepForControl)
        return;
    if (unfetchedLog.size() == MAX_UNFETCHED_LINES)
        unfetchedLog.pop_front();
    unfetchedLog.push_back(line);
}

// A control transfer not answered yet: a late one is answered at `due`, one that is never
// answered (due 0) waits for the guest to cancel it.
struct Pending {
    SetupPacket setup;
    long long since;
    long long due;
    Answer answer;
};

// One redirected USB port: its listening socket, QEMU's connection and the board on it.
struct Port {
    int number; // from 1
    std::string path;
    int listener = -1;
    int connection = -1;
    struct usbredirparser *parser = nullptr;
    bool greeted = false; // QEMU's hello has arrived
    bool wantPlugged = true; // where the control channel wants the board
    bool announced = false; // device_connect sent, no device_disconnect since
    bool awaitingAck = false; // device_disconnect sent, QEMU has not acknowledged it
    RedirBoard board;
    std::map<uint64_t, Pending> pending; // unanswered control transfers by packet id
};

std::vector<Port> ports;

int listenOn(const std::string &path)
{
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        fail("socket path too long: " + path);
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail(std::string("socket: ") + strerror(errno));
    // bind() refuses an existing path, so nothing that is already there is replaced.
    mode_t old = umask(0077);
    int bound = bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address);
    umask(old);
    if (bound < 0 || listen(fd, 1) < 0)
        fail("cannot listen on " + path + ": " + strerror(errno));
    return fd;
}

// ---- the redirection protocol, one parser per connected port ----

Port *portOf(void *priv) { return static_cast<Port *>(priv); }

int readSocket(void *priv, uint8_t *data, int count)
{
    ssize_t got = read(portOf(priv)->connection, data, static_cast<size_t>(count));
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return 0;
    return got > 0 ? static_cast<int>(got) : -1; // 0 is the end of the connection
}

int writeSocket(void *priv, uint8_t *data, int count)
{
    ssize_t put = send(portOf(priv)->connection, data, static_cast<size_t>(count), MSG_NOSIGNAL);
    if (put < 0 && (errno == EAGAIN || errno == EINTR))
        return 0;
    return put >= 0 ? static_cast<int>(put) : -1;
}

void parserLog(void *priv, int level, const char *message)
{
    if (level <= usbredirparser_warning)
        fprintf(stderr, "%s: board %d: %s\n", PROGRAM, portOf(priv)->number, message);
}

// Endpoint 0 is the board's only endpoint; its one interface is vendor-specific.
void sendDeviceInfo(Port *port)
{
    struct usb_redir_ep_info_header endpoints = {};
    memset(endpoints.type, usb_redir_type_invalid, sizeof endpoints.type);
    endpoints.type[EP0_OUT] = endpoints.type[EP0_IN] = usb_redir_type_control;
    endpoints.max_packet_size[EP0_OUT] = endpoints.max_packet_size[EP0_IN] =
        deviceDescriptor(port->board.settings)[7];
    usbredirparser_send_ep_info(port->parser, &endpoints);

    struct usb_redir_interface_info_header interfaces = {};
    interfaces.interface_count = 1;
    interfaces.interface_class[0] = 0xFF;
    usbredirparser_send_interface_info(port->parser, &interfaces);
}

void announce(Port *port)
{
    if (port->parser == nullptr || !port->greeted || port->announced || port->awaitingAck)
        return;
    const DeviceSettings &settings = port->board.settings;
    std::vector<unsigned char> descriptor = deviceDescriptor(settings);
    sendDeviceInfo(port);
    struct usb_redir_device_connect_header connect = {};
    connect.speed = usb_redir_speed_full;
    connect.device_class = descriptor[4];
    connect.vendor_id = static_cast<uint16_t>(settings.vid);
    connect.product_id = static_cast<uint16_t>(settings.pid);
    connect.device_version_bcd = static_cast<uint16_t>(descriptor[12] | descriptor[13] << 8);
    port->board.usb.configuration = 0;
    usbredirparser_send_device_connect(port->parser, &connect);
    port->announced = true;
}

// The transfers still waiting for an answer end with the device.
void dropPending(Port *port)
{
    for (auto &entry : port->pending) {
        entry.second.setup.timeoutMs = static_cast<int>(nowMs() - entry.second.since);
        recordTransfer(logLine(port->board, entry.second.setup, -ENODEV, {}));
    }
    port->pending.clear();
}

void leaveBus(Port *port)
{
    if (!port->announced)
        return;
    dropPending(port);
    usbredirparser_send_device_disconnect(port->parser);
    port->announced = false;
    port->awaitingAck =
        usbredirparser_peer_has_cap(port->parser, usb_redir_cap_device_disconnect_ack);
}

void onHello(void *priv, struct usb_redir_hello_header *)
{
    Port *port = portOf(priv);
    port->greeted = true;
    if (port->wantPlugged)
        announce(port);
}

void onDisconnectAck(void *priv)
{
    Port *port = portOf(priv);
    port->awaitingAck = false;
    if (port->wantPlugged)
        announce(port);
}

void onReset(void *priv) { portOf(priv)->board.usb.configuration = 0; }

void sendControlReply(Port *port, uint64_t id, const SetupPacket &setup, uint8_t status,
                      std::vector<unsigned char> data)
{
    struct usb_redir_control_packet_header header = {};
    header.endpoint = static_cast<uint8_t>(setup.bmRequestType & usb::DIRECTION_IN);
    header.request = static_cast<uint8_t>(setup.bRequest);
    header.requesttype = static_cast<uint8_t>(setup.bmRequestType);
    header.status = status;
    header.value = static_cast<uint16_t>(setup.wValue);
    header.index = static_cast<uint16_t>(setup.wIndex);
    bool in = (setup.bmRequestType & usb::DIRECTION_IN) != 0;
    header.length = static_cast<uint16_t>(in ? data.size() : static_cast<size_t>(setup.wLength));
    usbredirparser_send_control_packet(port->parser, id, &header, in ? data.data() : nullptr,
                                       in ? static_cast<int>(data.size()) : 0);
}

// The protocol's status for a failed transfer, from the error the request log shows.
uint8_t failureStatus(int result)
{
    switch (result) {
    case -EPIPE:
        return usb_redir_stall;
    case -ETIMEDOUT:
        return usb_redir_timeout;
    case -EOVERFLOW:
        return usb_redir_babble;
    default:
        return usb_redir_ioerror;
    }
}

void completeTransfer(Port *port, uint64_t id, const SetupPacket &setup, const Answer &answer)
{
    recordTransfer(logLine(port->board, setup, answer.result, answer.data));
    if (answer.outcome == Outcome::Reply)
        sendControlReply(port, id, setup, usb_redir_success, answer.data);
    else
        sendControlReply(port, id, setup, failureStatus(answer.result), {});
}

void onControlPacket(void *priv, uint64_t id, struct usb_redir_control_packet_header *header,
                     uint8_t *data, int)
{
    Port *port = portOf(priv);
    usbredirparser_free_packet_data(port->parser, data); // an OUT stage has no meaning here
    SetupPacket setup = {header->requesttype, header->request, header->value,
                         header->index,       header->length,  0};
    if (!port->announced) {
        sendControlReply(port, id, setup, usb_redir_ioerror, {});
        return;
    }
    Answer answer = answerSetup(&port->board, setup);
    long long now = nowMs();
    switch (answer.outcome) {
    case Outcome::Silent:
        port->pending[id] = Pending{setup, now, 0, answer};
        break;
    case Outcome::Unplug:
        recordTransfer(logLine(port->board, setup, -ENODEV, {}));
        port->wantPlugged = false; // out until the control channel plugs it in again
        leaveBus(port);
        break;
    default:
        if (answer.delayMs > 0)
            port->pending[id] = Pending{setup, now, now + answer.delayMs, answer};
        else
            completeTransfer(port, id, setup, answer);
        break;
    }
}

// Answers the late transfers whose time has come; returns the ms until the next is due, or
// -1 when none is waiting.
int answerDueTransfers()
{
    long long now = nowMs(), next = -1;
    for (Port &port : ports)
        for (auto entry = port.pending.begin(); entry != port.pending.end();) {
            const Pending &pending = entry->second;
            if (pending.due == 0 || pending.due > now) {
                if (pending.due != 0 && (next < 0 || pending.due - now < next))
                    next = pending.due - now;
                ++entry;
                continue;
            }
            completeTransfer(&port, entry->first, pending.setup, pending.answer);
            entry = port.pending.erase(entry);
        }
    return static_cast<int>(next);
}

// The guest gave up on a transfer (its timeout ran out): only one still waiting here is
// answered, as cancelled.
void onCancel(void *priv, uint64_t id)
{
    Port *port = portOf(priv);
    auto entry = port->pending.find(id);
    if (entry == port->pending.end())
        return;
    SetupPacket setup = entry->second.setup;
    setup.timeoutMs = static_cast<int>(nowMs() - entry->second.since);
    port->pending.erase(entry);
    recordTransfer(logLine(port->board, setup, -ETIMEDOUT, {}));
    sendControlReply(port, id, setup, usb_redir_cancelled, {});
}

// QEMU hands the standard requests on configurations and alternate settings over as packets
// of their own; they are logged as the control transfers they stand for.
void onSetConfiguration(void *priv, uint64_t id, struct usb_redir_set_configuration_header *set)
{
    Port *port = portOf(priv);
    SetupPacket setup = {usb::TYPE_STANDARD, usb::SET_CONFIGURATION, set->configuration, 0, 0, 0};
    Answer answer = answerSetup(&port->board, setup);
    bool ok = answer.outcome == Outcome::Reply;
    recordTransfer(logLine(port->board, setup, answer.result, {}));
    if (ok)
        sendDeviceInfo(port);
    struct usb_redir_configuration_status_header status = {
        static_cast<uint8_t>(ok ? usb_redir_success : usb_redir_stall),
        static_cast<uint8_t>(port->board.usb.configuration)};
    usbredirparser_send_configuration_status(port->parser, id, &status);
}

void onGetConfiguration(void *priv, uint64_t id)
{
    Port *port = portOf(priv);
    SetupPacket setup = {usb::STANDARD_IN, usb::GET_CONFIGURATION, 0, 0, 1, 0};
    Answer answer = answerSetup(&port->board, setup);
    bool ok = answer.outcome == Outcome::Reply;
    recordTransfer(logLine(port->board, setup, answer.result, answer.data));
    struct usb_redir_configuration_status_header status = {
        static_cast<uint8_t>(ok ? usb_redir_success : usb_redir_stall),
        static_cast<uint8_t>(port->board.usb.configuration)};
    usbredirparser_send_configuration_status(port->parser, id, &status);
}

void onSetAltSetting(void *priv, uint64_t id, struct usb_redir_set_alt_setting_header *set)
{
    Port *port = portOf(priv);
    SetupPacket setup = {
        usb::RECIPIENT_INTERFACE, usb::SET_INTERFACE, set->alt, set->interface, 0, 0};
    Answer answer = answerSetup(&port->board, setup);
    bool ok = answer.outcome == Outcome::Reply;
    recordTransfer(logLine(port->board, setup, answer.result, {}));
    if (ok)
        sendDeviceInfo(port);
    struct usb_redir_alt_setting_status_header status = {
        static_cast<uint8_t>(ok ? usb_redir_success : usb_redir_stall), set->interface, 0};
    usbredirparser_send_alt_setting_status(port->parser, id, &status);
}

void onGetAltSetting(void *priv, uint64_t id, struct usb_redir_get_alt_setting_header *get)
{
    Port *port = portOf(priv);
    SetupPacket setup = {
        usb::DIRECTION_IN | usb::RECIPIENT_INTERFACE, usb::GET_INTERFACE, 0, get->interface, 1, 0};
    Answer answer = answerSetup(&port->board, setup);
    bool ok = answer.outcome == Outcome::Reply;
    recordTransfer(logLine(port->board, setup, answer.result, answer.data));
    struct usb_redir_alt_setting_status_header status = {
        static_cast<uint8_t>(ok ? usb_redir_success : usb_redir_stall), get->interface, 0};
    usbredirparser_send_alt_setting_status(port->parser, id, &status);
}

// The board has no endpoint besides endpoint 0: transfers to any other are refused.
void onBulkPacket(void *priv, uint64_t id, struct usb_redir_bulk_packet_header *header,
                  uint8_t *data, int)
{
    Port *port = portOf(priv);
    usbredirparser_free_packet_data(port->parser, data);
    struct usb_redir_bulk_packet_header answer = *header;
    answer.status = usb_redir_inval;
    answer.length = answer.length_high = 0;
    usbredirparser_send_bulk_packet(port->parser, id, &answer, nullptr, 0);
}

void onInterruptPacket(void *priv, uint64_t id, struct usb_redir_interrupt_packet_header *header,
                       uint8_t *data, int)
{
    Port *port = portOf(priv);
    usbredirparser_free_packet_data(port->parser, data);
    struct usb_redir_interrupt_packet_header answer = *header;
    answer.status = usb_redir_inval;
    answer.length = 0;
    usbredirparser_send_interrupt_packet(port->parser, id, &answer, nullptr, 0);
}

void onIsoPacket(void *priv, uint64_t, struct usb_redir_iso_packet_header *, uint8_t *data, int)
{
    usbredirparser_free_packet_data(portOf(priv)->parser, data);
}

// Streams on endpoints the board does not have: each request is refused with the status
// packet the protocol has for it. libusbredirparser calls these without a check, so every
// one must be set.
void onStartIsoStream(void *priv, uint64_t id, struct usb_redir_start_iso_stream_header *start)
{
    struct usb_redir_iso_stream_status_header status = {usb_redir_inval, start->endpoint};
    usbredirparser_send_iso_stream_status(portOf(priv)->parser, id, &status);
}

void onStopIsoStream(void *priv, uint64_t id, struct usb_redir_stop_iso_stream_header *stop)
{
    struct usb_redir_iso_stream_status_header status = {usb_redir_inval, stop->endpoint};
    usbredirparser_send_iso_stream_status(portOf(priv)->parser, id, &status);
}

void onStartInterruptReceiving(void *priv, uint64_t id,
                               struct usb_redir_start_interrupt_receiving_header *start)
{
    struct usb_redir_interrupt_receiving_status_header status = {usb_redir_inval, start->endpoint};
    usbredirparser_send_interrupt_receiving_status(portOf(priv)->parser, id, &status);
}

void onStopInterruptReceiving(void *priv, uint64_t id,
                              struct usb_redir_stop_interrupt_receiving_header *stop)
{
    struct usb_redir_interrupt_receiving_status_header status = {usb_redir_inval, stop->endpoint};
    usbredirparser_send_interrupt_receiving_status(portOf(priv)->parser, id, &status);
}

void onAllocBulkStreams(void *priv, uint64_t id, struct usb_redir_alloc_bulk_streams_header *alloc)
{
    struct usb_redir_bulk_streams_status_header status = {alloc->endpoints, 0, usb_redir_inval};
    usbredirparser_send_bulk_streams_status(portOf(priv)->parser, id, &status);
}

void onFreeBulkStreams(void *priv, uint64_t id, struct usb_redir_free_bulk_streams_header *free)
{
    struct usb_redir_bulk_streams_status_header status = {free->endpoints, 0, usb_redir_inval};
    usbredirparser_send_bulk_streams_status(portOf(priv)->parser, id, &status);
}

void onStartBulkReceiving(void *priv, uint64_t id,
                          struct usb_redir_start_bulk_receiving_header *start)
{
    struct usb_redir_bulk_receiving_status_header status = {start->stream_id, start->endpoint,
                                                            usb_redir_inval};
    usbredirparser_send_bulk_receiving_status(portOf(priv)->parser, id, &status);
}

void onStopBulkReceiving(void *priv, uint64_t id, struct usb_redir_stop_bulk_receiving_header *stop)
{
    struct usb_redir_bulk_receiving_status_header status = {stop->stream_id, stop->endpoint,
                                                            usb_redir_inval};
    usbredirparser_send_bulk_receiving_status(portOf(priv)->parser, id, &status);
}

void openParser(Port *port)
{
    struct usbredirparser *parser = usbredirparser_create();
    if (parser == nullptr)
        fail("out of memory");
    parser->priv = port;
    parser->log_func = parserLog;
    parser->read_func = readSocket;
    parser->write_func = writeSocket;
    parser->hello_func = onHello;
    parser->reset_func = onReset;
    parser->device_disconnect_ack_func = onDisconnectAck;
    parser->control_packet_func = onControlPacket;
    parser->cancel_data_packet_func = onCancel;
    parser->set_configuration_func = onSetConfiguration;
    parser->get_configuration_func = onGetConfiguration;
    parser->set_alt_setting_func = onSetAltSetting;
    parser->get_alt_setting_func = onGetAltSetting;
    parser->bulk_packet_func = onBulkPacket;
    parser->interrupt_packet_func = onInterruptPacket;
    parser->iso_packet_func = onIsoPacket;
    parser->start_iso_stream_func = onStartIsoStream;
    parser->stop_iso_stream_func = onStopIsoStream;
    parser->start_interrupt_receiving_func = onStartInterruptReceiving;
    parser->stop_interrupt_receiving_func = onStopInterruptReceiving;
    parser->alloc_bulk_streams_func = onAllocBulkStreams;
    parser->free_bulk_streams_func = onFreeBulkStreams;
    parser->start_bulk_receiving_func = onStartBulkReceiving;
    parser->stop_bulk_receiving_func = onStopBulkReceiving;

    uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
    usbredirparser_caps_set_cap(caps, usb_redir_cap_connect_device_version);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_device_disconnect_ack);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_ep_info_max_packet_size);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_64bits_ids);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_32bits_bulk_length); // QEMU's xHCI wants it
    port->parser = parser;
    usbredirparser_init(parser, PROGRAM, caps, USB_REDIR_CAPS_SIZE, usbredirparser_fl_usb_host);
}

void closeConnection(Port *port)
{
    port->pending.clear(); // nobody is left to answer
    usbredirparser_destroy(port->parser);
    port->parser = nullptr;
    close(port->connection);
    port->connection = -1;
    port->greeted = port->announced = port->awaitingAck = false;
}

void acceptConnection(Port *port)
{
    int fd = accept4(port->listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0)
        return;
    if (port->connection >= 0) { // one usb-redir device per port
        close(fd);
        return;
    }
    port->connection = fd;
    openParser(port);
}

// ---- the control channel ----

int controlListener = -1;
int controlClient = -1;
std::string controlInput;

void controlSend(const std::string &line)
{
    std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
        ssize_t put = send(controlClient, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR)
            continue;
        if (put < 0)
            return; // the client has gone; its socket is closed on the next read
        done += static_cast<size_t>(put);
    }
}

std::string runCommand(const ControlCommand &command)
{
    if (command.kind == ControlCommand::Log) {
        for (const std::string &line : unfetchedLog)
            controlSend(line);
        unfetchedLog.clear();
        return "end";
    }
    Port *port = &ports[static_cast<size_t>(command.board - 1)];
    switch (command.kind) {
    case ControlCommand::Plug:
        if (port->wantPlugged)
            return "error board " + std::to_string(port->number) + " is plugged in already";
        port->wantPlugged = true;
        announce(port);
        break;
    case ControlCommand::Unplug:
        if (!port->wantPlugged)
            return "error board " + std::to_string(port->number) + " is out already";
        port->wantPlugged = false;
        leaveBus(port);
        break;
    case ControlCommand::Reset:
        boardReset(&port->board.model);
        break;
    case ControlCommand::Arm:
        if (port->board.armed.size() >= MAX_ARMED_FAULTS)
            return "error board " + std::to_string(port->number) + " has " +
                   std::to_string(MAX_ARMED_FAULTS) + " faults armed, the most it takes";
        port->board.armed.push_back(command.fault);
        break;
    case ControlCommand::Log:
        break;
    }
    return "ok";
}

void readControl()
{
    char buffer[512];
    ssize_t got = read(controlClient, buffer, sizeof buffer);
    if (got <= 0) {
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        close(controlClient);
        controlClient = -1;
        controlInput.clear();
        return;
    }
    controlInput.append(buffer, static_cast<size_t>(got));
    size_t end;
    while ((end = controlInput.find('\n')) != std::string::npos) {
        std::string line = controlInput.substr(0, end);
        controlInput.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        ControlCommand command;
        std::string error;
        if (line.size() > MAX_CONTROL_LINE)
            controlSend("error line too long");
        else if (!parseControlCommand(line, static_cast<int>(ports.size()), &command, &error))
            controlSend("error " + error);
        else
            controlSend(runCommand(command));
    }
    if (controlInput.size() > MAX_CONTROL_LINE) { // a line without an end: drop what came
        controlInput.clear();
        controlSend("error line too long");
    }
}

// ---- the command line and the main loop ----

struct Options {
    std::vector<int> unplugged;
    SimOptions sim; // controlPath: the control socket
};

// --unplugged comes off the list; the rest is kestrova-sim's command line, with the sockets
// where its COMMAND stands.
Options parseOptions(std::vector<std::string> args)
{
    Options options;
    std::vector<std::string> rest;
    bool boardsGiven = false;
    size_t i = 0;
    for (; i < args.size() && args[i] != "--"; i++) {
        std::string value;
        if (args[i] == "--unplugged" && i + 1 < args.size())
            value = args[++i];
        else if (args[i].compare(0, 12, "--unplugged=") == 0)
            value = args[i].substr(12);
        else if (args[i] == "--unplugged")
            fail("--unplugged needs a value");
        else {
            boardsGiven = boardsGiven || args[i].compare(0, 8, "--boards") == 0;
            rest.push_back(args[i]);
            continue;
        }
        int board = 0;
        if (!parseNumber(value, MAX_BOARD_NUMBER, &board) || board < 1)
            fail("--unplugged wants a board number from 1, not '" + value + "'");
        options.unplugged.push_back(board);
    }
    size_t sockets = i < args.size() ? args.size() - i - 1 : 0;
    if (!boardsGiven)
        rest.insert(rest.begin(), {"--boards", std::to_string(sockets)});
    rest.insert(rest.end(), args.begin() + static_cast<long>(i), args.end());

    std::string error;
    if (!parseSimOptions(rest, &options.sim, &error))
        fail(error);
    if (options.sim.boards.size() != options.sim.command.size())
        fail("one SOCKET per board: " + std::to_string(options.sim.boards.size()) + " boards, " +
             std::to_string(options.sim.command.size()) + " sockets");
    if (options.sim.others != 0 || !options.sim.countsPath.empty())
        fail("--others and --counts belong to kestrova-sim only");
    for (const DeviceSettings &board : options.sim.boards)
        if (board.fault == Fault::NoOpen || board.fault == Fault::ReadOnly)
            fail("fault " + faultName(board) +
                 " belongs to kestrova-sim only: on a real kernel, udev decides");
    for (int board : options.unplugged)
        if (board > static_cast<int>(options.sim.boards.size()))
            fail("--unplugged " + std::to_string(board) + ": there is no such board");
    return options;
}

volatile sig_atomic_t stopping;

void onStopSignal(int) { stopping = 1; }

void removeSockets(const Options &options)
{
    for (const Port &port : ports)
        unlink(port.path.c_str());
    if (!options.sim.controlPath.empty())
        unlink(options.sim.controlPath.c_str());
}

void serve()
{
    while (!stopping) {
        int wait = answerDueTransfers(); // before the write interest below is worked out
        std::vector<struct pollfd> fds;
        for (Port &port : ports) {
            fds.push_back({port.listener, POLLIN, 0});
            short events = POLLIN;
            if (port.parser != nullptr && usbredirparser_has_data_to_write(port.parser))
                events |= POLLOUT;
            fds.push_back({port.connection, events, 0}); // a negative fd is skipped
        }
        fds.push_back({controlListener, POLLIN, 0});
        fds.push_back({controlClient, POLLIN, 0});
        // The stop signals are blocked but while ppoll waits, so none slips in between the
        // check of `stopping` and the wait.
        struct timespec timeout = {wait / 1000, (wait % 1000) * 1000000L};
        sigset_t waiting;
        sigemptyset(&waiting);
        if (ppoll(fds.data(), fds.size(), wait < 0 ? nullptr : &timeout, &waiting) < 0) {
            if (errno == EINTR)
                continue;
            fail(std::string("poll: ") + strerror(errno));
        }

        for (size_t i = 0; i < ports.size(); i++) {
            Port &port = ports[i];
            if (fds[2 * i].revents & POLLIN)
                acceptConnection(&port);
            short revents = fds[2 * i + 1].revents;
            if (port.parser != nullptr && (revents & (POLLIN | POLLHUP | POLLERR)) &&
                usbredirparser_do_read(port.parser) == usbredirparser_read_io_error)
                closeConnection(&port);
        }
        size_t control = 2 * ports.size();
        if (fds[control].revents & POLLIN) {
            int fd = accept4(controlListener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0 && controlClient >= 0)
                close(fd); // one client at a time
            else if (fd >= 0)
                controlClient = fd;
        }
        if (controlClient >= 0 && (fds[control + 1].revents & (POLLIN | POLLHUP | POLLERR)))
            readControl();

        // Commands and packets may have queued packets on any port.
        for (Port &port : ports)
            while (port.parser != nullptr && usbredirparser_has_data_to_write(port.parser))
                if (usbredirparser_do_write(port.parser) == usbredirparser_write_io_error) {
                    closeConnection(&port);
                    break;
                } else if (usbredirparser_has_data_to_write(port.parser)) {
                    break; // the socket is full: poll for POLLOUT
                }
    }
}

} // namespace

const char USAGE[] =
    "usage: kestrova-usbredir [BOARD OPTIONS] [--log FILE] [--control SOCKET] [--unplugged K]...\n"
    "                         -- SOCKET...\n"
    "Boards for a QEMU guest: board K plugs into the K-th SOCKET, a UNIX socket for\n"
    "  -chardev socket,id=ID,path=SOCKET -device usb-redir,chardev=ID\n"
    "BOARD OPTIONS are kestrova-sim's (--boards, --manufacturer, --product, --serial, --vid,\n"
    "--pid, --fault, --stall-request, --no-answer-request, --delay, --board K:FIELD=VALUE).\n"
    "--unplugged K   board K starts out of the bus\n"
    "--control SOCKET takes the lines: plug K, unplug K, reset K,\n"
    "  on K vendor|string N stall|silent|unplug, log\n"
    "See docs/vm-test.md.\n";

int main(int argc, char **argv)
{
    if (simHelpAsked(std::vector<std::string>(argv + 1, argv + argc))) {
        fputs(USAGE, stdout);
        return 0;
    }
    Options options = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (!options.sim.logPath.empty()) {
        logFile = fopen(options.sim.logPath.c_str(), "w");
        if (logFile == nullptr)
            fail("cannot write " + options.sim.logPath + ": " + strerror(errno));
    }
    struct sigaction stop = {};
    stop.sa_handler = onStopSignal;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr); // until ppoll waits
    signal(SIGPIPE, SIG_IGN);

    ports.resize(options.sim.boards.size());
    for (size_t i = 0; i < ports.size(); i++) {
        Port &port = ports[i];
        port.number = static_cast<int>(i + 1);
        port.path = options.sim.command[i];
        redirBoardInit(&port.board, port.number, options.sim.boards[i]);
        for (int board : options.unplugged)
            port.wantPlugged = port.wantPlugged && board != port.number;
    }
    for (Port &port : ports)
        port.listener = listenOn(port.path);
    if (!options.sim.controlPath.empty()) {
        controlListener = listenOn(options.sim.controlPath);
        keepForControl = true;
    }

    serve();
    removeSockets(options);
    return 0;
}
