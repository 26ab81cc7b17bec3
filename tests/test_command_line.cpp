/*
 * Checks how the command line is parsed and which port is picked for listening. A table of
 * argument lists drives the parser, and each row ends either in options to go on with or in an
 * exit code with its text. The port tests open real loopback sockets to put a port into a known
 * state, busy, closing or released, and then look at what free_port() answers.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "varnick/startup/command_line.hpp"
#include "varnick/startup/free_port.hpp"

using namespace varnick;

// Help exits with 0 and puts its text in `out`; mistakes exit with 2 and put usage and error in
// `err`. For those rows the columns headless, port and data are fillers that are not compared.
TEST(CommandLine, OptionsValuesAndErrors) {
    struct Case {
        std::vector<std::string> args;
        int exit;  // -1: goes on
        bool headless;
        long long port;
        // No value means the option was not given, which differs from an empty folder name given
        // with "--data=".
        std::optional<std::string> data;
        const char* err;  // a part of the error text
    };
    // A shortened option works while it fits one name: --hea is --headless, but --he also fits
    // --help. After --port, "-1" counts as a value although it starts with a dash, while
    // "--headless" does not. The parser takes 70000 too, since the port's range is left to
    // free_port().
    const std::vector<Case> cases = {
        {{}, -1, false, 47615, std::nullopt, ""},
        {{"--headless", "--port", "8080", "--data", "/d"}, -1, true, 8080, "/d", ""},
        {{"--port=0", "--data="}, -1, false, 0, "", ""},
        {{"--data", ""}, -1, false, 47615, "", ""},
        {{"--hea", "--po", "-1", "--d=x"}, -1, true, -1, "x", ""},
        {{"--port", "70000"}, -1, false, 70000, std::nullopt, ""},
        {{"--port", " +12 "}, -1, false, 12, std::nullopt, ""},
        {{"--port", "abc"}, 2, false, 0, std::nullopt, "argument --port: invalid int value: 'abc'"},
        {{"--port"}, 2, false, 0, std::nullopt, "argument --port: expected one argument"},
        {{"--port", "--headless"}, 2, false, 0, std::nullopt, "argument --port: expected one argument"},
        {{"--he"}, 2, false, 0, std::nullopt, "ambiguous option: --he could match --help, --headless"},
        {{"--headless=yes"}, 2, false, 0, std::nullopt, "argument --headless: ignored explicit argument 'yes'"},
        {{"extra"}, 2, false, 0, std::nullopt, "unrecognized arguments: extra"},
        {{"--nope", "-x"}, 2, false, 0, std::nullopt, "unrecognized arguments: --nope -x"},
        {{"-h"}, 0, false, 0, std::nullopt, ""},
        {{"--nope", "--help"}, 0, false, 0, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        std::string shown;
        // The brackets keep empty arguments and spaces visible in failure messages.
        for (const auto& a : c.args) shown += "[" + a + "]";
        ParseResult r = parse_command_line("lumaret", c.args);
        if (c.exit < 0) {
            ASSERT_TRUE(r.options) << shown << r.err;
            EXPECT_EQ(r.options->headless, c.headless) << shown;
            EXPECT_EQ(r.options->port, c.port) << shown;
            EXPECT_EQ(r.options->data, c.data) << shown;
            continue;
        }
        EXPECT_FALSE(r.options) << shown;
        EXPECT_EQ(r.exit_code, c.exit) << shown;
        if (c.exit == 0) {
            EXPECT_EQ(r.out, help_text("lumaret")) << shown;
            // The row "--nope --help" comes here as well: asking for help wins over an unknown
            // option, and no error is reported.
            EXPECT_TRUE(r.err.empty());
        } else {
            // Finding the usage line at position 0 means that the error text starts with it.
            EXPECT_EQ(r.err.rfind(usage_line("lumaret"), 0), 0u) << shown;
            EXPECT_NE(r.err.find(std::string("lumaret: error: ") + c.err), std::string::npos) << shown << r.err;
        }
    }
    EXPECT_NE(help_text("lumaret").find("  --data DATA  folder for settings, recordings and clips\n"), std::string::npos);
    EXPECT_NE(help_text("lumaret").find("  --headless   run without a window\n"), std::string::npos);
}

TEST(CommandLine, FreePortFallsBackToASystemPort) {
    // A port in use: listen on a system-chosen one first.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing the address leaves the port at 0, which asks the system to choose one; getsockname
    // then reads back the number.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(s, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    int busy = ntohs(a.sin_port);
    // The first value is taken, 70000 and -1 do not fit a port number, and 0 names no port. For
    // each of them a system-chosen port has to come back.
    for (long long preferred : {static_cast<long long>(busy), 70000LL, -1LL, 0LL}) {
        auto p = free_port(preferred);
        ASSERT_TRUE(p) << preferred;
        EXPECT_NE(*p, busy);
        EXPECT_GT(*p, 0);
    }
    ::close(s);
    auto p = free_port(busy);  // free again: taken as it is
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, busy);
}

TEST(CommandLine, APortLeftInTimeWaitIsFree) {
    // A server on a system-chosen port that ends a connection first, as the
    // program does when it stops, leaves the port's connection in TIME-WAIT.
    auto socket_on = [](int port) {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        // Without this option the later bind to the same port could fail while the old connection
        // is still in TIME-WAIT.
        int yes = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        return s;
    };
    int server = socket_on(0);
    ASSERT_EQ(::listen(server, 1), 0);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(server, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int served = ::accept(server, nullptr, nullptr);
    ASSERT_GE(served, 0);
    ::close(served);  // the server's side closes first
    ::close(server);
    char c;
    // A read of 0 bytes means that the server's end of the connection has arrived. Only then may
    // the client close, since the side that closes first is the one that keeps the TIME-WAIT
    // state.
    EXPECT_EQ(::read(client, &c, 1), 0);  // the client sees the end, then closes too
    ::close(client);

    EXPECT_EQ(free_port(port), std::optional<int>(port));

    // A port another socket holds still counts as taken: listening (with or
    // without the option), or bound without it.
    int listening = socket_on(port);
    ASSERT_EQ(::listen(listening, 1), 0);
    EXPECT_NE(free_port(port), std::optional<int>(port));
    ::close(listening);
    // Made without socket_on(), so the reuse option is off, and it never listens. A bound socket
    // alone has to make the port count as taken.
    int bound = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in b{};
    b.sin_family = AF_INET;
    b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(bound, reinterpret_cast<sockaddr*>(&b), sizeof b), 0);
    len = sizeof b;
    ::getsockname(bound, reinterpret_cast<sockaddr*>(&b), &len);
    EXPECT_NE(free_port(ntohs(b.sin_port)), std::optional<int>(ntohs(b.sin_port)));
    ::close(bound);
}
