/*
 * Checks that a descriptor is closed by its last owner, and that a stop signal, once set, ends
 * waits on it whether they began before or after. wait_readable answers 2 when its second
 * descriptor, here the signal's, is ready, and 0 when the time runs out.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "varnick/platform/fd.hpp"
#include "varnick/platform/stop_signal.hpp"

using namespace varnick;

TEST(UniqueFd, ClosesOnceAndMovesOwnership) {
    int raw[2];
    ASSERT_EQ(::pipe2(raw, O_CLOEXEC), 0);
    UniqueFd w(raw[1]);
    {
        UniqueFd r(raw[0]);
        UniqueFd moved(std::move(r));
        EXPECT_FALSE(r.valid());
        EXPECT_EQ(moved.get(), raw[0]);
    }
    EXPECT_EQ(::fcntl(raw[0], F_GETFD), -1);  // closed with its last owner
    int kept = w.release();
    EXPECT_FALSE(w.valid());
    EXPECT_NE(::fcntl(kept, F_GETFD), -1);
    ::close(kept);
}

TEST(StopSignal, StaysSetAndReadable) {
    StopSignal s;
    EXPECT_FALSE(s.is_set());
    EXPECT_FALSE(s.wait_for(0.01));
    s.set();
    s.set();
    EXPECT_TRUE(s.is_set());
    EXPECT_TRUE(s.wait_for(0));
    EXPECT_TRUE(s.wait_for(-1));
    // Readable for every later wait, alone or beside another descriptor.
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    // Holding the write end open keeps the read end silent; once closed, end of file would make it
    // readable too.
    UniqueFd r(p[0]), w(p[1]);
    EXPECT_EQ(wait_readable(r.get(), s.fd(), 1.0), 2);
    EXPECT_EQ(wait_readable(r.get(), stop_fd(&s), 1.0), 2);
    EXPECT_EQ(wait_readable(r.get(), stop_fd(nullptr), 0.01), 0);
}

TEST(StopSignalConcurrency, WakesAWaitingThread) {
    StopSignal s;
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    UniqueFd r(p[0]), w(p[1]);
    int seen = -1;
    bool waited = false;
    std::thread waiter([&] {
        seen = wait_readable(r.get(), s.fd(), -1);
        waited = s.wait_for(-1);
    });
    // May run before or after the waiter starts to wait; the signal stays set, so both orders
    // pass.
    s.set();
    waiter.join();
    EXPECT_EQ(seen, 2);
    EXPECT_TRUE(waited);
}
