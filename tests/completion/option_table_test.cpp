// The option table against the texts that repeat it: for each program name, the options its
// --help lists are the ones its manual pages describe and its bash completion offers, no more
// and no fewer.
#include "settings.hpp"

#include "files.hpp"
#include "process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace portcall;

namespace {

using names = std::set<std::string>;

struct program {
    const char* name;
    unsigned int mode;
    // The manual pages that describe its options: meterd.1 refers to portcall.1 for the options
    // both modes share.
    std::vector<std::string> pages;
};

const program programs[] = {
    {"portcall", query_mode, {"portcall.1"}},
    {"meterd", logger_mode, {"meterd.1", "portcall.1"}},
};

// The arguments of the options that the mode's help lists as taking effect; a joined option as
// typed before its value (-f).
names listed_options(unsigned int mode)
{
    names listed;
    for (const auto& o : option_table()) {
        if (listed_in(o, mode)) {
            for (const auto text : spellings(o))
                listed.emplace(text);
        }
    }
    return listed;
}

// The options that a manual page describes: those in the tags of its tagged paragraphs (the
// line after each .TP), where roff writes a dash as \-.
names described_options(const std::string& page)
{
    std::istringstream in(test_support::read_file(std::string(SOURCE_DIR "/man/") + page));
    const std::regex option(R"((\\-)(\\-)?[A-Za-z0-9]+)");
    names described;
    bool tag = false;
    for (std::string line; std::getline(in, line);) {
        if (tag) {
            for (std::sregex_iterator m(line.begin(), line.end(), option), end; m != end; ++m)
                described.insert(std::regex_replace(m->str(), std::regex(R"(\\-)"), "-"));
        }
        tag = line.starts_with(".TP");
    }
    return described;
}

// What the bash completion offers for "NAME -".
names offered_options(const char* name)
{
    const std::string script = "set -e; . " SOURCE_DIR "/packaging/completion/portcall.bash\n"
                               "COMP_WORDS=(\"$1\" -); COMP_CWORD=1; COMPREPLY=()\n"
                               "$(complete -p \"$1\" | sed -n 's/.*-F \\([^ ]*\\).*/\\1/p')\n"
                               "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    test_support::run_options bash;
    bash.program = "/bin/bash";
    bash.argv = {"bash", "-c", script, "bash", name};
    const test_support::result r = test_support::run(bash);
    EXPECT_EQ(r.status, 0) << r.err;
    names offered;
    std::istringstream out(r.out);
    for (std::string line; std::getline(out, line);) {
        if (!line.empty())
            offered.insert(line);
    }
    return offered;
}

std::string listing(const names& n)
{
    std::string s;
    for (const auto& x : n)
        s += " " + x;
    return s.empty() ? " (none)" : s;
}

// The names in `a` that are not in `b`.
names missing_from(const names& a, const names& b)
{
    names m;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(m, m.end()));
    return m;
}

} // namespace

TEST(OptionTable, ManualPagesDescribeTheOptionsOfEachName)
{
    for (const auto& p : programs) {
        const names listed = listed_options(p.mode);
        names described;
        for (const auto& page : p.pages)
            described.merge(described_options(page));
        EXPECT_EQ(missing_from(listed, described), names{})
            << p.name << " --help lists options that its pages do not describe:"
            << listing(missing_from(listed, described));
        // A page's own options: those of the program it is named after, and no others.
        const names own = described_options(p.pages.front());
        EXPECT_EQ(missing_from(own, listed), names{})
            << p.pages.front() << " describes options that " << p.name
            << " --help does not list:" << listing(missing_from(own, listed));
    }
}

TEST(OptionTable, CompletionOffersTheOptionsOfEachName)
{
    for (const auto& p : programs) {
        const names listed = listed_options(p.mode);
        const names offered = offered_options(p.name);
        EXPECT_EQ(missing_from(listed, offered), names{})
            << p.name << ": the completion does not offer"
            << listing(missing_from(listed, offered));
        EXPECT_EQ(missing_from(offered, listed), names{})
            << p.name << ": the completion offers options --help does not list:"
            << listing(missing_from(offered, listed));
    }
}

// Every listed option has its entry in the help of its mode, an option only accepted there its
// "accepted" note, and one the mode leaves out is not named.
TEST(OptionTable, HelpOfEachModeNamesItsOptions)
{
    for (const auto& p : programs) {
        const std::string help = help_text(p.mode);
        for (const auto& o : option_table()) {
            const option_help& h = help_in(o, p.mode);
            for (const auto text : spellings(o)) {
                const std::string label = std::string(text) + std::string(o.value);
                const bool named = help.find(label) != std::string::npos;
                if (listed_in(o, p.mode))
                    EXPECT_TRUE(named) << p.name << " --help lacks " << label;
                else if (h.accepted_only)
                    EXPECT_NE(help.find("accepted; " + std::string(h.text)), std::string::npos)
                        << p.name << ": " << text;
                else
                    EXPECT_FALSE(named) << p.name << " --help names " << label;
            }
        }
    }
}
