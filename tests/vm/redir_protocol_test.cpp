// kestrova-usbredir as QEMU meets it, without QEMU: this test plays the usb-guest side of
// the redirection protocol (libusbredirparser without the usb-host flag) on a board socket,
// and drives the emulator through its control socket. KESTROVA_USBREDIR names the program.
#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <usbredirparser.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

const int PUMP_LIMIT_MS = 5000; // a guard against a hang, not a measurement
// A passing test waits this long in full, so a larger value slows each run, while a smaller one
// could miss a packet that arrives late.
const int QUIET_MS = 300; // how long to listen for a packet that must not come

// Uses the monotonic clock, so that setting the system time can't stretch or shorten a deadline.
// For example, 12 s and 345678901 ns give 12345.
long long nowMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// Returns a connected descriptor that the caller must close, or -1. A failed attempt closes its
// own socket first, so SetUp can call this repeatedly while the emulator starts without using up
// descriptors.
int connectTo(const std::string &path)
{
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    // snprintf cuts a path that is longer than sun_path instead of writing past its end. The short
    // names under /tmp fit.
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// The id ties a reply to its request. It is needed because replies can arrive in another order
// than the requests, as when a silent one is cancelled later.
struct ControlReply {
    uint64_t id;
    struct usb_redir_control_packet_header header;
    Bytes data;
};

// The answer to a request on a stream endpoint: which packet, its status and endpoint(s).
struct StreamStatus {
    std::string packet;
    int status;
    // Wide enough for both forms: the bulk answer carries a 32-bit set of endpoints, the other two
    // a single endpoint address.
    uint32_t endpoints;
};

// The usb-guest end of one board socket, and what has arrived on it.
struct Guest {
    // The -1 here and the null parser below mean "not set up yet", which TearDown relies on to
    // know what it has to release.
    int fd = -1;
    struct usbredirparser *parser = nullptr;
    std::vector<std::string> events; // packet names in arrival order
    struct usb_redir_device_connect_header connect = {};
    struct usb_redir_ep_info_header endpoints = {};
    struct usb_redir_interface_info_header interfaces = {};
    std::vector<ControlReply> replies;
    // -1 means that no status has arrived and -2 that one arrived reporting failure; anything else
    // is the configuration itself. Tests put it back to -1 before they wait for another answer.
    int configuration = -1;
    std::vector<StreamStatus> streamStatuses; // iso, interrupt and bulk stream answers
};

// The parser hands its priv pointer to every callback, and SetUp points that at the fixture's
// guest_.
Guest *guestOf(void *priv) { return static_cast<Guest *>(priv); }

void guestLog(void *, int level, const char *message)
{
    // Lower levels are more severe, so errors and warnings pass and the chattier levels are
    // dropped.
    if (level <= usbredirparser_warning)
        fprintf(stderr, "usb-guest parser: %s\n", message);
}

// Follows the parser's contract for reads: a positive count is data, 0 means nothing to read now,
// and -1 means the connection is lost.
int guestRead(void *priv, uint8_t *data, int count)
{
    ssize_t got = recv(guestOf(priv)->fd, data, static_cast<size_t>(count), MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR))
        return 0;
    // recv returns 0 when the emulator has closed the socket. Passing that on as 0 would read as
    // "nothing yet" and keep pumpUntil going until its deadline, so it becomes -1.
    return got > 0 ? static_cast<int>(got) : -1;
}

int guestWrite(void *priv, uint8_t *data, int count)
{
    // MSG_NOSIGNAL turns a write to a closed socket into an error return; without it SIGPIPE would
    // end the whole test program. The send may block, as the socket is left in blocking mode.
    ssize_t put = send(guestOf(priv)->fd, data, static_cast<size_t>(count), MSG_NOSIGNAL);
    return put >= 0 ? static_cast<int>(put) : -1;
}

// The header is copied, so tests can look at it after the callback has returned. A later
// connection overwrites it.
void onConnect(void *priv, struct usb_redir_device_connect_header *header)
{
    guestOf(priv)->connect = *header;
    guestOf(priv)->events.push_back("device_connect");
}

