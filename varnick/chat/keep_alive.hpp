#pragma once
// Keep-alive of one chat connection: when the reader sends its own ping, and
// when a connection whose peer has gone silent is given up. Pure: it is fed
// the reader's clock and what arrived, and says what to do.
#include <optional>

namespace varnick {

class KeepAlive {
public:
    enum class Step { Nothing, Ping, Dead };

    // `ping_after`: seconds after the last ping (or, with `quiet_resets`,
    // after the last message too) once more than which a ping is due.
    // `answer_within`: seconds after a ping once more than which, with
    // nothing arrived meanwhile, the connection is dead.
    KeepAlive(double ping_after, double answer_within, bool quiet_resets)
        : ping_after_(ping_after), answer_within_(answer_within), quiet_resets_(quiet_resets) {}

    // The connection is set up at `now`.
    void start(double now) {
        last_ = now;
        ping_sent_.reset();
    }

    // Any message arrived at `now`: it answers a ping that is out.
    void heard(double now) {
        ping_sent_.reset();
        if (quiet_resets_) last_ = now;
    }

    // What to do at `now`, before the next receive. `Ping` counts the ping
    // as sent at `now`.
    Step step(double now) {
        if (ping_sent_) return now - *ping_sent_ > answer_within_ ? Step::Dead : Step::Nothing;
        if (now - last_ > ping_after_) {
            last_ = now;
            ping_sent_ = now;
            return Step::Ping;
        }
        return Step::Nothing;
    }

private:
    double ping_after_, answer_within_;
    bool quiet_resets_;
    double last_ = 0;
    std::optional<double> ping_sent_;
};

}  // namespace varnick
