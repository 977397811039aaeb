/*
 * Picks one of a fixed number of locks by the id's hash.
 */
#include "acme/state/record_guards.hpp"

#include <functional>

namespace drelm::acme::state {

// Not itself a coroutine: the id is hashed during the call, so the view need not outlive it.
boost::asio::awaitable<AsyncRwLock::UniqueGuard> RecordGuards::lock(std::string_view id) {
    return stripes_[std::hash<std::string_view>{}(id) % kStripes].lock();
}

}  // namespace drelm::acme::state
