#pragma once
// Buffers for secrets (private keys, seeds, passphrases, derived keys): they overwrite their
// contents with zeros whenever the storage is released, on every path.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/bytes.hpp"

namespace drelm::base {

// Overwrites memory in a way the optimiser cannot drop.
void secure_wipe(void* data, std::size_t size) noexcept;

// Wipes a buffer of secret values (a key schedule, a seed, a polynomial, a vector's bytes) when
// its scope ends, on every path out of it, exceptions included:
//
//   std::uint8_t seed[32];
//   WipeOnExit wipe_seed(seed);
//
// An object is wiped whole (sizeof), so it must hold its values inside itself: arrays and plain
// structs. A span, or a container given as one, has the bytes it refers to wiped.
namespace detail {
template <typename T>
inline constexpr bool is_view = false;
template <typename E, std::size_t N>
inline constexpr bool is_view<std::span<E, N>> = true;
template <typename C>
inline constexpr bool is_view<std::basic_string_view<C>> = true;
}  // namespace detail

class WipeOnExit {
public:
    template <typename T>
        requires(std::is_trivially_copyable_v<T> && !std::is_pointer_v<T> && !detail::is_view<std::remove_cv_t<T>>)
    explicit WipeOnExit(T& object) noexcept : data_(&object), size_(sizeof(T)) {}
    explicit WipeOnExit(std::span<std::uint8_t> bytes) noexcept : data_(bytes.data()), size_(bytes.size()) {}
    ~WipeOnExit() { secure_wipe(data_, size_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    void* data_;
    std::size_t size_;
};

// Constant-time equality of two byte strings; unequal lengths compare unequal (the length itself
// is not secret).
bool constant_time_equal(ByteView a, ByteView b) noexcept;
bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

// An allocator that wipes every block it gives back, so growth and copies leave no residue.
template <typename T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        secure_wipe(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <typename U>
    bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

// Secret bytes. Move-only on purpose: copies of secrets are made explicitly with `clone()`.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size) : data_(size) {}
    explicit SecretBytes(ByteView bytes) : data_(bytes.begin(), bytes.end()) {}
    // Takes the contents of a plain buffer and wipes the source.
    static SecretBytes take(Bytes& plain);
    ~SecretBytes() { wipe(); }

    SecretBytes(SecretBytes&&) noexcept = default;
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) { wipe(); data_ = std::move(other.data_); }
        return *this;
    }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    SecretBytes clone() const { return SecretBytes(view()); }

    std::uint8_t* data() noexcept { return data_.data(); }
    const std::uint8_t* data() const noexcept { return data_.data(); }
    std::size_t size() const noexcept { return data_.size(); }
    bool empty() const noexcept { return data_.empty(); }
    ByteView view() const noexcept { return {data_.data(), data_.size()}; }
    std::span<std::uint8_t> span() noexcept { return {data_.data(), data_.size()}; }
    std::uint8_t& operator[](std::size_t i) noexcept { return data_[i]; }
    const std::uint8_t& operator[](std::size_t i) const noexcept { return data_[i]; }

    void resize(std::size_t n) { data_.resize(n); }
    void append(ByteView more) { data_.insert(data_.end(), more.begin(), more.end()); }
    void wipe() noexcept {
        secure_wipe(data_.data(), data_.size());
        data_.clear();
    }

private:
    std::vector<std::uint8_t, WipingAllocator<std::uint8_t>> data_;
};

// Secret text (passphrases, passwords).
class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string_view text) : text_(text.begin(), text.end()) {}
    // Takes the contents of a plain string and wipes the source.
    static SecretString take(std::string& plain);
    ~SecretString() { wipe(); }

    SecretString(SecretString&&) noexcept = default;
    SecretString& operator=(SecretString&& other) noexcept {
        if (this != &other) { wipe(); text_ = std::move(other.text_); }
        return *this;
    }
    SecretString(const SecretString&) = delete;
    SecretString& operator=(const SecretString&) = delete;

    SecretString clone() const { return SecretString(view()); }

    std::string_view view() const noexcept { return {text_.data(), text_.size()}; }
    ByteView bytes() const noexcept { return as_bytes(view()); }
    std::size_t size() const noexcept { return text_.size(); }
    bool empty() const noexcept { return text_.empty(); }
    void wipe() noexcept {
        secure_wipe(text_.data(), text_.size());
        text_.clear();
    }

private:
    // A vector, not a basic_string: short strings would live inside the object, where moves
    // leave copies that no allocator sees.
    std::vector<char, WipingAllocator<char>> text_;
};

}  // namespace drelm::base
