/*
 * Turns the argument list into either a set of options or text to print with an exit code. One
 * pass from left to right matches names against a small table and takes their values. Help and
 * malformed options end the pass at once, while unknown arguments are gathered and reported
 * together after it, so a later --help still wins over them. The options enter the result only at
 * the very end, so their presence means the whole line was accepted.
 */
#include "varnick/startup/command_line.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace varnick {

namespace {

struct Option {
    const char* name;
    bool takes_value;
};
// The parsing loop acts on the full names, so a new entry here also needs a branch there.
constexpr Option OPTIONS[] = {{"--help", false}, {"--headless", false}, {"--port", true}, {"--data", true}};

// A whole number in decimal digits, an optional sign and blanks around it.
std::optional<long long> parse_int(const std::string& text) {
    size_t a = 0, b = text.size();
    while (a < b && (text[a] == ' ' || text[a] == '\t')) ++a;
    while (b > a && (text[b - 1] == ' ' || text[b - 1] == '\t')) --b;
    std::string t = text.substr(a, b - a);
    size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    // Empty text, blanks alone and a bare sign end here, so t[0] exists below.
    if (i >= t.size()) return std::nullopt;
    for (size_t k = i; k < t.size(); ++k)
        if (t[k] < '0' || t[k] > '9') return std::nullopt;
    errno = 0;
    long long v = std::strtoll(t.c_str(), nullptr, 10);
    // A number too big for long long is still a number: the port is accepted here, and free_port
    // passes over it like anything outside 0 to 65535.
    if (errno == ERANGE) return t[0] == '-' ? LLONG_MIN : LLONG_MAX;  // out of range anyway
    return v;
}

}  // namespace

std::string usage_line(const std::string& prog) {
    return "usage: " + prog + " [-h] [--headless] [--port PORT] [--data DATA]\n";
}

std::string help_text(const std::string& prog) {
    return usage_line(prog) +
           "\n"
           "options:\n"
           "  -h, --help   show this help message and exit\n"
           "  --headless   run without a window\n"
           "  --port PORT\n"
           "  --data DATA  folder for settings, recordings and clips\n";
}

ParseResult parse_command_line(const std::string& prog, const std::vector<std::string>& args) {
    ParseResult result;
    auto fail = [&](const std::string& message) {
        result.options.reset();
        result.exit_code = 2;
        result.err = usage_line(prog) + prog + ": error: " + message + "\n";
        return result;
    };
    CommandLine cl;
    std::vector<std::string> extra;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-h") {
            result.exit_code = 0;
            result.out = help_text(prog);
            return result;
        }
        if (arg.size() < 3 || arg.compare(0, 2, "--") != 0) {
            extra.push_back(arg);
            continue;
        }
        size_t eq = arg.find('=');
        std::string name = arg.substr(0, eq);
        // An exact name replaces the candidates gathered so far. Otherwise each option that begins
        // with the given text counts: "--hea" finds only --headless, while "--he" also fits --help
        // and is an error.
        std::vector<const Option*> found;
        for (const Option& o : OPTIONS) {
            std::string full = o.name;
            if (full == name) {
                found = {&o};
                break;
            }
            if (full.compare(0, name.size(), name) == 0) found.push_back(&o);
        }
        if (found.empty()) {
            extra.push_back(arg);
            continue;
        }
        if (found.size() > 1) {
            std::string names;
            for (const Option* o : found) names += std::string(names.empty() ? "" : ", ") + o->name;
            return fail("ambiguous option: " + name + " could match " + names);
        }
        const Option& opt = *found[0];
        std::string full = opt.name;
        std::optional<std::string> value;
        if (eq != std::string::npos) {
            if (!opt.takes_value) return fail("argument " + full + ": ignored explicit argument '" + arg.substr(eq + 1) + "'");
            value = arg.substr(eq + 1);
        } else if (opt.takes_value) {
            // The next argument, unless it looks like an option itself.
            if (i + 1 >= args.size() || (args[i + 1].size() > 1 && args[i + 1][0] == '-' &&
                                         !parse_int(args[i + 1]))) {
                return fail("argument " + full + ": expected one argument");
            }
            // A negative number or a lone "-" is taken as a value, so "--port -5" gives -5;
            // "--data -x" fails, but "--data=-x" works. Advancing i keeps the value from being
            // read again as an argument.
            value = args[++i];
        }
        if (full == "--help") {
            result.exit_code = 0;
            result.out = help_text(prog);
            return result;
        }
        if (full == "--headless") {
            cl.headless = true;
        } else if (full == "--port") {
            auto n = parse_int(*value);
            if (!n) return fail("argument --port: invalid int value: '" + *value + "'");
            cl.port = *n;
        } else if (full == "--data") {
            cl.data = *value;
        }
    }
    if (!extra.empty()) {
        std::string list;
        for (const std::string& e : extra) list += (list.empty() ? "" : " ") + e;
        return fail("unrecognized arguments: " + list);
    }
    result.options = cl;
    return result;
}

}  // namespace varnick
