// The TCP-mode guest worker on a small machine (a branch to itself, so
// every frame completes), the observe mailbox between two threads, and the
// pre-handler's game command hook.
#include "session/loop/guest_worker.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "machine_fixture.h"
#include "runtime/core/globals.h"
#include "session/loop/debug_callbacks.h"
#include "session/loop/frame_work.h"
#include "support/temp_dir.h"

namespace {

using ostrel::FrameEnd;
using ostrel::GuestWorker;
using ostrel_test::TestMachine;

// The machine's single instruction jumps to itself, so the pc reads this value however many frames
// have run. The break test relies on that: a run reaches the address at once.
constexpr uint32_t kEntry = 0x080000C0;

// Waits for `done` with a generous deadline (no timing is measured).
template <typename Pred>
bool eventually(Pred done)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        // The predicate runs on the calling thread and may do work of its own; the mailbox tests
        // serve requests from inside it.
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A timeout is reported as false and fails nothing by itself, so callers wrap the call in
    // ASSERT_TRUE.
    return false;
}

class GuestWorkerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(ostrel::guest_worker_start(worker, t.session)); }
    void TearDown() override
    {
        // Stopping comes first because the next line is a plain write; the break test, which has a
        // live worker, goes through atomic_ref instead.
        ostrel::guest_worker_stop(worker);
        // The break address is a global and would outlast the test, parking the next test's
        // machine on the same instruction.
        g_runtime_break_pc = 0;
    }

    uint64_t vblanks() { return ostrel::guest_status_load(worker.status.vblank_starts); }

    // Declared before the worker: members are destroyed in reverse order, so the worker goes first
    // and the session it was started with is still there.
    TestMachine t{{ostrel_test::kArmBranchSelf}};
    GuestWorker worker;
};

TEST_F(GuestWorkerTest, OneFrameRunsExactlyOneVblankAndStaysParked)
{
    ASSERT_TRUE(ostrel::guest_worker_idle(worker));
    const uint64_t before = vblanks();
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(ostrel::worker_step_frame(worker), FrameEnd::kDone);
        // The exact count catches a frame that stops short as well as one that overshoots: the
        // third step has to read before + 3.
        EXPECT_EQ(vblanks(), before + i);
        // The caller may touch the guest as soon as the frame is reported.
        EXPECT_TRUE(ostrel::guest_worker_idle(worker));
    }
    const std::string status = ostrel::headless_run_status(worker);
    // Matches the two fields as one piece of text, so the check depends on their order and on
    // there being no spaces between them.
    EXPECT_NE(status.find("\"run\":\"paused\",\"parked\":true"), std::string::npos) << status;
    EXPECT_NE(status.find("\"pc\":\"0x080000C0\""), std::string::npos) << status;
    EXPECT_TRUE(ostrel::guest_worker_park(worker));  // parked already: at once
}

TEST_F(GuestWorkerTest, ContinuedRunIsNeverIdleUntilPaused)
{
    ostrel::worker_continue(worker);
    // The command is taken under the lock: no window in which the run
    // counts as parked.
    EXPECT_FALSE(ostrel::guest_worker_idle(worker));
    const uint64_t start = vblanks();
    // Counting three vblanks shows that the run goes on past a single frame, without tying the
    // test to a duration.
    ASSERT_TRUE(eventually([&] { return vblanks() >= start + 3; }));
    EXPECT_NE(ostrel::headless_run_status(worker).find("\"run\":\"running\""), std::string::npos);
    EXPECT_TRUE(ostrel::guest_worker_park(worker));
    EXPECT_TRUE(ostrel::guest_worker_idle(worker));
    // Read after the park, when the count has stopped moving; the step that follows must then add
    // exactly one.
    const uint64_t parked_at = vblanks();
    EXPECT_EQ(ostrel::worker_step_frame(worker), FrameEnd::kDone);
    EXPECT_EQ(vblanks(), parked_at + 1);
}

TEST_F(GuestWorkerTest, OneFrameAskedDuringARunReportsAndParks)
{
    ostrel::worker_continue(worker);
    // The one-frame request ends the free run: the worker is idle afterwards and does not fall
    // back to running.
    EXPECT_EQ(ostrel::worker_step_frame(worker), FrameEnd::kDone);
    EXPECT_TRUE(ostrel::guest_worker_idle(worker));
}

