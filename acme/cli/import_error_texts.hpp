/*
 * Wraps a fallible step's result so that its error becomes a DispatchError carrying a fixed
 * prefix. The six mappers differ only in that prefix and in the error type they accept; with_step
 * does the work for them. Nothing is kept between calls, so they can be used in any order.
 */
#pragma once
// The texts the subordinate import ends with when a step fails: each mapper passes success
// through and turns the step's error into the command's message, the step named before the
// error's own text.

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "acme/cli/subordinate_output.hpp"
#include "acme/state/subordinate_import.hpp"
#include "base/result.hpp"
#include "common/lockbox.hpp"
#include "core/algo/core_error.hpp"

namespace drelm::acme::cli {

namespace import_detail {

template <class T, class E>
base::Result<T, DispatchError> with_step(base::Result<T, E>&& result, std::string_view step) {
    // The prefix has to bring its own colon and space, since nothing is put between the two parts:
    // an error text of "expired" after the key check gives "Key verification failed: expired".
    if (!result) return base::Err(subordinate::message_error(std::string(step) + result.error().to_string()));
    // A void result has no value to move out, so success is rebuilt as Ok; the compile-time branch
    // lets one template serve both kinds of step.
    if constexpr (std::is_void_v<T>)
        return base::Ok{};
    else
        return std::move(result).value();
}

}  // namespace import_detail

template <class T>
base::Result<T, DispatchError> validity_check_error(base::Result<T, state::SubordinateImportError> result) {
    return import_detail::with_step(std::move(result), "Certificate validity check failed: ");
}
template <class T>
base::Result<T, DispatchError> subject_verification_error(base::Result<T, state::SubordinateImportError> result) {
    return import_detail::with_step(std::move(result), "Subject verification failed: ");
}
template <class T>
base::Result<T, DispatchError> key_verification_error(base::Result<T, state::SubordinateImportError> result) {
    return import_detail::with_step(std::move(result), "Key verification failed: ");
}
template <class T>
base::Result<T, DispatchError> issuing_key_store_error(base::Result<T, common::LockboxError> result) {
    return import_detail::with_step(std::move(result), "Failed to store issuing key: ");
}
template <class T>
base::Result<T, DispatchError> tls_key_store_error(base::Result<T, common::LockboxError> result) {
    return import_detail::with_step(std::move(result), "Failed to store TLS key: ");
}
template <class T>
base::Result<T, DispatchError> tls_issue_error(base::Result<T, core::algo::CoreError> result) {
    return import_detail::with_step(std::move(result), "Failed to issue TLS server certificate: ");
}

}  // namespace drelm::acme::cli
