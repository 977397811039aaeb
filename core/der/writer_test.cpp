/*
 * Checks the DER writer against three references: exact hex strings, the project's own Reader, and
 * the listing OpenSSL's asn1parse gives for the same bytes. Two helpers support the tests, one
 * making times from civil dates and one turning a finished writer into hex or error text. The
 * cases concentrate on boundaries, where an encoding gains a byte, changes type or must be
 * refused, and each test builds its own writers, so no state passes between tests.
 */
#include "core/der/writer.hpp"

#include <gtest/gtest.h>

#include "base/encoding.hpp"
#include "core/der/asn1parse_peer.hpp"
#include "core/der/reader.hpp"

namespace drelm::core::der {
namespace {

using testing::openssl_asn1parse;

// Takes value() of the conversion without a check, so pass only dates that exist. The nanoseconds
// serve to show that fractions are dropped.
base::UtcTime at(std::int64_t year, unsigned month, unsigned day, unsigned h = 0, unsigned m = 0, unsigned s = 0,
                 std::uint32_t nanos = 0) {
    return base::from_civil({year, month, day, h, m, s, nanos}).value();
}

std::string hex_of(Writer&& w) {
    auto der = std::move(w).finish();
    // The error text cannot equal an expected hex string, so a comparison fails and prints the
    // cause.
    if (!der) return "error: " + der.error().to_string();
    return base::hex_encode(*der);
}

TEST(DerWriter, EveryTypeRoundTripsThroughOpenSslAndOurReader) {
    // These are the last second UTCTime can express and the first one after it, so time() has to
    // choose a different type for each.
    const auto when = at(2049, 12, 31, 23, 59, 59);
    const auto later = at(2050, 1, 1);
    const base::Bytes octets{0xAB, 0xCD};
    // The low six bits of 0xC0 are zero, as the writer demands for the 6 unused bits given below.
    const base::Bytes bits{0x6E, 0xC0};
    Writer w;
    w.sequence([&] {
        // 128 and -129 lie just outside the one-byte range of -128 to 127, so each needs two
        // contents bytes.
        w.integer(std::uint64_t{128});
        w.integer(std::int64_t{-129});
        w.integer_unsigned(base::Bytes{0x00, 0x00, 0x3F});
        w.boolean(true);
        w.boolean(false);
        w.null();
        w.oid("1.3.6.1.4.1.32473.1.1.0");
        w.oid("2.5.4.3");
        w.bit_string(bits, 6);
        w.octet_string(octets);
        w.utf8_string("caf\xC3\xA9");
        w.printable_string("Example Ltd.");
        w.ia5_string("a@example.com");
        w.visible_string("v1");
        w.numeric_string("12 34");
        w.bmp_string("A\xC3\xA9");
        w.time(when);
        w.time(later);
        w.generalized_time(when);
        w.enumerated(5);
        w.explicit_tag(0, [&] { w.integer(std::uint64_t{2}); });
        w.implicit(1, octets);
        // Written as 3, 1 but expected as 1, 3 in both checks below.
        w.set_of([&] {
            w.integer(std::uint64_t{3});
            w.integer(std::uint64_t{1});
        });
        w.set([&] {  // a SET keeps the order written
            w.integer(std::uint64_t{3});
            w.integer(std::uint64_t{1});
        });
        // A longer form of -129: the writer must drop one FF and keep the other, because 7F alone
        // would be +127.
        w.integer_twos_complement(base::Bytes{0xFF, 0xFF, 0x7F});
        w.oid_contents(base::Bytes{0x55, 0x1D, 0x11});
        w.raw(base::Bytes{0x05, 0x00});
        w.constructed(Tag::application(1, true), [&] { w.null(); });
        // 200 is above 30, so this tag needs the multi-byte identifier form.
        w.primitive(Tag::context(200, false), octets);
    });
    auto der = std::move(w).finish().value();

    auto peer = openssl_asn1parse(der);
    ASSERT_TRUE(peer.ok) << peer.output;
    struct Expected {
        const char* type;
        const char* value;
    };
    // One entry per element, with a parent before its children, in the order of the writes above
    // except inside the SET OF. Integers are listed in hex, so 128 shows as 80 and -129 as -81,
    // and a true BOOLEAN shows its contents byte FF as 255. The BIT STRING and BMPString entries
    // carry no value, so their contents are checked only by the reader below.
    const Expected expected[] = {
        {"SEQUENCE", ""},
        {"INTEGER", "80"},
        {"INTEGER", "-81"},
        {"INTEGER", "3F"},
        {"BOOLEAN", "255"},
        {"BOOLEAN", "0"},
        {"NULL", ""},
        {"OBJECT", "1.3.6.1.4.1.32473.1.1.0"},
        {"OBJECT", "commonName"},
        {"BIT STRING", ""},
        {"OCTET STRING", "ABCD"},
        {"UTF8STRING", "caf\xC3\xA9"},
        {"PRINTABLESTRING", "Example Ltd."},
        {"IA5STRING", "a@example.com"},
        {"VISIBLESTRING", "v1"},
        {"NUMERICSTRING", "12 34"},
        {"BMPSTRING", ""},
        {"UTCTIME", "491231235959Z"},
        {"GENERALIZEDTIME", "20500101000000Z"},
        {"GENERALIZEDTIME", "20491231235959Z"},
        {"ENUMERATED", "05"},
        {"cont [ 0 ]", ""},
        {"INTEGER", "02"},
        {"cont [ 1 ]", ""},
        {"SET", ""},
        {"INTEGER", "01"},
        {"INTEGER", "03"},
        {"SET", ""},
        {"INTEGER", "03"},
        {"INTEGER", "01"},
        {"INTEGER", "-81"},
        {"OBJECT", "X509v3 Subject Alternative Name"},
        {"NULL", ""},
        {"appl [ 1 ]", ""},
        {"NULL", ""},
        {"cont [ 200 ]", ""},
    };
    // Has to stop the test on a mismatch, because the loop indexes peer.lines by the size of the
    // expected table.
    ASSERT_EQ(peer.lines.size(), std::size(expected)) << peer.output;
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(peer.output);
        EXPECT_EQ(peer.lines[i].type, expected[i].type) << "line " << i;
        EXPECT_EQ(peer.lines[i].value, expected[i].value) << "line " << i;
    }

