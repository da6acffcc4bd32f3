#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "opendevice.h"
#include "usb_standin.h"

namespace {

// One open device whose string queries the test scripts.
class StringReader : public testing::Test {
  protected:
    void SetUp() override
    {
        standinReset();
        standinAddBus();
        device = standinAddDevice(0, StandinDevice{});
        // The bus and device are registered before this scan, so the first device of the first bus
        // is the one under test.
        usb_find_busses();
        handle = usb_open(usb_get_busses()->devices);
        ASSERT_NE(handle, nullptr);
    }
    void TearDown() override { usb_close(handle); }

    // The direct read's reply, when libusb's own query fails.
    void scriptDescriptor(std::vector<unsigned char> bytes)
    {
        standinDevice(device).failSimpleStrings = true;
        standinDevice(device).rawDescriptor = std::move(bytes);
    }

    // Number that standinDevice takes, so a test can change the device's behaviour after it was
    // opened.
    int device = 0;
    usb_dev_handle *handle = nullptr;
};

TEST_F(StringReader, LibusbAsciiQueryIsUsedWhenItSucceeds)
{
    char buf[256];
    // The count leaves out the terminator: the product name has 14 characters.
    EXPECT_EQ(usbGetStringAscii(handle, 2, buf, sizeof buf), 14);
    EXPECT_STREQ(buf, "Kestrova32 DAQ");
    EXPECT_TRUE(standinRequests().empty()); // no direct read
}

TEST_F(StringReader, DirectReadAsksForTheStringDescriptorInUsEnglish)
{
    standinDevice(device).failSimpleStrings = true;
    char buf[256];
    EXPECT_EQ(usbGetStringAscii(handle, 2, buf, sizeof buf), 14);
    EXPECT_STREQ(buf, "Kestrova32 DAQ");

    std::vector<StandinRequest> log = standinRequests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].requestType, 0x80);
    EXPECT_EQ(log[0].request, 6);
    // GET_DESCRIPTOR puts the descriptor type in the high byte and the string index in the low
    // byte: 3 << 8 | 2 = 0x0302.
    EXPECT_EQ(log[0].value, 0x0302);
    EXPECT_EQ(log[0].index, 0x0409);
    EXPECT_EQ(log[0].length, 256);
    EXPECT_EQ(log[0].timeout, 5000);
}

TEST_F(StringReader, FailedDirectReadPassesTheErrorThrough)
{
    standinDevice(device).failSimpleStrings = true;
    standinDevice(device).failQueries = STANDIN_PRODUCT;
    char buf[256];
    // Both the simple query and the direct read fail here. Only the sign is checked, so the exact
    // error code may vary.
    EXPECT_LT(usbGetStringAscii(handle, 2, buf, sizeof buf), 0);
}

struct DescriptorCase {
    const char *name;
    std::vector<unsigned char> reply;
    int buflen;
    const char *text;
    int expected;
};

void PrintTo(const DescriptorCase &c, std::ostream *out) { *out << c.name; }

class DirectRead : public StringReader, public testing::WithParamInterface<DescriptorCase> {};

TEST_P(DirectRead, StoresTerminatedTextWithinBuflen)
{
    const DescriptorCase &c = GetParam();
    scriptDescriptor(c.reply);
    // Guard bytes after buflen show any write past the caller's buffer.
    char buf[300];
    // The fill also makes a missing terminator visible, since EXPECT_STREQ would then run on into
    // '#' characters.
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(usbGetStringAscii(handle, 1, buf, c.buflen), c.expected);
    EXPECT_STREQ(buf, c.text);
    EXPECT_EQ(buf[c.buflen], '#');
}

// Length 8, type 3, then three little-endian units: 0x0041, 0x0042 and 0x04E9. The last has a
// nonzero high byte, so it does not fit one char and reads as '?'.
const std::vector<unsigned char> AB_ACCENT = {0x08, 0x03, 'A', 0x00, 'B', 0x00, 0xE9, 0x04};