void onDisconnect(void *priv) { guestOf(priv)->events.push_back("device_disconnect"); }

void onEpInfo(void *priv, struct usb_redir_ep_info_header *header)
{
    guestOf(priv)->endpoints = *header;
    guestOf(priv)->events.push_back("ep_info");
}

void onInterfaceInfo(void *priv, struct usb_redir_interface_info_header *header)
{
    guestOf(priv)->interfaces = *header;
    guestOf(priv)->events.push_back("interface_info");
}

void onConfigurationStatus(void *priv, uint64_t,
                           struct usb_redir_configuration_status_header *header)
{
    Guest *guest = guestOf(priv);
    guest->configuration = header->status == usb_redir_success ? header->configuration : -2;
    guest->events.push_back("configuration_status");
}

// Stream answers go into a list of their own rather than into events, so tests that compare the
// exact order of events are not affected by them.
void onIsoStreamStatus(void *priv, uint64_t, struct usb_redir_iso_stream_status_header *header)
{
    guestOf(priv)->streamStatuses.push_back(
        {"iso_stream_status", header->status, header->endpoint});
}

void onInterruptReceivingStatus(void *priv, uint64_t,
                                struct usb_redir_interrupt_receiving_status_header *header)
{
    guestOf(priv)->streamStatuses.push_back(
        {"interrupt_receiving_status", header->status, header->endpoint});
}

void onBulkStreamsStatus(void *priv, uint64_t, struct usb_redir_bulk_streams_status_header *header)
{
    guestOf(priv)->streamStatuses.push_back(
        {"bulk_streams_status", header->status, header->endpoints});
}

void onControlPacket(void *priv, uint64_t id, struct usb_redir_control_packet_header *header,
                     uint8_t *data, int length)
{
    Guest *guest = guestOf(priv);
    // Copies the bytes before the buffer is released below. Without data the two pointers are
    // equal and the vector is empty.
    guest->replies.push_back(ControlReply{id, *header, Bytes(data, data + length)});
    // The parser hands the data buffer over to this callback, which has to free it; otherwise
    // every reply with data would leak.
    usbredirparser_free_packet_data(guest->parser, data);
}

// Gives each test its own emulator process, temporary directory and guest connection, so no board
// state passes between tests. SetUp returns once board 1 has been announced, which means a test
// can send requests at once.
class Emulator : public testing::Test {
  protected:
    void SetUp() override
    {
        const char *program = getenv("KESTROVA_USBREDIR");
        ASSERT_NE(program, nullptr) << "KESTROVA_USBREDIR names kestrova-usbredir";
        // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to
        // a literal.
        char pattern[] = "/tmp/kestrova-usbredir-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // Board 2 exists but starts unplugged, which gives tests a board they can plug in or arm
        // without a guest on it.
        std::vector<std::string> args = {program,     "--log",           dir_ + "/log",
                                         "--control", dir_ + "/control", "--boards",
                                         "2",         "--unplugged",     "2"};
        for (const std::string &option : boardOptions())
            args.push_back(option);
        // What follows "--" is one socket path per board, so extra options have to be added before
        // this point, and the number of paths must agree with --boards.
        args.insert(args.end(), {"--", dir_ + "/board1", dir_ + "/board2"});
        emulator_ = fork();
        if (emulator_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM); // a crashed test must not leave it running
            std::vector<char *> argv;
            // argv points into the strings of args, so args must not change between here and
            // execv.
            for (std::string &arg : args)
                argv.push_back(&arg[0]);
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only if execv failed. _exit skips the exit handlers and stream buffers
            // copied from the test program, which would otherwise run or be written a second time
            // in the child.
            _exit(127);
        }
        long long deadline = nowMs() + PUMP_LIMIT_MS;
        // The socket appears only after the child has started up, so connecting is retried every
        // 10 ms. A program that couldn't be run shows up here as well, once the deadline has
        // passed.
        while ((control_ = connectTo(dir_ + "/control")) < 0 && nowMs() < deadline)
            usleep(10 * 1000);
        ASSERT_GE(control_, 0) << "the emulator's control socket never appeared";
        // Tried just once: the emulator must already be listening on its board sockets by the time
        // its control socket accepts.
        guest_.fd = connectTo(dir_ + "/board1");
        ASSERT_GE(guest_.fd, 0);

