// KestrovaBoard on the in-memory libusb stand-in: how transfer failures and an unplugged
// board reach the caller, the handle table, and the locks under threads, fork() and
// thread cancellation.
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fair_lock.h"
#include "fair_lock.h" // a second time: the header must stand being included again
#include "kestrova_board.h"
#include "standin_fixture.h"
#include "usb_standin.h"

namespace {

class BoardTest : public StandinBoardTest {
  protected:
    struct kestrova_board *open(const char *serial)
    {
        struct kestrova_board *board = nullptr;
        EXPECT_EQ(kestrova_open(serial, &board), 0) << kestrova_error_detail();
        return board;
    }

    size_t requestCount() { return standinRequests().size(); }
};

TEST_F(BoardTest, EachTransferFailureHasItsErrorAndTheHandleGoesOn)
{
    int device = addBoard("KD-0001");
    struct kestrova_board *board = open(nullptr);
    for (const FaultCase &c : faultCases) {
        SCOPED_TRACE(c.label);
        standinSetTransferFault(device, c.fault);
        size_t before = requestCount();
        EXPECT_EQ(kestrova_read_analog(board, 1), c.error);
        EXPECT_EQ(requestCount(), before + 1);
        EXPECT_NE(std::string(kestrova_error_detail()).find("request 6"), std::string::npos)
            << kestrova_error_detail();
        standinSetTransferFault(device, TransferFault::None);
        EXPECT_EQ(kestrova_read_analog(board, 1), 0x30);
    }
    unsigned char reply[4] = {1, 2, 3, 4};
    standinSetTransferFault(device, TransferFault::Empty);
    EXPECT_EQ(kestrova_request(board, 6, 0, 0, reply), 0); // the raw request reports the count
    EXPECT_EQ(reply[0] | reply[1] | reply[2] | reply[3], 0);
    kestrova_close(board);
    expectAllClosed();
}

TEST_F(BoardTest, AnUnpluggedBoardIsDisconnectedUntilClosedAndOpensAgainWhenBack)
{
    int device = addBoard("KD-0001");
    struct kestrova_board *board = open("KD-0001");
    standinUnplug(device);

    size_t before = requestCount();
    EXPECT_EQ(kestrova_read_port(board, 0), KESTROVA_ERROR_DISCONNECTED);
    EXPECT_EQ(requestCount(), before + 1);
    // Once gone, the handle sends nothing more.
    EXPECT_EQ(kestrova_read_port(board, 0), KESTROVA_ERROR_DISCONNECTED);
    EXPECT_EQ(kestrova_set_bit(board, 0, 1, 1), KESTROVA_ERROR_DISCONNECTED);
    EXPECT_EQ(requestCount(), before + 1);

    struct kestrova_board_info info;
    EXPECT_EQ(kestrova_list(&info, 1), 0);
    struct kestrova_board *again = nullptr;
    EXPECT_EQ(kestrova_open("KD-0001", &again), KESTROVA_ERROR_NOT_FOUND);

    standinReplug(device);
    kestrova_close(board);
    EXPECT_EQ(standinCounts().openNow, 0);
    again = open("KD-0001");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(kestrova_read_analog(again, 2), 0x50);
    kestrova_close(again);
    expectAllClosed();
}

TEST_F(BoardTest, ABoardThatCannotBeOpenedIsAnAccessErrorThatSaysWhichAndWhy)
{
    StandinDevice refusing;
    refusing.refuseOpen = true;
    standinAddDevice(0, refusing);
    struct kestrova_board *board = reinterpret_cast<struct kestrova_board *>(&refusing);
    EXPECT_EQ(kestrova_open(nullptr, &board), KESTROVA_ERROR_ACCESS);
    EXPECT_EQ(board, nullptr);
    EXPECT_STREQ(kestrova_error_detail(),
                 "cannot open the board at 001/001: stand-in: could not open device: "
                 "Permission denied");
    struct kestrova_board_info info;
    EXPECT_EQ(kestrova_list(&info, 1), KESTROVA_ERROR_ACCESS);

    EXPECT_EQ(kestrova_read_port(nullptr, 0), KESTROVA_ERROR_INVALID_ARGUMENT);
    addBoard("KD-0002"); // a usable board after it: listed and opened, the refusal no error
    EXPECT_EQ(kestrova_list(&info, 1), 1);
    EXPECT_STREQ(info.location, "001/002");
    // A successful call leaves the last error's detail alone.
    EXPECT_STREQ(kestrova_error_detail(), "not a board handle of kestrova_open");
    board = open(nullptr);
    kestrova_close(board);
    expectAllClosed();
}

TEST_F(BoardTest, TheHandleTableHasRoomFor128OpenBoards)
{
    addBoard("KD-0001");
    std::vector<struct kestrova_board *> boards;
    for (int i = 0; i < 128; i++)
        boards.push_back(open(nullptr));
    struct kestrova_board *one = nullptr;
    EXPECT_EQ(kestrova_open(nullptr, &one), KESTROVA_ERROR_NO_MEMORY);
    EXPECT_EQ(standinCounts().openNow, 128);
    kestrova_close(boards.back());
    boards.back() = open(nullptr); // a closed handle's place is free again
    for (struct kestrova_board *board : boards)
        kestrova_close(board);
    expectAllClosed();
}

TEST_F(BoardTest, ThreadsShareOneHandleOneTransferAtATime)
{
    addBoard("KD-0001");
    struct kestrova_board *board = open(nullptr);
    standinSetTransferDelayMicros(100);
    const int threads = 4;
    const int calls = 50;
    std::vector<std::thread> workers;
    std::vector<int> wrong(threads, 0);
    for (int t = 0; t < threads; t++)
        workers.emplace_back([&, t] {
            for (int i = 0; i < calls; i++)
                if (kestrova_write_eeprom(board, t, i) != i || kestrova_read_eeprom(board, t) != i)
                    wrong[t]++;
        });
    for (std::thread &worker : workers)
        worker.join();
    for (int t = 0; t < threads; t++)
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
    EXPECT_EQ(requestCount(), static_cast<size_t>(2 * threads * calls));
    kestrova_close(board);
    expectAllClosed();
}

// More threads than the fair lock has turns (FAIR_TURNS): a hand-over wakes every waiter of
// the next ticket's turn, tickets t, t + FAIR_TURNS, ..., and only the one whose ticket is
// served may go on. Each case crowds one lock, the handle's or the bus lock, and counts the
// calls under that lock that were under way at once.
struct CrowdCase {
    const char *lock;
    bool (*call)(struct kestrova_board *board, int thread, int round);
    int StandinCounts::*mostAtOnce;
};

bool writeAndRead(struct kestrova_board *board, int thread, int round)
{
    return kestrova_write_eeprom(board, thread, round) == round &&
           kestrova_read_eeprom(board, thread) == round;
}

bool listOne(struct kestrova_board *, int, int)
{
    struct kestrova_board_info info;
    return kestrova_list(&info, 1) == 1;
}

const CrowdCase crowdCases[] = {
    {"the handle's lock", writeAndRead, &StandinCounts::maxTransfersAtOnce},
    {"the bus lock", listOne, &StandinCounts::maxRescansAtOnce},
};

TEST_F(BoardTest, MoreWaitersThanTurnsStillTakeEachLockOneAtATime)
{
    addBoard("KD-0001");
    struct kestrova_board *board = open(nullptr);
    standinSetTransferDelayMicros(100);
    standinSetRescanDelayMicros(100);
    const int threads = 2 * FAIR_TURNS + 1;
    const int rounds = 10;
    for (const CrowdCase &c : crowdCases) {
        SCOPED_TRACE(c.lock);
        std::vector<std::thread> workers;
        std::vector<int> wrong(threads, 0);
        for (int t = 0; t < threads; t++)
            workers.emplace_back([&, t] {
                for (int round = 0; round < rounds; round++)
                    wrong[t] += c.call(board, t, round) ? 0 : 1;
            });
        for (std::thread &worker : workers)
            worker.join();
        for (int t = 0; t < threads; t++)
            EXPECT_EQ(wrong[t], 0) << "thread " << t;
        EXPECT_EQ(standinCounts().*c.mostAtOnce, 1);
    }
    kestrova_close(board);
    expectAllClosed();
}

void *slowRead(void *board)
{
    int result = kestrova_read_analog(static_cast<struct kestrova_board *>(board), 3);
    return reinterpret_cast<void *>(static_cast<intptr_t>(result));
}

// Waits until the stand-in has logged `count` requests, i.e. a transfer is under way.
void waitForRequests(size_t count)
{
    while (standinRequests().size() < count)
        std::this_thread::yield();
}

TEST_F(BoardTest, AForkDuringATransferLeavesTheChildABoardItCanUse)
{
    addBoard("KD-0001");
    struct kestrova_board *board = open(nullptr);
    standinSetTransferDelayMicros(200 * 1000);
    pthread_t reader;
    ASSERT_EQ(pthread_create(&reader, nullptr, slowRead, board), 0);
    waitForRequests(1);

    pid_t child = fork();
    if (child == 0) {
        alarm(20); // a child stuck on a lock ends by SIGALRM instead of hanging the test
        standinSetTransferDelayMicros(0);
        struct kestrova_board_info info;
        bool ok = kestrova_read_analog(board, 4) == 0x90 && kestrova_list(&info, 1) == 1;
        _exit(ok ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    void *result = nullptr;
    pthread_join(reader, &result);
    EXPECT_EQ(reinterpret_cast<intptr_t>(result), 0x70);
    kestrova_close(board);
    expectAllClosed();
}

TEST_F(BoardTest, AThreadCancelledInATransferLeavesTheBoardUsable)
{
    addBoard("KD-0001");
    struct kestrova_board *board = open(nullptr);
    standinSetTransferDelayMicros(100 * 1000);
    pthread_t reader;
    ASSERT_EQ(pthread_create(&reader, nullptr, slowRead, board), 0);
    waitForRequests(1);
    pthread_cancel(reader);
    void *result = nullptr;
    pthread_join(reader, &result);
    EXPECT_EQ(result, PTHREAD_CANCELED); // honoured once the transfer was done

    standinSetTransferDelayMicros(0);
    EXPECT_EQ(kestrova_read_analog(board, 0), 0x10);
    EXPECT_EQ(requestCount(), 2u);
    kestrova_close(board);
    expectAllClosed();
    int state = -1;
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &state);
    EXPECT_EQ(state, PTHREAD_CANCEL_ENABLE); // the calling thread's state is restored
}

} // namespace
