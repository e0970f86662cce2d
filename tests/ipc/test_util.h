#pragma once
// Small synchronisation helpers for the ipc tests, built on the standard
// library so that they do not depend on what they test.

#include <condition_variable>
#include <functional>
#include <mutex>

namespace ipc_test {

// A flag that threads can wait for.
class Event {
public:
    void set() {
        {
            std::lock_guard<std::mutex> g(m_);
            set_ = true;
        }
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [&] { return set_; });
    }
    bool isSet() {
        std::lock_guard<std::mutex> g(m_);
        return set_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool set_ = false;
};

// A counter whose value threads can wait for.
class Counter {
public:
    int increment() {
        int v;
        {
            std::lock_guard<std::mutex> g(m_);
            v = ++n_;
        }
        cv_.notify_all();
        return v;
    }
    void add(int d) {
        {
            std::lock_guard<std::mutex> g(m_);
            n_ += d;
        }
        cv_.notify_all();
    }
    int value() {
        std::lock_guard<std::mutex> g(m_);
        return n_;
    }
    void waitFor(const std::function<bool(int)>& pred) {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [&] { return pred(n_); });
    }
    void waitAtLeast(int n) {
        waitFor([n](int v) { return v >= n; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int n_ = 0;
};

}  // namespace ipc_test