        guest_.parser = usbredirparser_create();
        struct usbredirparser *p = guest_.parser;
        p->priv = &guest_;
        p->log_func = guestLog;
        p->read_func = guestRead;
        p->write_func = guestWrite;
        p->device_connect_func = onConnect;
        p->device_disconnect_func = onDisconnect;
        p->ep_info_func = onEpInfo;
        p->interface_info_func = onInterfaceInfo;
        p->configuration_status_func = onConfigurationStatus;
        p->control_packet_func = onControlPacket;
        p->iso_stream_status_func = onIsoStreamStatus;
        p->interrupt_receiving_status_func = onInterruptReceivingStatus;
        p->bulk_streams_status_func = onBulkStreamsStatus;
        uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
        // A capability takes effect only if both sides announce it. rawPacket depends on the
        // 64-bit ids, and the announcement test on the packet sizes in ep_info.
        for (int cap : {usb_redir_cap_connect_device_version, usb_redir_cap_device_disconnect_ack,
                        usb_redir_cap_ep_info_max_packet_size, usb_redir_cap_64bits_ids})
            usbredirparser_caps_set_cap(caps, cap);
        // Comes after the callbacks are set, because it queues the hello packet and puts the
        // parser to work. Flags of 0 select the usb-guest role.
        usbredirparser_init(p, "redir_protocol_test", caps, USB_REDIR_CAPS_SIZE, 0);
        ASSERT_TRUE(pumpUntil([&] { return connected(); })) << "no device_connect";
    }

    // GoogleTest also runs this when an ASSERT in SetUp has failed, so each resource is checked
    // against its starting value before it is released.
    void TearDown() override
    {
        if (guest_.parser != nullptr)
            usbredirparser_destroy(guest_.parser);
        if (guest_.fd >= 0)
            close(guest_.fd);
        if (control_ >= 0)
            close(control_);
        // The check matters beyond tidiness: with the initial -1, kill would signal every process
        // this user may signal.
        if (emulator_ > 0) {
            kill(emulator_, SIGTERM);
            int status;
            waitpid(emulator_, &status, 0);
            // SIGTERM must lead to an orderly exit with code 0. Death by the signal itself, or a
            // crash during the test, fails here.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        struct stat left;
        // Looked at only after waitpid, when the emulator has finished removing its sockets. stat
        // has to fail, because success would mean the file is still there.
        EXPECT_NE(stat((dir_ + "/board1").c_str(), &left), 0) << "a socket was left behind";
        std::string remove = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(remove.c_str()), 0);
    }

    // A derived fixture overrides this to add emulator options. It works because SetUp runs on the
    // finished object; a call from the constructor would reach this version instead.
    virtual std::vector<std::string> boardOptions() const { return {}; }

    bool connected() const
    {
        // Looks at the latest event, so it turns false again after a disconnect. The empty check
        // must come first, since back() on an empty vector is undefined and tests do clear the
        // list.
        return !guest_.events.empty() && guest_.events.back() == "device_connect";
    }

    // Sends what the guest has queued and reads until `done` holds.
    bool pumpUntil(const std::function<bool()> &done, int limitMs = PUMP_LIMIT_MS)
    {
        long long deadline = nowMs() + limitMs;
        for (;;) {
            // Writing comes before the check of done, so queued packets go out even when the
            // condition already holds.
            while (usbredirparser_has_data_to_write(guest_.parser))
                usbredirparser_do_write(guest_.parser);
            // Tested before the deadline, so that an answer read in the last round still counts.
            if (done())
                return true;
            if (nowMs() >= deadline)
                return false;
            struct pollfd fd = {guest_.fd, POLLIN, 0};
            // The 50 ms limit brings the loop back to check the deadline when nothing arrives. A
            // read error or a closed socket ends the wait early with false.
            if (poll(&fd, 1, 50) > 0 && usbredirparser_do_read(guest_.parser) != 0)
                return false;
        }
    }

    // One control transfer; returns its reply, or a reply with status 255 if none came.
    ControlReply transfer(uint64_t id, uint8_t requestType, uint8_t request, uint16_t value,
                          uint16_t index, uint16_t length)
    {
        send(id, requestType, request, value, index, length);
        ControlReply reply = {id, {}, {}};
        // Set before waiting, so a transfer that is never answered differs from each status the
        // tests expect.
        reply.header.status = 255;
        // Searches every reply received so far, which is why a test must use a new id for each
        // transfer: a repeated one would return the old reply at once.
        pumpUntil([&] {
            for (const ControlReply &r : guest_.replies)
                if (r.id == id) {
                    reply = r;
                    return true;
                }
            return false;
        });
        return reply;
    }

    void send(uint64_t id, uint8_t requestType, uint8_t request, uint16_t value, uint16_t index,
              uint16_t length)
    {
        struct usb_redir_control_packet_header header = {};
        // Keeps only the direction bit, as all transfers here go to endpoint 0: 0xC0 gives 0x80
        // and 0x40 gives 0.
        header.endpoint = requestType & 0x80;
        header.requesttype = requestType;
        header.request = request;
        header.value = value;
        header.index = index;
        header.length = length;
        // Only queues the packet; it leaves with the next pumpUntil. No data is attached, so this
        // suits requests that read or carry nothing.
        usbredirparser_send_control_packet(guest_.parser, id, &header, nullptr, 0);
    }

    // Sends one line and returns the first line of the answer. Failures come back as text too, so
    // they appear in the caller's comparison.
    std::string command(const std::string &line)
    {
        std::string text = line + "\n";
        if (write(control_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return "write failed";
        return readLine();
    }

    std::string readLine()
    {
        std::string line;
        long long deadline = nowMs() + PUMP_LIMIT_MS;
        char c;
        while (nowMs() < deadline) {
            struct pollfd fd = {control_, POLLIN, 0};
            if (poll(&fd, 1, 50) > 0) {
                // Reads a single byte at a time so as not to take anything past the newline; the
                // rest of a log answer has to stay in the socket for the next call.
                if (read(control_, &c, 1) != 1)
                    return "closed";
                if (c == '\n')
                    return line;
                line += c;
            }
        }
        return "no answer";
    }

    std::vector<std::string> log()
    {
        std::vector<std::string> lines;
        // The answer to "log" is any number of lines followed by "end". command returns the first
        // of them and readLine the others.
        for (std::string line = command("log"); line != "end"; line = readLine()) {
            lines.push_back(line);
            // After a failure "end" will never come, so the loop has to stop here. The failure
            // text stays in the list, where a comparison will show it.
            if (line == "no answer" || line == "closed")
                break;
        }
        return lines;
    }

    std::string dir_;
    pid_t emulator_ = -1;
    int control_ = -1;
    Guest guest_;
};

TEST_F(Emulator, AnnouncesAFullSpeedBoardWithEndpointZeroOnly)
{
    const std::vector<std::string> announcement = {"ep_info", "interface_info", "device_connect"};
    EXPECT_EQ(guest_.events, announcement);
    EXPECT_EQ(guest_.connect.speed, usb_redir_speed_full);
    EXPECT_EQ(guest_.connect.vendor_id, 0x16C0);
    EXPECT_EQ(guest_.connect.product_id, 0x05DC);
    EXPECT_EQ(guest_.connect.device_class, 0xFF);
    // Slots 0 to 15 are the OUT endpoints and 16 to 31 the IN endpoints, so endpoint 0 takes up
    // slots 0 and 16.
    for (int slot = 0; slot < 32; slot++)
        EXPECT_EQ(guest_.endpoints.type[slot],
                  slot == 0 || slot == 16 ? usb_redir_type_control : usb_redir_type_invalid)
            << "slot " << slot;
    EXPECT_EQ(guest_.endpoints.max_packet_size[16], 8);
    EXPECT_EQ(guest_.interfaces.interface_count, 1u);
    EXPECT_EQ(guest_.interfaces.interface_class[0], 0xFF);
}

TEST_F(Emulator, AnswersAndLogsControlTransfers)
{
    ControlReply device = transfer(1, 0x80, 6, 0x0100, 0, 18);
    EXPECT_EQ(device.header.status, usb_redir_success);
    EXPECT_EQ(device.header.length, 18);
    // An ASSERT, since reading data[8] from a shorter reply would go past the end of the vector.
    ASSERT_EQ(device.data.size(), 18u);
    EXPECT_EQ(device.data[8], 0xC0);

    ControlReply analog = transfer(2, 0xC0, 6, 5, 0, 4);
    EXPECT_EQ(analog.header.status, usb_redir_success);
    EXPECT_EQ(analog.data, (Bytes{0xB0, 6, 5, 0}));
    // The reply's header repeats the fields of the request it answers.
    EXPECT_EQ(analog.header.value, 5);
    EXPECT_EQ(analog.header.requesttype, 0xC0);

    EXPECT_EQ(transfer(3, 0xC0, 14, 0, 0, 4).header.status, usb_redir_stall);

    // The control packet of the protocol has no timeout field, so the log shows timeout=0 for
    // each. The stall is logged as -32, which is -EPIPE on Linux.
    const std::vector<std::string> expected = {
        "dev=1 bmRequestType=0x80 bRequest=6 wValue=0x0100 wIndex=0x0000 wLength=18 timeout=0 "
        "result=18 reply=12 01 10 01 ff 00 00 08 c0 16 dc 05 00 01 01 02 03 01",
        "dev=1 bmRequestType=0xc0 bRequest=6 wValue=0x0005 wIndex=0x0000 wLength=4 timeout=0 "
        "result=4 reply=b0 06 05 00",
        "dev=1 bmRequestType=0xc0 bRequest=14 wValue=0x0000 wIndex=0x0000 wLength=4 timeout=0 "
        "result=-32 reply=",
    };
    EXPECT_EQ(log(), expected);
    EXPECT_TRUE(log().empty()) << "a line is handed over once";
}

TEST_F(Emulator, FirmwareStateLastsUntilReset)
{
    transfer(1, 0xC0, 12, 0x42, 7, 4); // write_eeprom(7, 0x42)
    EXPECT_EQ(transfer(2, 0xC0, 13, 7, 0, 4).data[0], 0x42);
    EXPECT_EQ(command("reset 1"), "ok");
    // Were the reset to miss the firmware's memory, this would still read the 0x42 written above.
    EXPECT_EQ(transfer(3, 0xC0, 13, 7, 0, 4).data[0], 0xFF);
}

// An unanswered transfer waits until the guest cancels it, then comes back cancelled;
// the transfers after it are answered in the meantime.
TEST_F(Emulator, SilentRequestWaitsForTheCancel)
{
    EXPECT_EQ(command("on 1 vendor 13 silent"), "ok");
    // Uses send because transfer would wait its full 5 seconds for a reply that isn't coming.
    send(7, 0xC0, 13, 5, 0, 4);
    // Request 7 was queued ahead of this one, so once 8 is answered the emulator has already dealt
    // with 7, and the count below is meaningful.
    ControlReply later = transfer(8, 0xC0, 6, 1, 0, 4);
    EXPECT_EQ(later.header.status, usb_redir_success);
    ASSERT_EQ(guest_.replies.size(), 1u) << "the silent request was answered";

    usbredirparser_send_cancel_data_packet(guest_.parser, 7);
    ASSERT_TRUE(pumpUntil([&] { return guest_.replies.size() == 2; }));
    EXPECT_EQ(guest_.replies[1].id, 7u);
    EXPECT_EQ(guest_.replies[1].header.status, usb_redir_cancelled);
    EXPECT_TRUE(guest_.replies[1].data.empty());

    std::vector<std::string> lines = log();
    // The silent request was sent first but is logged second, as its line is written only when it
    // ends. Its result is -110, -ETIMEDOUT on Linux.
    ASSERT_EQ(lines.size(), 2u);
    // The space after 13 keeps a longer code such as 130 from matching.
    EXPECT_NE(lines[1].find("bRequest=13 "), std::string::npos);
    EXPECT_NE(lines[1].find(" result=-110 reply="), std::string::npos);
    EXPECT_EQ(transfer(9, 0xC0, 13, 5, 0, 4).header.status, usb_redir_success)
        << "the fault lasts one request";
}

// The guest's parser acknowledges a disconnect by itself; the board comes back announced
// as on the first connection.
TEST_F(Emulator, UnplugAndPlug)
{
    EXPECT_EQ(command("unplug 1"), "ok");
    // The "ok" arrives on the control socket and the disconnect on the board's socket, so one
    // doesn't prove that the other has been read yet.
    ASSERT_TRUE(pumpUntil([&] { return guest_.events.back() == "device_disconnect"; }));
    EXPECT_EQ(command("unplug 1"), "error board 1 is out already");
    EXPECT_EQ(transfer(1, 0xC0, 6, 0, 0, 4).header.status, usb_redir_ioerror)
        << "a transfer to a board that is out";

    // Emptied so that connected() and the comparison below see the new announcement and not the
    // one from SetUp.
    guest_.events.clear();
    EXPECT_EQ(command("plug 1"), "ok");
    ASSERT_TRUE(pumpUntil([&] { return connected(); }));
    const std::vector<std::string> announcement = {"ep_info", "interface_info", "device_connect"};
    EXPECT_EQ(guest_.events, announcement);
    EXPECT_EQ(command("plug 1"), "error board 1 is plugged in already");
    EXPECT_EQ(transfer(2, 0xC0, 6, 0, 0, 4).header.status, usb_redir_success);
}

TEST_F(Emulator, ArmedUnplugLeavesInsteadOfAnswering)
{
    EXPECT_EQ(command("on 1 string 2 unplug"), "ok");
    EXPECT_EQ(transfer(1, 0x80, 6, 0x0301, 0x0409, 255).header.status, usb_redir_success);
    // No reply is expected here, so the test waits for the disconnect instead of calling transfer.
    // String 1, asked for before it, shows that the fault waits for its own index.
    send(2, 0x80, 6, 0x0302, 0x0409, 255);
    ASSERT_TRUE(pumpUntil([&] { return guest_.events.back() == "device_disconnect"; }));
    EXPECT_EQ(guest_.replies.size(), 1u);
    std::vector<std::string> lines = log();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("wValue=0x0302 "), std::string::npos);
    // On Linux -19 is -ENODEV: the request is logged although the guest gets no reply to it.
    EXPECT_NE(lines[1].find(" result=-19 "), std::string::npos);

    // It stays out until it is plugged in again.
    pumpUntil([&] { return connected(); }, QUIET_MS);
    // The pump above is meant to run for its whole 300 ms and its result is ignored. What counts
    // is that no new announcement followed the disconnect.
    EXPECT_EQ(guest_.events.back(), "device_disconnect");
    EXPECT_EQ(command("plug 1"), "ok");
    EXPECT_TRUE(pumpUntil([&] { return connected(); }));
}

