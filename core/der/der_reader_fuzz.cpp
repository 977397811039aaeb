// Walks arbitrary input through the DER reader (every element, every typed decoder, SET OF in
// both orders, recursive validation) and through PEM decoding. Values that decode are written
// back with the writer and must come out as the same bytes: a decoder and an encoder that
// disagree is a fault even when neither crashes.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/der/pem.hpp"
#include "core/der/reader.hpp"
#include "core/der/writer.hpp"

namespace der = drelm::core::der;
namespace base = drelm::base;

namespace {

// Bounds the recursion of walk and validate_tree, so deeply nested input cannot exhaust the stack.
constexpr int max_depth = 32;

// Traps instead of using assert, so the check also holds in builds with NDEBUG, and the fuzzer
// records the input as a crash.
void require(bool condition) {
    if (!condition) __builtin_trap();
}

void require_same(der::Writer&& w, const der::Element& e) {
    auto bytes = std::move(w).finish();
    require(bytes.has_value());
    // Compares tag and length as well as contents, so a length the reader accepts but the writer
    // would write otherwise is caught too.
    require(std::ranges::equal(*bytes, e.encoding));
}

// A value that fails to decode is no fault here; only one that decodes must survive being written
// back.
void check_primitive(const der::Element& e) {
    using namespace der;
    if (e.tag == tag::integer) {
        if (auto c = decode_integer_contents(e)) {
            Writer w;
            w.integer_twos_complement(*c);
            require_same(std::move(w), e);
        }
        (void)decode_u64(e);
        (void)decode_i64(e);
    } else if (e.tag == tag::object_identifier) {
        if (auto oid = decode_oid(e)) {
            require(std::ranges::equal(oid->encoding(), e.encoding));
            // The text form must lead back to the same identifier too.
            auto again = Oid::from_text(oid->to_string());
            require(again.has_value() && *again == *oid);
        }
    } else if (e.tag == tag::boolean) {
        if (auto b = decode_boolean(e)) {
            Writer w;
            w.boolean(*b);
            require_same(std::move(w), e);
        }
    } else if (e.tag == tag::bit_string) {
        if (auto b = decode_bit_string_contents(e)) {
            Writer w;
            w.bit_string(b->bytes, b->unused_bits);
            require_same(std::move(w), e);
        }
    } else if (e.tag == tag::utc_time || e.tag == tag::generalized_time) {
        // Times with a fraction of a second are decoded but not written back.
        if (auto t = decode_time(e); t && t->nanos() == 0) {
            Writer w;
            if (e.tag == tag::utc_time)
                w.utc_time(*t);
            else
                w.generalized_time(*t);
            require_same(std::move(w), e);
        }
    } else if (is_string_type(e.tag)) {
        auto text = decode_string(e);
        // These two types are only decoded; their text is not held to the round trip.
        bool latin1 = e.tag == tag::teletex_string || e.tag == tag::videotex_string;
        if (text && !latin1) {
            Writer w;
            w.string(e.tag, *text);
            require_same(std::move(w), e);
        }
    } else if (e.tag == tag::null) {
        (void)decode_null(e);
    }
}

void walk(der::Reader r, int depth) {
    while (!r.empty()) {
        auto before = r.offset();
        auto e = r.read_element();
        // After a fault the start of the next element is unknown, so the rest of this level is
        // given up.
        if (!e) return;
        // The reader must move by exactly the element it returned, which also guarantees that the
        // loop ends.
        require(r.offset() == before + e->encoding.size());
        if (e->tag.constructed) {
            if (depth < max_depth) walk(e->reader(), depth + 1);
            if (e->tag == der::tag::set) {
                // Reading consumes the input, so each order gets its own reader, placed at the
                // element's original offset.
                der::Reader a(e->encoding, e->offset), b(e->encoding, e->offset);
                auto sorted = a.read_set_of(der::SetOrder::Sort);
                auto strict = b.read_set_of(der::SetOrder::Strict);
                // Whatever the strict mode accepts, sorting leaves as it is.
                if (strict) require(sorted.has_value() && sorted->size() == strict->size());
            }
        } else {
            check_primitive(*e);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    base::ByteView input(data, size);
    walk(der::Reader(input), 0);
    (void)der::validate_tree(input, max_depth);

    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto blocks = der::pem_decode_all(text)) {
        for (const auto& block : *blocks) {
            auto pem = der::pem_encode(block.label, block.der, der::pem_lf);
            // Compares the decoded bytes and not the text, because the input may break its lines
            // differently from pem_encode.
            auto again = der::pem_decode(pem, block.label);
            require(again.has_value() && *again == block.der);
        }
    }
    return 0;
}
