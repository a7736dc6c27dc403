// Runs two commands in turn, N times each, and prints the median wall time of each whole
// process (fork, exec, run, exit) and their ratio. Taking them in turn keeps both under the
// same load. Usage: query_timer N CMD_A... :: CMD_B...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// One run of the command with standard output thrown away. Returns seconds, or -1 on failure.
double time_once(const std::vector<char*>& cmd)
{
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        execv(cmd[0], cmd.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char* argv[])
{
    std::vector<char*> a, b;
    int i = 2;
    for (; i < argc && std::string(argv[i]) != "::"; ++i)
        a.push_back(argv[i]);
    for (++i; i < argc; ++i)
        b.push_back(argv[i]);
    const int n = argc > 1 ? std::atoi(argv[1]) : 0;
    if (n < 1 || a.empty() || b.empty()) {
        std::fprintf(stderr, "usage: query_timer N CMD_A... :: CMD_B...\n");
        return 2;
    }
    a.push_back(nullptr);
    b.push_back(nullptr);
    std::vector<double> ta, tb;
    for (int k = 0; k < n; ++k) {
        const double x = time_once(a), y = time_once(b);
        if (x < 0 || y < 0) {
            std::fprintf(stderr, "query_timer: a run failed\n");
            return 1;
        }
        ta.push_back(x);
        tb.push_back(y);
    }
    const double ma = median(ta), mb = median(tb);
    std::printf("runs %d\nmedian %s: %.1f us\nmedian %s: %.1f us\nratio: %.2f\n", n, a[0], ma * 1e6,
                b[0], mb * 1e6, ma / mb);
    return 0;
}
