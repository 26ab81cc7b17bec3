#pragma once
#include <optional>
#include <string>
#include <vector>

namespace varnick {

struct CommandLine {
    bool headless = false;
    long long port = 47615;
    std::optional<std::string> data;  // as given, possibly empty
};

// What parsing decided: run with the options, or print and end.
struct ParseResult {
    std::optional<CommandLine> options;  // set: go on
    int exit_code = 0;                   // when not going on: 0 for help, 2 for an error
    std::string out;                     // for standard output (the help)
    std::string err;                     // for standard error (usage and the error)
};

// The usage line and the help text of `prog`.
std::string usage_line(const std::string& prog);
std::string help_text(const std::string& prog);

// Parses the arguments after the program name: "--headless", "--port N",
// "--data DIR", "-h"/"--help". A value may follow its option or come after
// "="; an option may be shortened to any prefix that names only it.
ParseResult parse_command_line(const std::string& prog, const std::vector<std::string>& args);

}  // namespace varnick
