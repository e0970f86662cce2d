#pragma once
// The one UI thread of the process. Here it is the process main thread
// running the toolkit's main loop for the whole run (the browser engine
// cannot move between threads nor start twice); the installation sequence
// runs on a second thread and hands window work to the UI thread as
// actions, waiting for each to finish.

#include <functional>
#include <type_traits>
#include <utility>

#include "ipc/conditional.h"
#include "ipc/thread.h"

namespace ui {

// An action is any runnable handed to the UI thread.
using Action = ipc::Runnable;

template <class F>
class FunctionAction : public Action {
public:
    explicit FunctionAction(F& f) : f_(f) {}
    void run() override { f_(); }

private:
    F& f_;
};

class UIThread {
public:
    UIThread() = default;

    // Makes the calling thread (the process main thread) the UI thread and
    // opens the display. False when no display can be opened. Later calls
    // only report the first outcome.
    static bool initialize();
    static bool isInitialized();
    static bool isUiThread();

    // Runs `action` on the UI thread and returns when it has finished; on
    // the UI thread itself it runs at once. Throws std::logic_error "NULL
    // action", std::runtime_error "UI thread failire" when there is no UI
    // thread, and std::runtime_error "action failed" when the action threw.
    void execute(Action* action) const;

    template <class F>
    void run(F&& f) const {
        FunctionAction<std::remove_reference_t<F>> action(f);
        execute(&action);
    }

    // Runs `sequence` on a second thread while the calling UI thread runs
    // the main loop; returns (rethrowing what the sequence threw) once the
    // sequence has ended.
    static void runSequence(const std::function<void()>& sequence);

    // Lets the main loop handle what is pending, without blocking.
    static void pumpPending();
};

// State shared between the UI thread and a waiting thread. A wait made on
// the UI thread keeps the main loop running, so the pages it waits for
// still make progress.
class UiCondition {
public:
    // Runs `change` under the lock and wakes every waiter.
    void update(const std::function<void()>& change);
    // Returns once `ready` (called under the lock) holds.
    void wait(const std::function<bool()>& ready);

    template <class F>
    auto read(F f) {
        ipc::Mutex::Lock lock(cond_);
        return f();
    }

private:
    ipc::Conditional cond_;
};

}  // namespace ui
