#pragma once
// The layer that counts every reply in the server's metrics: outermost, so that the replies of
// every other layer (the rate limiter's 429, the admin layer's refusals) are counted too. Replies
// that the transport makes itself, before any layer runs (a request that cannot be parsed), are
// counted by the listener with `ServerMetrics::count_reply`.

#include "acme/http/http_message.hpp"
#include "acme/http/server_metrics.hpp"

namespace drelm::acme::http {

// Runs the rest of the stack and counts its reply. `metrics` must outlive the layer.
Layer reply_counting_layer(ServerMetrics& metrics);

}  // namespace drelm::acme::http
