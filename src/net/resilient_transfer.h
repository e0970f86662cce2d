#pragma once
// Transfers that survive a flaky network. An attempt that fails for a
// passing reason (no connection, a reset, a time-out, a 5xx answer) is tried
// again a bounded number of times after an exponential, jittered wait that
// the caller can cut short. A download cut short after data arrived goes on
// with a Range request, and keeps what it had only when the server proves it
// is the same file: the first answer's ETag (a strong one) or Last-Modified
// comes back unchanged with a 206 whose Content-Range starts where the data
// stopped and ends where the file does; anything else starts the file over.
// Refused: another try after a 4xx answer, a certificate failure, a refused
// redirect or a local failure; a partial file at the final path (the data
// stays in a temporary file beside it until the whole body is in).

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "net/http_connection.h"
#include "net/net_settings.h"

namespace net {

struct RetrySettings {
    int attempts = settings::kRetryAttempts;  // the first included; at least 1 is made
    long firstDelayMs = settings::kRetryFirstDelayMs;
    long maxDelayMs = settings::kRetryMaxDelayMs;
};
// Process-wide; the build settings until changed.
RetrySettings retrySettings();
void setRetrySettings(RetrySettings settings);

// Whether another attempt may succeed where this one failed.
bool isTransientFailure(const std::exception& e);

// The wait before retry number `retry` (1 for the first): firstDelay doubled
// per retry, at most maxDelay, then drawn by `random` between half of it and
// all of it.
long backoffDelayMs(int retry, const RetrySettings& settings, std::uint64_t random);

// Waits the given milliseconds between two attempts; throws to give up.
using BackoffWait = std::function<void(long delayMs)>;

// Runs `attempt` until it returns, fails for good or the attempts run out;
// the failure that ends it is rethrown as it was. `url` is for the log.
void withRetries(const std::string& url, const std::function<void()>& attempt, const BackoffWait& wait);

// GETs request.url into `path` (a Windows path of the machine, or a host
// path starting with '/') with retries and resume, replacing `path` only
// once the whole body is in. The request's listener sees the bytes of the
// whole file, whatever attempt brought them.
void downloadToFile(const HttpConnection::Request& request, const std::string& path, const BackoffWait& wait);

}  // namespace net
