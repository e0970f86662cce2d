// Host-to-page call latency from the sequence thread: ProgressDialog's
// setProgress (our path: action to the UI thread, evaluation, reply) beside
// a bare evaluate_javascript handed to the main loop with an idle source.
// Prints "ours <median_us> <p95_us>" and "baseline <median_us> <p95_us>".

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

#include "ui/pages.h"
#include "ui/ui_thread.h"

namespace {

constexpr int kWarmUp = 50;
constexpr int kCalls = 1000;

using Clock = std::chrono::steady_clock;

struct Stats {
    double median;
    double p95;
};

Stats stats(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[us.size() * 95 / 100]};
}

// The bare path: everything by hand on the default main context.
struct Bare {
    WebKitWebView* view = nullptr;
    std::mutex mutex;
    std::condition_variable cond;
    bool done = false;
    int value = 0;
};

void onBareEvaluated(GObject* source, GAsyncResult* result, gpointer data) {
    auto* bare = static_cast<Bare*>(data);
    JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
    if (v != nullptr) {
        g_object_unref(v);
    }
    std::lock_guard<std::mutex> lock(bare->mutex);
    bare->done = true;
    bare->cond.notify_all();
}

gboolean bareCall(gpointer data) {
    auto* bare = static_cast<Bare*>(data);
    char script[64];
    std::snprintf(script, sizeof script, "setProgress(%d)", bare->value);
    webkit_web_view_evaluate_javascript(bare->view, script, -1, nullptr, nullptr, nullptr,
                                        onBareEvaluated, bare);
    return G_SOURCE_REMOVE;
}

void onBareLoaded(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) {
        auto* bare = static_cast<Bare*>(data);
        std::lock_guard<std::mutex> lock(bare->mutex);
        bare->done = true;
        bare->cond.notify_all();
    }
}

gboolean bareCreate(gpointer data) {
    auto* bare = static_cast<Bare*>(data);
    bare->view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    g_object_ref_sink(bare->view);
    g_signal_connect(bare->view, "load-changed", G_CALLBACK(onBareLoaded), bare);
    const ui::UiSettings settings("en");
    webkit_web_view_load_uri(bare->view, settings.pageUrl("progress.html").c_str());
    return G_SOURCE_REMOVE;
}

void bareWait(Bare& bare) {
    std::unique_lock<std::mutex> lock(bare.mutex);
    bare.cond.wait(lock, [&] { return bare.done; });
    bare.done = false;
}

}  // namespace

int main() {
    if (!ui::UIThread::initialize()) {
        return 1;
    }
    std::vector<double> ours;
    std::vector<double> baseline;
    ui::UIThread::runSequence([&] {
        const ui::UiSettings settings("en");
        ui::ProgressDialog dialog(settings);
        dialog.show();
        for (int i = 0; i < kWarmUp + kCalls; ++i) {
            const auto start = Clock::now();
            dialog.setProgress(i % 101);
            const auto end = Clock::now();
            if (i >= kWarmUp) {
                ours.push_back(std::chrono::duration<double, std::micro>(end - start).count());
            }
        }

        Bare bare;
        g_idle_add(bareCreate, &bare);
        bareWait(bare);
        for (int i = 0; i < kWarmUp + kCalls; ++i) {
            bare.value = i % 101;
            const auto start = Clock::now();
            g_idle_add(bareCall, &bare);
            bareWait(bare);
            const auto end = Clock::now();
            if (i >= kWarmUp) {
                baseline.push_back(std::chrono::duration<double, std::micro>(end - start).count());
            }
        }
        g_idle_add([](gpointer v) {
            g_object_unref(static_cast<WebKitWebView*>(v));
            return G_SOURCE_REMOVE;
        }, bare.view);
    });
    const Stats o = stats(ours);
    const Stats b = stats(baseline);
    std::printf("ours %.1f %.1f\nbaseline %.1f %.1f\n", o.median, o.p95, b.median, b.p95);
    return 0;
}
