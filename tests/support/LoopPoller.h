#pragma once
// A thread of the test's own that polls an event loop, as the server's
// network thread does, and work run on the loop for a result.
#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "OV5net.h"

class LoopPoller {
public:
    explicit LoopPoller(ov5net::EventLoop& loop) : m_Loop(loop) {}
    ~LoopPoller() { Stop(); }
    LoopPoller(const LoopPoller&) = delete;
    LoopPoller& operator=(const LoopPoller&) = delete;

    void Start() {
        m_Thread = std::thread([this] {
            while (!m_Stop.load()) m_Loop.Poll(10);
        });
    }
    // Returns once the thread has finished its last poll.
    void Stop() {
        m_Stop = true;
        if (m_Thread.joinable()) m_Thread.join();
    }
    // Runs `work` on the loop and returns its result.
    template <class Work>
    auto OnLoop(Work work) {
        auto task = std::make_shared<std::packaged_task<decltype(work())()>>(std::move(work));
        auto result = task->get_future();
        m_Loop.Post([task] { (*task)(); });
        return result.get();
    }

private:
    ov5net::EventLoop& m_Loop;
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};