TEST_F(GuestWorkerTest, BreakAddressParksARunAndFailsAFrame)
{
    // The worker thread already exists and may be reading the address, hence the atomic store.
    std::atomic_ref<uint32_t>(g_runtime_break_pc).store(kEntry);
    runtime_request_full_checks();
    ostrel::worker_continue(worker);
    // Nothing here asks for a park, so the worker can become idle only through the break.
    ASSERT_TRUE(eventually([&] { return ostrel::guest_worker_idle(worker); }));
    EXPECT_EQ(ostrel::guest_status_load(worker.status.pc), kEntry);
    // The pc still stands on the break address, so the frame ends there and not at a vblank. Once
    // the address is zero, the same request completes.
    EXPECT_EQ(ostrel::worker_step_frame(worker), FrameEnd::kBreak);
    std::atomic_ref<uint32_t>(g_runtime_break_pc).store(0);
    EXPECT_EQ(ostrel::worker_step_frame(worker), FrameEnd::kDone);
}

TEST_F(GuestWorkerTest, GuestRunsOnAThreadWithTheLargeStack)
{
    size_t stack = 0;
    bool other_thread = false;
    const pthread_t server = pthread_self();
    // The hook runs on whichever thread runs the guest, so pthread_self() in here names that
    // thread, while `server` holds the test's own.
    runtime_set_frame_start_hook([&] {
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        other_thread = pthread_equal(pthread_self(), server) == 0;
    });
    EXPECT_EQ(ostrel::worker_step_frame(worker), FrameEnd::kDone);
    // The first frame leaves the machine at a vblank start, so the second one is certain to pass a
    // frame start and run the hook.
    EXPECT_EQ(ostrel::worker_step_frame(worker), FrameEnd::kDone);
    // The hook writes to locals of this test through references and has to be gone before they
    // are.
    runtime_set_frame_start_hook({});
    EXPECT_TRUE(other_thread);
    // 16 << 20 is 16777216 bytes. If the attributes could not be read, the size stays 0 and this
    // fails.
    EXPECT_GE(stack, size_t{16} << 20);
}