// The usable length is the smaller of bLength and the bytes received, less the two header bytes,
// halved and rounded down. With bLength 7 and 8 bytes received, (7 - 2) / 2 gives two characters.
INSTANTIATE_TEST_SUITE_P(
    Replies, DirectRead,
    testing::Values(
        DescriptorCase{"HighByteBecomesQuestionMark", AB_ACCENT, 256, "AB?", 3},
        DescriptorCase{
            "ShorterBLengthWins", {0x07, 0x03, 'A', 0x00, 'B', 0x00, 'C', 0x00}, 256, "AB", 2},
        DescriptorCase{
            "LongerBLengthIsCutToReceived", {0x40, 0x03, 'A', 0x00, 'B', 0x00}, 256, "AB", 2},
        DescriptorCase{
            "OddReceivedDropsHalfUnit", {0x08, 0x03, 'A', 0x00, 'B', 0x00, 'C'}, 256, "AB", 2},
        DescriptorCase{"OddBLengthAsReceived", {0x05, 0x03, 'A', 0x00, 'B'}, 256, "A", 1},
        DescriptorCase{"BLengthThreeIsEmpty", {0x03, 0x03, 'A', 0x00}, 256, "", 0},
        DescriptorCase{"HighByteAloneBecomesQuestionMark", {0x04, 0x03, 0x00, 0x01}, 256, "?", 1},
        // A zero unit is stored like any other character: it counts, and it ends the C text early.
        DescriptorCase{
            "ZeroUnitIsStoredAsACharacter", {0x06, 0x03, 0x00, 0x00, 'B', 0x00}, 256, "", 2},
        DescriptorCase{"WrongTypeIsEmpty", {0x06, 0x02, 'A', 0x00, 'B', 0x00}, 256, "", 0},
        DescriptorCase{"SingleByteIsEmpty", {0x08}, 256, "", 0},
        DescriptorCase{"NothingReceivedIsEmpty", {}, 256, "", 0},
        DescriptorCase{"ZeroBLengthIsEmpty", {0x00, 0x03, 'A', 0x00}, 256, "", 0},
        DescriptorCase{"OneBLengthIsEmpty", {0x01, 0x03, 'A', 0x00}, 256, "", 0},
        DescriptorCase{"HeaderOnlyIsEmpty", {0x02, 0x03}, 256, "", 0},
        DescriptorCase{"LatinByteKeptAsIs", {0x04, 0x03, 0xE9, 0x00}, 256, "\xE9", 1},
        DescriptorCase{"BuflenTwoKeepsOneCharacter", AB_ACCENT, 2, "A", 1},
        DescriptorCase{"BuflenOneKeepsOnlyTheTerminator", AB_ACCENT, 1, "", 0}),
    [](const testing::TestParamInfo<DescriptorCase> &info) { return info.param.name; });

TEST_F(StringReader, DirectReadOfAFullDescriptorStopsAtBuflen)
{
    // 0xFE is 254: two header bytes plus 126 units of two bytes each.
    std::vector<unsigned char> reply = {0xFE, 0x03};
    for (int i = 0; i < 126; i++) {
        reply.push_back(static_cast<unsigned char>('a' + i % 26));
        reply.push_back(0);
    }
    scriptDescriptor(reply);
    char buf[256];
    EXPECT_EQ(usbGetStringAscii(handle, 1, buf, sizeof buf), 126);
    EXPECT_EQ(strlen(buf), 126u);
    // Eleven bytes hold ten characters and the terminator, so the same reply is cut after 'j'.
    char small[11];
    EXPECT_EQ(usbGetStringAscii(handle, 1, small, sizeof small), 10);
    EXPECT_STREQ(small, "abcdefghij");
}

TEST_F(StringReader, NoRoomForTheTerminatorStoresNothing)
{
    // Not even a terminator may be written for these lengths, so the buffer is compared as four
    // raw bytes and not as C text.
    for (int buflen : {0, -1, -300}) {
        char buf[4] = {'#', '#', '#', '#'};
        EXPECT_EQ(usbGetStringAscii(handle, 2, buf, buflen), 0) << buflen;
        EXPECT_EQ(std::string(buf, 4), "####") << buflen;
    }
}

} // namespace