    // Our own reader takes every element back, strictly.
    ASSERT_TRUE(validate_tree(der).has_value());
    Reader top(der);
    // Each read consumes the next element, so these calls must follow the order of the writes;
    // adding a write above means adding its read at the same place.
    auto r = top.read_sequence().value();
    EXPECT_EQ(r.read_u64().value(), 128u);
    EXPECT_EQ(r.read_i64().value(), -129);
    EXPECT_EQ(r.read_u64().value(), 0x3Fu);
    EXPECT_TRUE(r.read_boolean().value());
    EXPECT_FALSE(r.read_boolean().value());
    EXPECT_TRUE(r.read_null().has_value());
    EXPECT_EQ(r.read_oid().value().to_string(), "1.3.6.1.4.1.32473.1.1.0");
    EXPECT_EQ(r.read_oid().value().to_string(), "2.5.4.3");
    auto b = r.read_bit_string().value();
    EXPECT_EQ(b.unused_bits, 6);
    EXPECT_TRUE(std::ranges::equal(b.bytes, bits));
    EXPECT_TRUE(std::ranges::equal(r.read_octet_string().value(), octets));
    EXPECT_EQ(r.read_string().value(), "caf\xC3\xA9");
    EXPECT_EQ(r.read_string().value(), "Example Ltd.");
    EXPECT_EQ(r.read_string().value(), "a@example.com");
    EXPECT_EQ(r.read_string().value(), "v1");
    EXPECT_EQ(r.read_string().value(), "12 34");
    EXPECT_EQ(r.read_string(tag::bmp_string).value(), "A\xC3\xA9");
    // The two type-specific reads pin down which type time() chose. read_time then takes the 2049
    // date even though generalized_time wrote it.
    EXPECT_EQ(r.read_utc_time().value(), when);
    EXPECT_EQ(r.read_generalized_time().value(), later);
    EXPECT_EQ(r.read_time().value(), when);
    EXPECT_EQ(r.read_enumerated().value(), 5u);
    EXPECT_EQ(r.read_explicit(0).value().read_u64().value(), 2u);
    EXPECT_TRUE(std::ranges::equal(r.read_implicit(1).value().contents(), octets));
    EXPECT_EQ(r.read_set_of(SetOrder::Strict).value().size(), 2u);
    // A plain SET is not sorted, so 3 still comes before 1.
    auto set = r.read_set().value();
    EXPECT_EQ(set.read_u64().value(), 3u);
    EXPECT_EQ(set.read_u64().value(), 1u);
    EXPECT_EQ(r.read_i64().value(), -129);
    EXPECT_EQ(r.read_oid().value().to_string(), "2.5.29.17");
    EXPECT_TRUE(r.read_null().has_value());
    EXPECT_TRUE(r.read_constructed(Tag::application(1, true)).value().read_null().has_value());
    EXPECT_TRUE(std::ranges::equal(r.read(Tag::context(200, false)).value().contents(), octets));
    // Both levels must be used up: r shows that the sequence holds nothing more, top that nothing
    // follows it.
    EXPECT_TRUE(r.expect_end().has_value());
    EXPECT_TRUE(top.expect_end().has_value());
}

TEST(DerWriter, IntegersAreMinimal) {
    struct Case {
        const char* name;
        std::function<void(Writer&)> write;
        const char* expected;
    };
    // The expected hex is tag, length, contents. The 64-bit maximum takes nine bytes, as its top
    // bit calls for a 00 in front, while the 64-bit minimum takes eight, as there the top bit is
    // the sign. 00 00 80 may lose only one 00, because 80 alone would mean -128.
    const Case cases[] = {
        {"zero", [](Writer& w) { w.integer(std::uint64_t{0}); }, "020100"},
        {"127", [](Writer& w) { w.integer(std::uint64_t{127}); }, "02017f"},
        {"128 gets a 00 in front", [](Writer& w) { w.integer(std::uint64_t{128}); }, "02020080"},
        {"u64 max", [](Writer& w) { w.integer(UINT64_MAX); }, "020900ffffffffffffffff"},
        {"-1", [](Writer& w) { w.integer(std::int64_t{-1}); }, "0201ff"},
        {"-128", [](Writer& w) { w.integer(std::int64_t{-128}); }, "020180"},
        {"-129", [](Writer& w) { w.integer(std::int64_t{-129}); }, "0202ff7f"},
        {"i64 min", [](Writer& w) { w.integer(INT64_MIN); }, "02088000000000000000"},
        {"empty magnitude", [](Writer& w) { w.integer_unsigned({}); }, "020100"},
        {"leading zero bytes dropped", [](Writer& w) { w.integer_unsigned(base::Bytes{0, 0, 0x3F}); }, "02013f"},
        {"top bit set", [](Writer& w) { w.integer_unsigned(base::Bytes{0x80, 0x01}); }, "0203008001"},
        {"two's complement made minimal", [](Writer& w) { w.integer_twos_complement(base::Bytes{0xFF, 0xFF, 0x80}); },
         "020180"},
        {"two's complement 00 kept before 80",
         [](Writer& w) { w.integer_twos_complement(base::Bytes{0x00, 0x00, 0x80}); }, "02020080"},
        {"ENUMERATED", [](Writer& w) { w.enumerated(1); }, "0a0101"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Writer w;
        c.write(w);
        EXPECT_EQ(hex_of(std::move(w)), c.expected);
    }
}

TEST(DerWriter, TimeFollowsTheX509RuleAndDropsFractions) {
    struct Case {
        base::UtcTime t;
        // The identifier byte: 0x17 is UTCTime (23) and 0x18 is GeneralizedTime (24), both
        // primitive.
        std::uint8_t tag;
        const char* text;
    };
    // The first four cases surround the limits of 1950 and 2050. The one with 999,999,999
    // nanoseconds must be cut off, not rounded, or it would move into 2050 and change its type.
    // 2048 and 2052 put a leap day on each side of the switch.
    const Case cases[] = {
        {at(1950, 1, 1), 0x17, "500101000000Z"},
        {at(1949, 12, 31, 23, 59, 59), 0x18, "19491231235959Z"},
        {at(2049, 12, 31, 23, 59, 59, 999'999'999), 0x17, "491231235959Z"},
        {at(2050, 1, 1), 0x18, "20500101000000Z"},
        {at(2000, 2, 29, 12, 30, 45), 0x17, "000229123045Z"},
        {at(2048, 2, 29), 0x17, "480229000000Z"},
        {at(2052, 2, 29, 1, 2, 3), 0x18, "20520229010203Z"},
        {at(9999, 12, 31, 23, 59, 59), 0x18, "99991231235959Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Writer w;
        w.time(c.t);
        auto der = std::move(w).finish().value();
        // The texts have 13 or 15 characters, so the header is one tag byte and one length byte.
        // The comparison below skips the same two bytes.
        ASSERT_EQ(der.size(), 2 + std::string_view(c.text).size());
        EXPECT_EQ(der[0], c.tag);
        EXPECT_EQ(base::as_text(base::ByteView(der).subspan(2)), c.text);
        EXPECT_EQ(Reader(der).read_time().value(), c.t.floor_seconds());
        auto peer = openssl_asn1parse(der);
        ASSERT_TRUE(peer.ok) << peer.output;
        EXPECT_EQ(peer.lines.at(0).value, c.text);
    }
    // GeneralizedTime on request, whatever the year (CRL invalidity dates).
    Writer w;
    // 2024 would fit UTCTime, yet the four-digit year is kept. The 0f expected below is the
    // length, 15 characters, and the 500 nanoseconds disappear.
    w.generalized_time(at(2024, 5, 6, 7, 8, 9, 500));
    EXPECT_EQ(hex_of(std::move(w)), "180f" + base::hex_encode(base::as_bytes("20240506070809Z")));
    Writer out_of_range;
    // Unlike time(), utc_time() does not switch type, so the year 2050 is an error.
    out_of_range.utc_time(at(2050, 1, 1));
    EXPECT_FALSE(std::move(out_of_range).finish().has_value());
}

TEST(DerWriter, LengthsGrowAcrossTheirLimits) {
    // The sizes lie on both sides of 128, 256 and 65536, the points where the length field gains a
    // byte.
    for (std::size_t size : {0u, 127u, 128u, 255u, 256u, 65535u, 65536u, 300000u}) {
        SCOPED_TRACE(size);
        base::Bytes payload(size, 0x5A);
        Writer w;
        // Two nested sequences make end() widen a length inside an element that is itself still
        // open. The NULL after the inner one shows that its patched length ends at the right byte.
        w.sequence([&] {
            w.sequence([&] { w.octet_string(payload); });
            w.null();
        });
        auto der = std::move(w).finish().value();
        // Two bytes for the tag and a short length, plus one for each limit reached: 300000 gives
        // 5, namely 04, 83 and three length bytes.
        std::size_t octet_header = 2 + (size >= 128) + (size >= 256) + (size >= 65536);
        Reader top(der);
        auto outer = top.read_sequence().value();
        auto inner = outer.read_sequence().value();
        auto element = inner.read(tag::octet_string).value();
        EXPECT_EQ(element.header_length, octet_header);
        EXPECT_EQ(element.contents().size(), size);
        EXPECT_TRUE(outer.read_null().has_value());
        EXPECT_TRUE(top.expect_end().has_value());
        auto peer = openssl_asn1parse(der);
        // The listing may include the payload, so the failure message is cut to its first 400
        // characters.
        ASSERT_TRUE(peer.ok) << peer.output.substr(0, 400);
        EXPECT_EQ(peer.lines.at(2).length, size);
        EXPECT_EQ(peer.lines.at(2).header_length, octet_header);
        EXPECT_EQ(peer.lines.at(0).length, der.size() - peer.lines.at(0).header_length);
    }
}

TEST(DerWriter, LargeListOfEntriesIsWellFormed) {
    // The shape of a CRL's revoked certificates: 100,000 entries of serial and date.
    constexpr std::size_t entries = 100'000;
    // The first byte, 0x11, is neither zero nor above 0x7F, so nothing is stripped or padded and
    // each serial stays 20 bytes long. Only the last two bytes vary, so serials repeat after
    // 65,536 entries, which does no harm as just their size and number are checked.
    base::Bytes serial(20, 0x11);
    Writer w;
    w.sequence([&] {
        for (std::size_t i = 0; i < entries; ++i) {
            serial[19] = static_cast<std::uint8_t>(i);
            serial[18] = static_cast<std::uint8_t>(i >> 8);
            w.sequence([&] {
                w.integer_unsigned(serial);
                w.time(at(2024, 1, 1));
            });
        }
    });
    auto der = std::move(w).finish().value();
    // Each entry takes 39 bytes: a 2-byte header, 22 for the serial and 15 for the date. That
    // makes 3,900,000 in total, which needs three length bytes.
    EXPECT_EQ(der[1], 0x83);  // a three-byte length
    Reader top(der);
    auto list = top.read_sequence().value();
    std::size_t count = 0;
    while (!list.empty()) {
        auto entry = list.read_sequence().value();
        ASSERT_EQ(entry.read_integer_bytes().value().size(), 20u);
        ASSERT_TRUE(entry.read_time().has_value());
        ++count;
    }
    EXPECT_EQ(count, entries);
    EXPECT_TRUE(top.expect_end().has_value());
}

TEST(DerWriter, SetOfMembersAreSortedByEncoding) {
    Writer w;
    w.set_of([&] {
        w.octet_string(base::Bytes{0xAA, 0xAA});
        w.octet_string(base::Bytes{0xFF});
        w.integer(std::uint64_t{1});
    });
    // The tag decides first, 02 before 04, and then the length byte, so the single FF precedes the
    // longer AA AA although FF is the larger value.
    EXPECT_EQ(hex_of(std::move(w)), "310a020101" "0401ff" "0402aaaa");
    // The [0] IMPLICIT SET OF of request attributes sorts the same way.
    Writer tagged;
    // The two members differ only in their last byte, 04 and 03, and are written in the wrong
    // order on purpose.
    tagged.set_of(Tag::context(0, true), [&] {
        tagged.sequence([&] { tagged.oid("2.5.4.4"); });
        tagged.sequence([&] { tagged.oid("2.5.4.3"); });
    });
    EXPECT_EQ(hex_of(std::move(tagged)), "a00e" "30050603550403" "30050603550404");
}

TEST(DerWriter, TagsInAllForms) {
    Writer w;
    w.explicit_tag(3, [&] { w.null(); });
    w.constructed(Tag::context(0, true), [&] { w.boolean(true); });
    w.primitive(Tag::context(31, false), {});
    w.primitive(Tag::context(200, false), {});
    w.primitive(Tag::application(2, false), {});
    w.raw(base::Bytes{0x05, 0x00});
    // 31 is the first number that does not fit the short form, so it follows 9f as a byte of its
    // own. 200 is 1 * 128 + 72 and becomes 81 48.
    EXPECT_EQ(hex_of(std::move(w)), "a3020500" "a0030101ff" "9f1f00" "9f814800" "4200" "0500");
}

TEST(DerWriter, InvalidValuesAreReportedAndStopTheWriter) {
    struct Case {
        const char* name;
        std::function<void(Writer&)> write;
        const char* description;
    };
    // Each entry breaks one rule. The byte 0x01 with one unused bit has that bit set, and the
    // four-byte UTF-8 sequence is U+1F600, above the U+FFFF limit of BMPString. The last entry
    // calls begin() without end().
    const Case cases[] = {
        {"OID text", [](Writer& w) { w.oid("1.40.3"); },
         "invalid object identifier \"1.40.3\": the second arc must be below 40 under the arcs 0 and 1"},
        {"OID contents", [](Writer& w) { w.oid_contents(base::Bytes{0x2A, 0x80, 0x01}); },
         "invalid object identifier contents: malformed OID"},
        {"PrintableString", [](Writer& w) { w.printable_string("a_b"); },
         "character 0x5f at index 1 is not allowed in PrintableString"},
        {"IA5String", [](Writer& w) { w.ia5_string("caf\xC3\xA9"); },
         "character 0xc3 at index 3 is not allowed in IA5String"},
        {"UTF-8 input", [](Writer& w) { w.utf8_string("\xC3"); }, "text for UTF8String is not valid UTF-8 (byte 0)"},
        {"BMPString beyond the plane", [](Writer& w) { w.bmp_string("\xF0\x9F\x98\x80"); },
         "character beyond the Basic Multilingual Plane cannot be written as BMPString"},
        {"unused bits", [](Writer& w) { w.bit_string(base::Bytes{0x01}, 8); },
         "BIT STRING with 8 unused bits over 1 bytes"},
        {"padding bits", [](Writer& w) { w.bit_string(base::Bytes{0x01}, 1); }, "BIT STRING with non-zero padding bits"},
        {"UTCTime year", [](Writer& w) { w.utc_time(at(1949, 12, 31)); }, "year 1949 cannot be written as UTCTime"},
        {"open element", [](Writer& w) { w.begin(tag::sequence); }, "an element is still open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Writer w;
        // In the open-element case, closing this outer sequence brings the count of open elements
        // from 2 down to 1, which finish() then reports.
        w.sequence([&] {
            c.write(w);
            w.integer(std::uint64_t{1});  // ignored after the error
        });
        // An open element becomes an error only in finish(); the other cases have failed by this
        // point.
        EXPECT_EQ(w.ok(), std::string_view(c.name) == "open element");
        auto der = std::move(w).finish();
        ASSERT_FALSE(der.has_value());
        EXPECT_EQ(der.error().kind(), DerError::Kind::InvalidValue);
        EXPECT_EQ(der.error().description(), c.description);
        EXPECT_EQ(der.error().to_string(), std::string("Encoding error: ") + c.description);
    }
}

TEST(DerWriter, AppendLengthUsesTheShortestForm) {
    // The values surround the limits of the short form and of one length byte, then reach the
    // first lengths that need three and four. 16,777,216 is 2 to the power of 24, so it starts
    // with 84.
    const std::pair<std::size_t, const char*> cases[] = {
        {0, "00"}, {127, "7f"}, {128, "8180"}, {255, "81ff"}, {256, "820100"}, {65536, "83010000"},
        {16'777'216, "8401000000"},
    };
    for (auto [length, expected] : cases) {
        base::Bytes out;
        append_length(out, length);
        EXPECT_EQ(base::hex_encode(out), expected) << length;
    }
}

}  // namespace
}  // namespace drelm::core::der