// A frame start that holds the worker until `release`, counting the holds
// and noting whether one ran on another thread than the test's.
class HeldFrameStart {
public:
    HeldFrameStart()
    {
        // Taken here and not in the hook, so the object has to be built on the test's thread for
        // elsewhere() to mean anything.
        const pthread_t test = pthread_self();
        // The hook keeps a pointer to this object, so the object must stay in place until the
        // destructor has replaced the hook.
        runtime_set_frame_start_hook([this, test] {
            if (pthread_equal(pthread_self(), test) == 0) elsewhere_.store(true);
            // Counted before the wait, so holds() already reads 1 while the worker is still stuck
            // in the loop.
            holds_.fetch_add(1);
            while (hold_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    }
    ~HeldFrameStart()
    {
        // A worker waiting in the hook leaves its loop only when hold_ turns false, so the release
        // precedes the removal.
        release();
        runtime_set_frame_start_hook({});
    }
    // The hold is not set again: later frame starts are still counted but pass straight through.
    void release() { hold_.store(false); }
    int holds() const { return holds_.load(); }
    bool elsewhere() const { return elsewhere_.load(); }

private:
    std::atomic<bool> hold_{true};
    std::atomic<int> holds_{0};
    std::atomic<bool> elsewhere_{false};
};

// A frame that has not ended within the wait is given up on: the worker goes
// on with it, is never idle meanwhile, and parks once it ends.
TEST_F(GuestWorkerTest, FrameThatDoesNotEndIsAnsweredUnfinished)
{
    // At a vblank start: the next frame passes a frame start.
    ASSERT_EQ(ostrel::worker_step_frame(worker), FrameEnd::kDone);
    const uint64_t before = vblanks();
    HeldFrameStart held;
    EXPECT_EQ(ostrel::worker_step_frame(worker), FrameEnd::kUnfinished);
    EXPECT_EQ(held.holds(), 1);
    EXPECT_FALSE(ostrel::guest_worker_idle(worker));
    const std::string status = ostrel::headless_run_status(worker);
    EXPECT_NE(status.find("\"run\":\"stepping\",\"parked\":false"), std::string::npos) << status;
    // A frame asked meanwhile waits for the held one, then runs its own.
    EXPECT_EQ(ostrel::worker_step_frame(worker), FrameEnd::kUnfinished);
    held.release();
    ASSERT_TRUE(eventually([&] { return ostrel::guest_worker_idle(worker); }));
    // The held frame and the one asked for meanwhile make two. With `before` at 1, the worker goes
    // idle at 3 and the last step reads 4.
    EXPECT_EQ(vblanks(), before + 2);
    EXPECT_EQ(ostrel::worker_step_frame(worker), FrameEnd::kDone);
    EXPECT_EQ(vblanks(), before + 3);
}

// Single steps run on the worker too, with the same wait: one that never
// comes back leaves the caller free.
TEST_F(GuestWorkerTest, StepInstRunsOnTheWorkerAndIsAnsweredUnfinished)
{
    const uint64_t steps = ostrel::guest_status_load(worker.status.steps);
    EXPECT_EQ(ostrel::worker_step_inst(worker), FrameEnd::kDone);
    EXPECT_EQ(ostrel::guest_status_load(worker.status.steps), steps + 1);
    EXPECT_TRUE(ostrel::guest_worker_idle(worker));

    HeldFrameStart held;
    FrameEnd end = FrameEnd::kDone;
    // Steps until one crosses a frame start and is held there. The bound ends the loop with kDone,
    // and so a failure, if the hook is not reached.
    for (int i = 0; i < 1000000 && end == FrameEnd::kDone; ++i) end = ostrel::worker_step_inst(worker);
    EXPECT_EQ(end, FrameEnd::kUnfinished);
    EXPECT_TRUE(held.elsewhere());
    EXPECT_FALSE(ostrel::guest_worker_idle(worker));
    held.release();
    // Wait for the held step to finish, so that the worker is parked again before the hook is
    // removed and the fixture stops it.
    ASSERT_TRUE(eventually([&] { return ostrel::guest_worker_idle(worker); }));
}

TEST(ObserveMailbox, OneSlotAndShutdown)
{
    ostrel::ObserveMailbox box;
    ostrel::ObserveRequest first;
    first.kind = ostrel::kObserveSave;
    std::string first_error;
    // Starts as true so that the false checked below must have come from the call.
    bool first_ok = true;
    // A post blocks until it is served or the mailbox shuts down, so it needs a thread of its own
    // here.
    std::thread poster([&] { first_ok = ostrel::observe_mailbox_post(box, first, first_error); });
    ASSERT_TRUE(eventually([&] {
        const std::lock_guard<std::mutex> lock(box.mutex);
        // The slot holds the address of the caller's request, not a copy, so a request must live
        // until its post returns.
        return box.pending == &first;
    }));

    ostrel::ObserveRequest second;
    std::string error;
    // Posting on the test's own thread works because a full slot is refused at once; waiting here
    // would hang the test.
    EXPECT_FALSE(ostrel::observe_mailbox_post(box, second, error));
    EXPECT_EQ(error, "another request pending");

    {
        // The flag is changed under the mutex that goes with the condition, so the waiting poster
        // cannot miss the change.
        const std::lock_guard<std::mutex> lock(box.mutex);
        box.shutting_down = true;
        box.cond.notify_all();
    }
    poster.join();
    EXPECT_FALSE(first_ok);
    EXPECT_EQ(first_error, "shutting down");
    // The slot has been emptied, so no pointer to the finished request remains.
    EXPECT_EQ(box.pending, nullptr);
    EXPECT_FALSE(ostrel::observe_mailbox_post(box, second, error));
    EXPECT_EQ(error, "shutting down");
}

class ObserveServeTest : public ostrel_test::TempDirTest {
protected:
    // Serves on this thread, as the host pump does, until `poster` is done.
    void serve_until(std::atomic<bool>& done)
    {
        ASSERT_TRUE(eventually([&] {
            ostrel::observe_mailbox_serve(t.session);
            return done.load();
        }));
    }

    TestMachine t{{ostrel_test::kArmBranchSelf}};
};

TEST_F(ObserveServeTest, MachineBodiesAndSavestatesRunOnTheServingThread)
{
    t.session.observe = std::make_unique<ostrel::ObserveServer>();
    const std::thread::id serving = std::this_thread::get_id();
    std::thread::id ran_on;
    std::atomic<bool> done{false};
    bool ok = false;
    std::string error;
    // A named std::function, because the request takes its address and the serving thread calls it
    // while the post waits.
    const std::function<void()> body = [&] { ran_on = std::this_thread::get_id(); };
    std::thread poster([&] {
        ostrel::ObserveRequest r;
        r.kind = ostrel::kObserveMachine;
        r.body = &body;
        ok = ostrel::observe_mailbox_post(t.session.mailbox, r, error);
        // Set after the result is stored. The test still joins the thread before it reads `ok` and
        // `error`.
        done = true;
    });
    serve_until(done);
    poster.join();
    EXPECT_TRUE(ok) << error;
    EXPECT_EQ(ran_on, serving);

    const std::string path = at("observe.state");
    // Reset before the thread starts; left true, it would end the serving loop after one pass.
    done = false;
    std::thread saver([&] {
        ostrel::ObserveRequest r;
        r.kind = ostrel::kObserveSave;
        r.path = path;
        ok = ostrel::observe_mailbox_post(t.session.mailbox, r, error);
        done = true;
    });
    serve_until(done);
    saver.join();
    EXPECT_TRUE(ok) << error;
    EXPECT_TRUE(std::filesystem::exists(path));

    // Inside the present hook a load waits for the main loop.
    t.session.pump.in_present_hook = true;
    done = false;
    std::thread loader([&] {
        ostrel::ObserveRequest r;
        r.kind = ostrel::kObserveLoad;
        r.path = path;
        ok = ostrel::observe_mailbox_post(t.session.mailbox, r, error);
        done = true;
    });
    // Waits for the deferred flag and not for `done`: the poster stays blocked in its post until
    // the load has been carried out.
    ASSERT_TRUE(eventually([&] {
        ostrel::observe_mailbox_serve(t.session);
        return t.session.pump.deferred_observe_load;
    }));
    EXPECT_FALSE(done.load());
    // Stands for the return to the main loop, where the deferred load is applied and the poster
    // gets its answer.
    t.session.pump.in_present_hook = false;
    EXPECT_TRUE(ostrel::host_pump_apply_deferred(t.session));
    loader.join();
    EXPECT_TRUE(ok) << error;
    EXPECT_FALSE(t.session.pump.load_deferred());
    t.session.observe.reset();
}

int g_game_calls = 0;

// Returns 1 when it has answered the line and 0 to leave it to others; the reply is appended to in
// the first case only.
int game_command(const char* line, ostrel::ReplyAppendFn append, std::string* reply)
{
    ++g_game_calls;
    if (std::string(line).find("\"game_ping\"") == std::string::npos) return 0;
    // The length is passed along with the text: 11 characters here and 9 in the next piece,
    // without the terminating zero.
    append(reply, "{\"ok\":true,", 11);
    append(reply, "\"game\":1}", 9);
    return 1;
}

TEST(SessionPrehandler, GameCommandHookAnswersOnlyWhatItTakes)
{
    ostrel::RunOptions options;
    ostrel::Session session(options);
    std::string reply = "untouched";
    EXPECT_FALSE(ostrel::session_prehandler(session, "{\"cmd\":\"game_ping\"}", reply));
    EXPECT_EQ(reply, "untouched");

    // Set after the session was built, so this also shows that the session sees later changes to
    // its options.
    options.game_command = game_command;
    g_game_calls = 0;
    EXPECT_TRUE(ostrel::session_prehandler(session, "{\"cmd\":\"game_ping\"}", reply));
    EXPECT_EQ(reply, "{\"ok\":true,\"game\":1}");
    reply = "untouched";
    EXPECT_FALSE(ostrel::session_prehandler(session, "{\"cmd\":\"ping\"}", reply));
    EXPECT_EQ(reply, "untouched");
    // One call for game_ping and one for ping, which the hook saw and declined. The very first
    // request came before the hook was set.
    EXPECT_EQ(g_game_calls, 2);
}

}  // namespace