TEST_F(Emulator, SetConfigurationSendsTheInterfacesFirst)
{
    guest_.events.clear();
    struct usb_redir_set_configuration_header set = {1};
    usbredirparser_send_set_configuration(guest_.parser, 5, &set);
    ASSERT_TRUE(pumpUntil([&] { return guest_.configuration != -1; }));
    const std::vector<std::string> order = {"ep_info", "interface_info", "configuration_status"};
    // The guest is told about endpoints and interfaces before the status, so it already knows them
    // when it learns that the configuration is set.
    EXPECT_EQ(guest_.events, order);
    EXPECT_EQ(guest_.configuration, 1);

    // Setting and getting are answered by the same kind of packet. Without this the next wait
    // would end at once on the value left from the first answer.
    guest_.configuration = -1;
    usbredirparser_send_get_configuration(guest_.parser, 6);
    ASSERT_TRUE(pumpUntil([&] { return guest_.configuration != -1; }));
    EXPECT_EQ(guest_.configuration, 1);
}

TEST_F(Emulator, ControlChannelRefusesBadLines)
{
    const std::string tooLong(300, 'x');
    // All lines go over one connection in turn, so each answer also shows that the line before it,
    // even the overlong one, left nothing behind in the emulator's input.
    const struct {
        const char *line, *answer;
    } cases[] = {
        {"eject 1", "error unknown command 'eject'"},
        {"plug 3", "error no board '3' (boards are 1 to 2)"},
        {"plug 2", "ok"}, // starts unplugged
        {"on 1 vendor 13", "error on takes 4 arguments"},
        {tooLong.c_str(), "error line too long"},
        // The words echoed back are escaped: one answer is always one line of plain text.
        {"ej\x1b[2Ject 1", "error unknown command 'ej\\x1b[2Ject'"},
        {"plug \x7f\"\\", "error no board '\\x7f\\\"\\\\' (boards are 1 to 2)"},
        {"on 1 vendor 13 st\xc3\xa4ll",
         "error on: 'stall', 'silent' or 'unplug', not 'st\\xc3\\xa4ll'"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(command(c.line), c.answer) << c.line;
    EXPECT_EQ(command("reset 1"), "ok") << "the channel works after refused lines";
}

// A packet written as it goes on the wire: the header with a 64-bit id (both sides have the
// capability), then the type's own header.
Bytes rawPacket(uint32_t type, uint64_t id, const Bytes &body)
{
    // The length counts the body alone, not this header: a body of 1 byte makes a packet of 16 + 1
    // bytes. The fields are copied in the machine's own byte order, which matches the
    // little-endian wire format on a little-endian host.
    struct usb_redir_header header = {type, static_cast<uint32_t>(body.size()), id};
    Bytes packet(reinterpret_cast<const uint8_t *>(&header),
                 reinterpret_cast<const uint8_t *>(&header) + sizeof header);
    packet.insert(packet.end(), body.begin(), body.end());
    return packet;
}

// The body is the request's own header written out byte by byte, with wider fields low byte first:
// {0x04, 0, 0, 0} is the 32-bit value 4.
struct StreamRequestCase {
    const char *name;
    uint32_t type;
    Bytes body;
    const char *answer; // the status packet that refuses it
    uint32_t endpoints; // as the answer names them
};

void PrintTo(const StreamRequestCase &c, std::ostream *out) { *out << c.name; }

// Requests on endpoints the board does not have (it has endpoint 0 only): each is refused
// with the status packet the protocol has for it, and the emulator goes on.
const StreamRequestCase streamRequestCases[] = {
    {"StartIsoStream", usb_redir_start_iso_stream, {0x82, 0x08, 0x04}, "iso_stream_status", 0x82},
    {"StopIsoStream", usb_redir_stop_iso_stream, {0x82}, "iso_stream_status", 0x82},
    {"StartInterruptReceiving",
     usb_redir_start_interrupt_receiving,
     {0x81},
     "interrupt_receiving_status",
     0x81},
    {"StopInterruptReceiving",
     usb_redir_stop_interrupt_receiving,
     {0x81},
     "interrupt_receiving_status",
     0x81},
    {"AllocBulkStreams",
     usb_redir_alloc_bulk_streams,
     {0x04, 0, 0, 0, 0x08, 0, 0, 0},
     "bulk_streams_status",
     0x04},
    {"FreeBulkStreams", usb_redir_free_bulk_streams, {0x04, 0, 0, 0}, "bulk_streams_status", 0x04},
};

// WithParamInterface adds just the parameter. TestWithParam would bring in a second testing::Test
// base beside the one from Emulator.
class StreamRequests : public Emulator, public testing::WithParamInterface<StreamRequestCase> {};

TEST_P(StreamRequests, RefusedAndTheEmulatorLives)
{
    const StreamRequestCase &c = GetParam();
    // The test is about to write to the socket behind the parser's back, so the parser's queue has
    // to be empty first, or the raw packet could land among its pending bytes.
    ASSERT_TRUE(pumpUntil([&] { return !usbredirparser_has_data_to_write(guest_.parser); }));
    Bytes packet = rawPacket(c.type, 40, c.body);
    // The leading :: is needed because the fixture's own send would otherwise hide the socket
    // function.
    ASSERT_EQ(::send(guest_.fd, packet.data(), packet.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(packet.size()));
    ASSERT_TRUE(pumpUntil([&] { return !guest_.streamStatuses.empty(); })) << "no answer";
    EXPECT_EQ(guest_.streamStatuses[0].packet, c.answer);
    EXPECT_EQ(guest_.streamStatuses[0].status, usb_redir_inval);
    EXPECT_EQ(guest_.streamStatuses[0].endpoints, c.endpoints);
    // A refusal alone isn't enough: an ordinary transfer afterwards shows that the process
    // survived and still reads packets at the right boundaries.
    EXPECT_EQ(transfer(41, 0xC0, 6, 5, 0, 4).header.status, usb_redir_success)
        << "the emulator stopped answering";
}

INSTANTIATE_TEST_SUITE_P(Emulator, StreamRequests, testing::ValuesIn(streamRequestCases),
                         [](const testing::TestParamInfo<StreamRequestCase> &info) {
                             return std::string(info.param.name);
                         });

// Faults armed on one board are limited: the one past the limit is refused, and the channel
// takes the others that are armed on the other board.
TEST_F(Emulator, ArmedFaultsAreLimited)
{
    // Must agree with the emulator's own limit, which the error text below also spells out.
    const int limit = 64;
    for (int i = 0; i < limit; i++)
        ASSERT_EQ(command("on 1 vendor 13 stall"), "ok") << "fault " << i + 1;
    EXPECT_EQ(command("on 1 string 2 stall"),
              "error board 1 has 64 faults armed, the most it takes");
    // Each board has its own count, and board 2 can be armed even though it is still unplugged.
    EXPECT_EQ(command("on 2 vendor 13 stall"), "ok");
    // This request uses up one of the 64 faults, leaving 63, so the arming that was refused above
    // now fits.
    EXPECT_EQ(transfer(1, 0xC0, 13, 5, 0, 4).header.status, usb_redir_stall);
    EXPECT_EQ(command("on 1 string 2 stall"), "ok") << "one fault used frees its place";
}

// A board that answers every transfer 300 ms late (kestrova-sim's --delay).
class LateEmulator : public Emulator {
  protected:
    std::vector<std::string> boardOptions() const override { return {"--delay", "300"}; }
};

TEST_F(LateEmulator, AnswersLate)
{
    // transfer waits up to 5 seconds, far longer than the 300 ms delay, so a late answer is
    // received like any other.
    ControlReply analog = transfer(1, 0xC0, 6, 5, 0, 4);
    EXPECT_EQ(analog.header.status, usb_redir_success);
    EXPECT_EQ(analog.data, (Bytes{0xB0, 6, 5, 0}));
}

TEST_F(LateEmulator, CancelledBeforeItsAnswer)
{
    send(1, 0xC0, 6, 5, 0, 4);
    // The request and its cancel are both queued before anything is sent. They go out together,
    // and the cancel arrives well inside the 300 ms.
    usbredirparser_send_cancel_data_packet(guest_.parser, 1);
    ASSERT_TRUE(pumpUntil([&] { return !guest_.replies.empty(); }));
    EXPECT_EQ(guest_.replies[0].header.status, usb_redir_cancelled);
    // Listens for twice the delay, so an answer still on its timer would have time to arrive and
    // be counted.
    pumpUntil([&] { return guest_.replies.size() > 1; }, 600);
    EXPECT_EQ(guest_.replies.size(), 1u) << "answered after the cancel";
}

} // namespace
