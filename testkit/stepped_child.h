// A child process a test steps along: it reports on one pipe and waits on another for the parent's
// word to go on. The parent kills it or lets it end.
#pragma once
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <functional>

namespace testkit {

struct SteppedChild {
    pid_t pid = -1;
    int report = -1;  // the parent's end of what the child writes
    int go = -1;      // the parent's end of what the child reads
    bool pipe_ignored = false;
    void (*saved_pipe)(int) = SIG_DFL;

    SteppedChild() = default;
    SteppedChild(const SteppedChild&) = delete;
    SteppedChild& operator=(const SteppedChild&) = delete;
    ~SteppedChild() {
        if (report >= 0) close(report);
        if (go >= 0) close(go);
        if (pipe_ignored) signal(SIGPIPE, saved_pipe);
    }

    // Forks; the child runs work(its report end, its go end) and ends with the value returned.
    // False when no child could be started.
    bool start(const std::function<int(int report_fd, int go_fd)>& work) {
        int to_parent[2], to_child[2];
        if (pipe(to_parent) != 0) return false;
        if (pipe(to_child) != 0) {
            close(to_parent[0]);
            close(to_parent[1]);
            return false;
        }
        // A word to a child that has already ended fails the write instead of killing the test;
        // the test's own handling comes back with the child's end (tests of the library's own).
        if (!pipe_ignored) {
            saved_pipe = signal(SIGPIPE, SIG_IGN);
            pipe_ignored = true;
        }
        fflush(nullptr);
        pid = fork();
        if (pid == 0) {
            signal(SIGPIPE, saved_pipe);
            close(to_parent[0]);
            close(to_child[1]);
            _exit(work(to_parent[1], to_child[0]));
        }
        close(to_parent[1]);
        close(to_child[0]);
        report = to_parent[0];
        go = to_child[1];
        return pid > 0;
    }
};

}  // namespace testkit
