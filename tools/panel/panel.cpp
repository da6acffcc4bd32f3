#include "panel.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <spawn.h>
#include <stdio.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "api.h"
#include "command_line.h"
#include "number_text.h"
#include "server.h"
#include "session.h"

extern char **environ;

namespace {

// A panel that cannot start serving ends as a tool without its board does.
const int EXIT_CANNOT_SERVE = EXIT_NO_BOARD;
const int DEFAULT_PORT = 8732;
const double DEFAULT_RATE = 5;
const double RATE_MIN = 0.1;
const double RATE_MAX = 50;
const char LOOPBACK[] = "127.0.0.1";
const size_t TOKEN_BYTES = 16;

// Where a refused command line of the panel sends its reader.
const char panelHelp[] = "kestrova panel --help";

struct PanelOptions {
    int port = DEFAULT_PORT;
    double rate = DEFAULT_RATE;
    bool open = false;
    std::string address = LOOPBACK;
};

// Writes one prefixed line to stderr. The attribute lets the compiler check the arguments against
// the format.
__attribute__((format(printf, 1, 2))) void panelError(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    fputs("kestrova: panel: ", stderr);
    vfprintf(stderr, format, arguments);
    fputc('\n', stderr);
    va_end(arguments);
}

bool takePort(PanelOptions *options, const char *value, std::string *)
{
    return parseDigits(value, 10, 0xFFFF, &options->port);
}

bool takeRate(PanelOptions *options, const char *value, std::string *)
{
    return parseDecimal(value, &options->rate) && options->rate >= RATE_MIN &&
           options->rate <= RATE_MAX;
}

bool takeAddress(PanelOptions *options, const char *value, std::string *)
{
    in_addr unused;
    if (inet_pton(AF_INET, value, &unused) != 1)
        return false;
    options->address = value;
    return true;
}

// The options of `kestrova panel`, in the order of its help.
// clang-format off
const CommandOption<PanelOptions> panelOptions[] = {
    valueOption("--port", takePort, "a port from 0 to 65535",
                {"--port N",
                 "port to listen on, default 8732; 0 picks a free one"}),
    valueOption("--rate", takeRate, "polls per second from 0.1 to 50",
                {"--rate HZ",
                 "analog polls per second (all channels together), 0.1 to 50,\n"
                 "default 5"}),
    flagOption("--open", &PanelOptions::open,
               {"--open",
                "open the page, with its token, in the desktop's browser\n"
                "(xdg-open)"}),
    valueOption("--listen", takeAddress, "an IPv4 address such as 192.168.1.20",
                {"--listen ADDRESS",
                 "serve on this IPv4 address instead of 127.0.0.1; anyone who\n"
                 "can reach it can drive the board"}),
};
// clang-format on

const char intro[] =
    "Serve a control panel for the board in the browser, and its JSON API, on\n"
    "http://127.0.0.1:PORT/. The first line on stdout is\n"
    "  Serving http://127.0.0.1:PORT/ token TOKEN\n"
    "Open http://127.0.0.1:PORT/?token=TOKEN (or the address, then paste the token);\n"
    "every request to the API must send the token in the X-Kestrova-Token header.\n"
    "The panel keeps running while the board is missing and opens it when it appears.\n";

const char outro[] = "Stop it with Ctrl-C (SIGINT) or SIGTERM.\n";

const int HELP_COLUMN = 20;

// The token: 16 random bytes from the kernel, in hex.
bool makeToken(std::string *token)
{
    unsigned char bytes[TOKEN_BYTES];
    size_t filled = 0;
    // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on until the
    // buffer is full.
    while (filled < TOKEN_BYTES) {
        ssize_t count = getrandom(bytes + filled, TOKEN_BYTES - filled, 0);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        filled += static_cast<size_t>(count);
    }
    token->clear();
    // Two digits per byte, zero-padded, so the token always has 32 characters.
    for (unsigned char byte : bytes) {
        char digits[3];
        snprintf(digits, sizeof digits, "%02x", byte);
        *token += digits;
    }
    return true;
}

// Opens the page with xdg-open, without waiting for the browser.
void openInBrowser(const std::string &url)
{
    char program[] = "xdg-open";
    // The argument array needs writable strings, hence the local copies.
    std::string argument = url;
    char *arguments[] = {program, &argument[0], nullptr};
    // The browser gets the default signal handling back: the panel blocks its stop
    // signals and ignores SIGPIPE.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigset_t pipe;
    sigemptyset(&none);
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &pipe);
    // Without these flags posix_spawnp would ignore the mask and the default set above.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = 0;
    // posix_spawnp returns its error number instead of setting errno.
    int error = posix_spawnp(&child, program, nullptr, &attributes, arguments, environ);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        panelError("cannot start xdg-open (%s): open %s in a browser", strerror(error),
                   url.c_str());
        return;
    }
    // Reaps the child when it exits, so that it does not stay behind as a zombie; the thread is
    // detached because nothing waits for it.
    std::thread([child] { waitpid(child, nullptr, 0); }).detach();
}

} // namespace

void printPanelHelp()
{
    printf("usage: %s\n%s%s%s", panelUsage, intro,
           optionHelp(syntaxOf("panel", panelOptions), HELP_COLUMN).c_str(), outro);
}

int runPanel(int argc, char **argv)
{
    PanelOptions options;
    std::string problem;
    if (!readCommandLine(syntaxOf("panel", panelOptions), argc, argv, &options, &problem))
        return refuseCommandLine(problem, panelHelp);

    std::string error;
    int port = 0;
    int listener = openListener(options.address, options.port, &port, &error);
    if (listener < 0) {
        panelError("%s", error.c_str());
        return EXIT_CANNOT_SERVE;
    }
    PanelContext context = {nullptr, "", options.rate};
    if (!makeToken(&context.token)) {
        panelError("cannot read random bytes for the token: %s", strerror(errno));
        close(listener);
        return EXIT_CANNOT_SERVE;
    }

    // Signals end the panel through the accept loop, never in the middle of a call; the
    // mask is set before any thread starts, so that every thread inherits it.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    int signalFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (signalFd < 0) {
        panelError("cannot watch for signals: %s", strerror(errno));
        close(listener);
        return EXIT_CANNOT_SERVE;
    }
    signal(SIGPIPE, SIG_IGN);

    std::string url = "http://" + options.address + ":" + std::to_string(port) + "/";
    // Scripts wait for this line; if it cannot be written, nobody can use the panel (the
    // tool reports the failed output).
    printf("Serving %s token %s\n", url.c_str(), context.token.c_str());
    int flushed = fflush(stdout);
    if (flushed != 0 || ferror(stdout)) {
        // Said here, with the reason the write failed, which a second flush would not
        // give; the line is dropped so that nothing tries to write it again.
        int error = flushed != 0 ? errno : EIO;
        fprintf(stderr, "kestrova: cannot write to standard output: %s\n", strerror(error));
        __fpurge(stdout);
        clearerr(stdout);
        close(listener);
        close(signalFd);
        return EXIT_OUTPUT;
    }
    if (options.address != LOOPBACK)
        panelError("warning: serving on %s: anyone who can reach this address can drive the "
                   "board",
                   options.address.c_str());

    BoardSession session;
    context.session = &session;
    startSession(&session);
    if (options.open)
        openInBrowser(url + "?token=" + context.token);
    serveUntilSignal(listener, signalFd, context);
    stopSession(&session);
    close(signalFd);
    return EXIT_DONE;
}
