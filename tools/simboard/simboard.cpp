// simboard: a simulated sensor board on a pseudo-terminal (see board.hpp and README).
#include "board.hpp"

#include <cstdio>

int main(int argc, char* argv[])
{
    simboard::options o;
    const std::string problem = simboard::parse_options(argc, argv, o);
    if (problem == "help") {
        std::fputs(simboard::usage_text, stdout);
        return 0;
    }
    if (!problem.empty()) {
        std::fprintf(stderr, "simboard: %s\n", problem.c_str());
        std::fputs(simboard::usage_text, stderr);
        return 2;
    }
    return simboard::run(o);
}
