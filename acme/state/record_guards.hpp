#pragma once
// Turns for the writers of one record. A change of a stored record is read, checked, written to
// its file and then put into memory in steps that are not all under the store's lock, so the
// writers of one record id take turns across all of them: the record's last file is then the
// one memory holds, and a check-and-set (only one finalization moves an order from ready to
// processing) stays one step. Writers of different records run side by side.
//
// Ids share a fixed table of locks by their hash, so two ids may have to take turns too, and a
// holder must never wait for a second turn: hold at most one at a time. Take the turn before any
// store lock, never while holding one, so that no cycle can form between the two.

#include <utility>  // before any Asio header: Boost 1.74 with g++ 12 needs it

#include <cstddef>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "acme/state/async_rw_lock.hpp"

namespace drelm::acme::state {

class RecordGuards {
public:
    static constexpr std::size_t kStripes = 1024;

    RecordGuards() : stripes_(std::make_unique<AsyncRwLock[]>(kStripes)) {}

    // The turn for `id`, once the writers ahead of this call have finished theirs.
    boost::asio::awaitable<AsyncRwLock::UniqueGuard> lock(std::string_view id);

private:
    std::unique_ptr<AsyncRwLock[]> stripes_;
};

}  // namespace drelm::acme::state
