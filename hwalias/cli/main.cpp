// hwalias: see, make and test device aliases. `main` reads the command line, runs one command
// on the running system's directories and prints what it has to say.
#include "commands.hpp"

#include "io.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace {

// Goes to standard output for --help and to standard error after a usage error. The options and
// operand counts are written out again in read_command_line, so a change to either needs the
// other.
constexpr char usage_text[] =
    "Usage: hwalias list [-a]\n"
    "       hwalias show NAME\n"
    "       hwalias new NAME NODE [--home] [--force]\n"
    "       hwalias check [NAME|FILE]...\n"
    "       hwalias --help | --version\n"
    "\n"
    "  list   the USB devices with a serial line (-a: every USB device), with their port,\n"
    "         interfaces and attributes, all an alias file can name, and the aliases that\n"
    "         give them\n"
    "  show   which alias file NAME uses, what it selects and the node portcall opens,\n"
    "         or why it gives none\n"
    "  new    write the alias file NAME.conf that picks the adapter of NODE (ttyUSB0),\n"
    "         in /etc/hwalias.d as root, else in ~/.hwalias.d (--home: there as root too);\n"
    "         --force replaces an alias file that is there\n"
    "  check  report what alias files hold that their writer probably did not mean\n"
    "\n"
    "Exit status: 0 done; 1 show: resolves to nothing, new: refused, check: reported;\n"
    "2 no alias file; 255 usage. See hwalias(1) and hwalias.conf(5).\n";

// `command` points into argv, while the operands are copies. An empty `error` is what tells main
// that the other fields can be used.
struct command_line {
    std::string_view command;
    std::vector<std::string> operands;
    bool all = false, home = false, force = false;
    std::string error; // what is wrong with the command line
};

command_line read_command_line(int argc, char** argv)
{
    command_line c;
    if (argc < 2) {
        c.error = "no command";
        return c;
    }
    // Taken unchecked; whether it is a known command is decided after the arguments are read.
    c.command = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Options count only with their own command and may stand before or after operands. A lone
        // "-" is an operand, by the size test below.
        if (c.command == "list" && arg == "-a")
            c.all = true;
        else if (c.command == "new" && arg == "--home")
            c.home = true;
        else if (c.command == "new" && arg == "--force")
            c.force = true;
        else if (arg.size() > 1 && arg[0] == '-')
            c.error = "unknown option " + std::string(arg) + " for " + std::string(c.command);
        else
            c.operands.emplace_back(arg);
    }
    // These checks replace an error from the loop: "show -x" has no operand, so it reports the
    // missing NAME and not the option. `check` takes any number of operands, none included, and so
    // has no count test.
    const std::size_t n = c.operands.size();
    if (c.command == "list" && n != 0)
        c.error = "list takes no operands";
    else if (c.command == "show" && n != 1)
        c.error = "show takes one alias NAME";
    else if (c.command == "new" && n != 2)
        c.error = "new takes an alias NAME and a NODE";
    else if (c.command != "list" && c.command != "show" && c.command != "new" &&
             c.command != "check")
        c.error = "unknown command " + std::string(c.command);
    return c;
}

bool write_text(int fd, const std::string& text)
{
    return common::write_all(fd, text.data(), text.size());
}

} // namespace

int main(int argc, char** argv)
{
    // Recognised only as the sole argument. With more arguments "--help" is taken as the command
    // and ends as an unknown one.
    if (argc == 2 && std::string_view(argv[1]) == "--help")
        return write_text(STDOUT_FILENO, usage_text) ? hwalias::exit_ok : hwalias::exit_no;
    // HWALIAS_VERSION has to be a string literal, since it is joined to its neighbours at compile
    // time.
    if (argc == 2 && std::string_view(argv[1]) == "--version")
        return write_text(STDOUT_FILENO, "hwalias " HWALIAS_VERSION "\n") ? hwalias::exit_ok
                                                                          : hwalias::exit_no;
    const command_line c = read_command_line(argc, argv);
    // Past this point the operand counts hold, so the indexing of c.operands below stays in range.
    if (!c.error.empty()) {
        write_text(STDERR_FILENO, "hwalias: " + c.error + "\n" + usage_text);
        return hwalias::exit_usage;
    }

    const hwalias::sources src = hwalias::system_sources();
    // list_command and new_command append their texts here instead of printing, which leaves the
    // order of output and the handling of write errors to main.
    hwalias::output o;
    int status = hwalias::exit_ok;
    if (c.command == "list") {
        status = hwalias::list_command(src, c.all, o);
    } else if (c.command == "show") {
        status = hwalias::show_command(src, c.operands[0], o);
    } else if (c.command == "new") {
        // Root writes for every user of the machine; anyone else for themselves.
        const bool home = c.home || ::geteuid() != 0;
        // The order of the braces matters: `home` and `force` are both bool, so swapping them
        // would still compile.
        status = hwalias::new_command(src, {c.operands[0], c.operands[1], home, c.force}, o);
    } else {
        // Only `check` can get here, as an unknown command has already ended in the usage error.
        status = hwalias::check_command(src, c.operands, o);
    }
    // Standard output goes first, so that its failure can still be added to the error text. The
    // failure also overrides the command's status, because a caller must not take cut-off output
    // for success.
    if (!write_text(STDOUT_FILENO, o.out)) {
        o.err +=
            "hwalias: write error on standard output: " + std::string(std::strerror(errno)) + "\n";
        status = hwalias::exit_no;
    }
    write_text(STDERR_FILENO, o.err);
    return status;
}
