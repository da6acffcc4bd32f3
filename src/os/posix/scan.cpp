// The scan engine's clocks, lock, readiness handle, sleep and thread on POSIX: CLOCK_MONOTONIC
// for every deadline, CLOCK_REALTIME only for the clock anchors. The scanner's sleep is a
// condition wait to an absolute CLOCK_MONOTONIC deadline, which the kernel times like
// clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME) and which scanWake can end at once. The
// scanner thread runs with the least timer slack and blocks every signal. A reader's wait
// for samples is a cancellation point whose clean-up releases the lock; every other wait
// runs with cancellation disabled.
#include "scan_platform.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

static const long long NS_PER_S = 1000000000LL;

long long scanClockNs(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * NS_PER_S + now.tv_nsec;
}

long long scanWallClockNs(void)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<long long>(now.tv_sec) * NS_PER_S + now.tv_nsec;
}

static struct timespec timespecOf(long long ns)
{
    struct timespec at;
    at.tv_sec = static_cast<time_t>(ns / NS_PER_S);
    at.tv_nsec = static_cast<long>(ns % NS_PER_S);
    return at;
}

static bool monotonicCondition(pthread_cond_t *condition)
{
    pthread_condattr_t attributes;
    if (pthread_condattr_init(&attributes) != 0)
        return false;
    bool made = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
                pthread_cond_init(condition, &attributes) == 0;
    pthread_condattr_destroy(&attributes);
    return made;
}

// An eventfd above the standard streams: a host that closed one of them must not find the
// scan's descriptor in its place.
static int readyDescriptor(void)
{
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd >= 0 && fd <= STDERR_FILENO) {
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(fd);
        fd = moved;
    }
    return fd;
}

bool scanSyncInit(struct ScanSync *sync)
{
    sync->woken = false;
    sync->readyFd = readyDescriptor();
    if (sync->readyFd < 0)
        return false;
    if (pthread_mutex_init(&sync->lock, NULL) != 0) {
        close(sync->readyFd);
        return false;
    }
    if (!monotonicCondition(&sync->samplesCame)) {
        pthread_mutex_destroy(&sync->lock);
        close(sync->readyFd);
        return false;
    }
    if (!monotonicCondition(&sync->wake)) {
        pthread_cond_destroy(&sync->samplesCame);
        pthread_mutex_destroy(&sync->lock);
        close(sync->readyFd);
        return false;
    }
    return true;
}

void scanSyncDestroy(struct ScanSync *sync)
{
    close(sync->readyFd);
    pthread_cond_destroy(&sync->wake);
    pthread_cond_destroy(&sync->samplesCame);
    pthread_mutex_destroy(&sync->lock);
}

void scanSyncCloseInChild(struct ScanSync *sync) { close(sync->readyFd); }

void scanLock(struct ScanSync *sync) { pthread_mutex_lock(&sync->lock); }
void scanUnlock(struct ScanSync *sync) { pthread_mutex_unlock(&sync->lock); }

void scanSignalSamples(struct ScanSync *sync) { pthread_cond_broadcast(&sync->samplesCame); }

void scanWaitForSamples(struct ScanSync *sync, long long deadlineNs, void (*onCancel)(void *),
                        void *context)
{
    // A cancelled wait returns with the lock held, into the clean-up handler.
    pthread_cleanup_push(onCancel, context);
    if (deadlineNs < 0) {
        pthread_cond_wait(&sync->samplesCame, &sync->lock);
    } else {
        struct timespec at = timespecOf(deadlineNs);
        pthread_cond_timedwait(&sync->samplesCame, &sync->lock, &at);
    }
    pthread_cleanup_pop(0);
}

void scanReadySet(struct ScanSync *sync)
{
    uint64_t one = 1;
    ssize_t written = write(sync->readyFd, &one, sizeof one);
    (void)written; // the counter cannot overflow: it only goes from 0 to 1
}

void scanReadyClear(struct ScanSync *sync)
{
    uint64_t count;
    ssize_t taken = read(sync->readyFd, &count, sizeof count);
    (void)taken; // EAGAIN when it was not set: nothing to clear
}

intptr_t scanReadyHandle(const struct ScanSync *sync) { return sync->readyFd; }

bool scanSleepUntil(struct ScanSync *sync, long long deadlineNs)
{
    struct timespec at = timespecOf(deadlineNs);
    pthread_mutex_lock(&sync->lock);
    // A wait may end early (a spurious wake-up): the deadline is checked on the clock.
    while (!sync->woken && scanClockNs() < deadlineNs)
        pthread_cond_timedwait(&sync->wake, &sync->lock, &at);
    bool reached = !sync->woken;
    pthread_mutex_unlock(&sync->lock);
    return reached;
}

void scanWake(struct ScanSync *sync)
{
    pthread_mutex_lock(&sync->lock);
    sync->woken = true;
    pthread_cond_broadcast(&sync->wake);
    pthread_mutex_unlock(&sync->lock);
}

static void *runThread(void *thread)
{
    // A thread's timed waits may end up to its timer slack (50 us by default) late, so that the
    // kernel can coalesce wake-ups; the scanner wants its deadlines as exact as they come.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    struct ScanThread *self = static_cast<struct ScanThread *>(thread);
    self->body(self->context);
    return NULL;
}

bool scanThreadStart(struct ScanThread *thread, void (*body)(void *), void *context)
{
    thread->body = body;
    thread->context = context;
    thread->process = getpid();
    // The scanner blocks every signal, so that the host's handlers run on its own threads.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    bool started = pthread_create(&thread->handle, NULL, runThread, thread) == 0;
    pthread_sigmask(SIG_SETMASK, &before, NULL);
    return started;
}

void scanThreadJoin(struct ScanThread *thread) { pthread_join(thread->handle, NULL); }

bool scanThreadInThisProcess(const struct ScanThread *thread)
{
    return thread->process == getpid();
}

static pthread_mutex_t tableLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t tableChanged = PTHREAD_COND_INITIALIZER;

// fork() in another thread while the table's lock is held would leave the child unable to
// stop its copies: fork waits for the lock instead.
static void lockTableForFork(void) { pthread_mutex_lock(&tableLock); }
static void unlockTableAfterFork(void) { pthread_mutex_unlock(&tableLock); }

void scanTableLock(void)
{
    static pthread_once_t registered = PTHREAD_ONCE_INIT;
    pthread_once(&registered, [] {
        pthread_atfork(lockTableForFork, unlockTableAfterFork, unlockTableAfterFork);
    });
    int cancelState;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
    pthread_mutex_lock(&tableLock);
    pthread_setcancelstate(cancelState, NULL);
}

void scanTableUnlock(void) { pthread_mutex_unlock(&tableLock); }

void scanTableWait(void)
{
    int cancelState;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancelState);
    pthread_cond_wait(&tableChanged, &tableLock);
    pthread_setcancelstate(cancelState, NULL);
}

void scanTableSignal(void) { pthread_cond_broadcast(&tableChanged); }
