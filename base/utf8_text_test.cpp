/*
 * Holds the fault finder and the lossy reading to fixed cases first and then to an independent
 * decoder. The fixed cases pin the fault's message, and with it the index and length, and
 * separately the replaced text. The random test sends its inputs to Python as lines of hex and
 * reads the answers back in the same order, so an input and its answer are matched by position
 * alone.
 */
#include "base/utf8_text.hpp"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "base/encoding.hpp"
#include "base/testing/run_command.hpp"

namespace drelm::base {
namespace {

base::Bytes bytes_of(std::string_view text) { return base::to_bytes(text); }

TEST(Utf8TextTest, FaultsAreTheLongestStartOfAWellFormedSequence) {
    struct Case {
        std::string_view input;
        // The exact to_string() text expected, or nullopt for well-formed input.
        std::optional<std::string_view> fault;
    };
    // Literals are split before a letter such as A because a hex escape takes in every hex digit
    // that follows: \x82A would be one escape, too large for a char.
    const Case cases[] = {
        {"", std::nullopt},
        {"plain", std::nullopt},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x94\x91", std::nullopt},  // é € 🔑
        {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},          // overlong "/"
        {"\xE0\x80\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong, 3 bytes
        {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // surrogate
        {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
        {"\xF5", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"x\xE2\x82" "A", "invalid utf-8 sequence of 2 bytes from index 1"},
        {"\xF0\x9F\x94" "A", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"ok\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
        {"\xF0", "incomplete utf-8 byte sequence from index 0"},
        {"\xE0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // wrong second byte, though cut off
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(base::hex_encode(base::as_bytes(c.input)));
        const auto fault = find_utf8_fault(base::as_bytes(c.input));
        // An assertion, not an expectation: going on after a mismatch could dereference an empty
        // c.fault below.
        ASSERT_EQ(fault.has_value(), c.fault.has_value());
        if (fault) {
            EXPECT_EQ(fault->to_string(), *c.fault);
        }
    }
}

TEST(Utf8TextTest, LossyReadingReplacesEachFaultOnce) {
    // E2 82 is one fault of two bytes and gives one U+FFFD, the two stray 80 bytes are two faults
    // and give two, and the F0 cut off by the end gives the last.
    EXPECT_EQ(utf8_lossy(bytes_of("a\xE2\x82" "b\x80\x80" "c\xF0")), "a\uFFFD" "b\uFFFD\uFFFD" "c\uFFFD");
    EXPECT_EQ(utf8_lossy(bytes_of("\xC3\xA9t\xC3\xA9")), "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(utf8_lossy({}), "");
}

// Python's UTF-8 decoder follows the same substitution practice: hold ours against it on inputs
// crowded with lead, continuation and boundary bytes, and on longer ones where those stand between
// runs of ASCII (read eight bytes at a time).
TEST(Utf8TextTest, AgreesWithPythonOnRandomBytes) {
    const std::uint8_t alphabet[] = {'a', 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                                     0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
    // The fixed seed makes each run test the same inputs, so a failure can be repeated.
    std::mt19937 random(20240229);
    std::vector<base::Bytes> inputs;
    std::ostringstream lines;
    for (int i = 0; i < 600; ++i) {
        const bool long_input = i >= 400;
        // The first 400 inputs have 0 to 8 bytes, the last 200 have 0 to 40.
        base::Bytes input(random() % (long_input ? 41 : 9));
        // In long inputs about three bytes in four are ASCII from 0x30 to 0x6F, which makes runs
        // that can fill an eight-byte block.
        for (auto& b : input)
            b = long_input && random() % 4 != 0 ? static_cast<std::uint8_t>('0' + random() % 64)
                                                : alphabet[random() % std::size(alphabet)];
        lines << base::hex_encode(input) << "\n";
        inputs.push_back(std::move(input));
    }
    // Dropping only the piece after the last newline keeps the blank line of an empty input. An
    // empty result is printed as a dot, since the >> below skips white space and would take the
    // fault for the text. The fault is start:length, with length 0 for a sequence cut off by the
    // end, as in Utf8Fault.
    const std::string script =
        "import sys\n"
        "for line in sys.stdin.read().split('\\n')[:-1]:\n"
        "    data = bytes.fromhex(line)\n"
        "    lossy = data.decode('utf-8', 'replace').encode().hex()\n"
        "    try:\n"
        "        data.decode('utf-8'); fault = '-'\n"
        "    except UnicodeDecodeError as e:\n"
        "        fault = '%d:%d' % (e.start, 0 if e.reason == 'unexpected end of data' else e.end - e.start)\n"
        "    print(lossy or '.', fault)\n";
    const auto result = testing::run_command("printf %s " + testing::shell_quote(lines.str()) +
                                                 " | /usr/bin/python3 -c " + testing::shell_quote(script),
                                             testing::Stderr::Inherited);
    ASSERT_TRUE(result.ok()) << result.output;
    std::istringstream answers(result.output);
    for (const base::Bytes& input : inputs) {
        std::string lossy, fault;
        ASSERT_TRUE(answers >> lossy >> fault);
        SCOPED_TRACE(base::hex_encode(input));
        EXPECT_EQ(base::hex_encode(base::as_bytes(utf8_lossy(input))), lossy == "." ? "" : lossy);
        const auto ours = find_utf8_fault(input);
        EXPECT_EQ(ours ? std::to_string(ours->valid_up_to) + ":" + std::to_string(ours->length) : "-", fault);
    }
}

}  // namespace
}  // namespace drelm::base
