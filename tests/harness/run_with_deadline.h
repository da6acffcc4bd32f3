/*
 * Runs a piece of a test in a child process with a deadline, so that a call that hangs fails
 * the test instead of hanging it. The child leads a process group of its own, so that
 * whatever it forked is killed with it.
 */
#ifndef KESTROVA_RUN_WITH_DEADLINE_H
#define KESTROVA_RUN_WITH_DEADLINE_H

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

const int SCENARIO_HUNG = -1;

// The scenario's exit status (its return value), 128 + N if signal N ended it, or
// SCENARIO_HUNG if it had not ended after `seconds`.
inline int runWithDeadline(int (*scenario)(), int seconds)
{
    fflush(stdout); // the child must not print this process's buffered lines again
    pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        _exit(scenario());
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(-child, SIGKILL);
            waitpid(child, &status, 0);
            return SCENARIO_HUNG;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

#endif // KESTROVA_RUN_WITH_DEADLINE_H
