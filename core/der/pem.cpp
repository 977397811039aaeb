/*
 * Writes DER bytes as PEM text and reads such text back. Reading runs through next_block, which
 * skips text ahead of a BEGIN line, gathers the Base64 lines up to END and decodes them joined.
 * pem_decode stops after the first block and does not look at what follows, while pem_decode_all
 * repeats until no BEGIN line is left, both moving one Lines cursor forward. pem_encode writes the
 * label as given, so a caller that wants the text to be readable here passes one that
 * is_valid_pem_label accepts.
 */
#include "core/der/pem.hpp"

#include "base/encoding.hpp"

namespace drelm::core::der {

namespace {

constexpr std::string_view begin_prefix = "-----BEGIN ";
constexpr std::string_view end_prefix = "-----END ";
constexpr std::string_view dashes = "-----";

std::string_view eol(LineEnd e) { return e == LineEnd::CrLf ? "\r\n" : "\n"; }

// Splits text into lines at LF, dropping one CR before each LF.
class Lines {
public:
    // Keeps only a view, as do the lines handed out, so the text must outlive both.
    explicit Lines(std::string_view text) : text_(text) {}
    bool next(std::string_view& line) {
        // A final LF does not produce an extra empty line, and a last line without LF is still
        // returned.
        if (pos_ >= text_.size()) return false;
        auto lf = text_.find('\n', pos_);
        std::size_t end = lf == std::string_view::npos ? text_.size() : lf;
        line = text_.substr(pos_, end - pos_);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos_ = lf == std::string_view::npos ? text_.size() : lf + 1;
        return true;
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// substr stops at the end of s, so a line shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The label of "-----BEGIN <label>-----" or "-----END <label>-----" (prefix already matched).
base::Result<std::string, PemError> boundary_label(std::string_view line, std::string_view prefix) {
    // The size test comes first so that prefix and closing dashes cannot overlap and the substr
    // positions stay in range. "-----BEGIN -----" just passes it, and its empty label is then
    // refused as BadLabel.
    if (line.size() < prefix.size() + dashes.size() || line.substr(line.size() - dashes.size()) != dashes)
        return base::Err(PemError(PemError::Kind::MalformedLine, "malformed PEM boundary line \"" + std::string(line) + "\""));
    std::string label(line.substr(prefix.size(), line.size() - prefix.size() - dashes.size()));
    if (!is_valid_pem_label(label))
        return base::Err(PemError(PemError::Kind::BadLabel, "invalid PEM label \"" + label + "\"", label));
    return label;
}

// The next block from the current line on, or nothing when no BEGIN line is left.
base::Result<std::optional<PemBlock>, PemError> next_block(Lines& lines) {
    std::string_view line;
    while (true) {
        // Running out of text between blocks is not an error at this level; the callers decide
        // whether finding no block is one.
        if (!lines.next(line)) return std::optional<PemBlock>{};
        if (starts_with(line, begin_prefix)) break;
        if (starts_with(line, end_prefix))
            return base::Err(PemError(PemError::Kind::MalformedLine, "PEM END line without BEGIN line"));
        // Anything else outside a block is explanatory text.
    }
    PemBlock block;
    block.label = DRELM_TRY(boundary_label(line, begin_prefix));
    std::string body;
    while (true) {
        if (!lines.next(line))
            return base::Err(PemError(PemError::Kind::MissingEnd, "missing END line for " + block.label, block.label));
        // Has to come before the test for dashes, which an END line would match as well.
        if (starts_with(line, end_prefix)) break;
        // Any other line of dashes, such as the next BEGIN, shows that this block was never
        // closed.
        if (starts_with(line, dashes))
            return base::Err(PemError(PemError::Kind::MissingEnd, "missing END line for " + block.label, block.label));
        // A colon is not a Base64 character, so it marks a header line. "Proc-Type: 4,ENCRYPTED"
        // gets the message about encryption, other headers the general one.
        if (line.find(':') != std::string_view::npos) {
            bool encrypted = line.find("ENCRYPTED") != std::string_view::npos;
            return base::Err(PemError(PemError::Kind::Headers,
                                      encrypted ? "encrypted PEM block " + block.label + " is not supported"
                                                : "PEM headers in " + block.label + " are not supported",
                                      block.label));
        }
        // Joining the lines would make an empty one disappear, so it must be refused before the
        // append.
        if (line.empty())
            return base::Err(PemError(PemError::Kind::BadBase64, "empty line inside PEM block " + block.label,
                                      block.label));
        body.append(line);
    }
    // The END label is validated by itself first, so a badly formed one gives BadLabel rather than
    // LabelMismatch.
    auto end_label = DRELM_TRY(boundary_label(line, end_prefix));
    if (end_label != block.label)
        return base::Err(PemError(PemError::Kind::LabelMismatch,
                                  "END label " + end_label + " does not match BEGIN label " + block.label, block.label));
    if (body.empty())
        return base::Err(PemError(PemError::Kind::EmptyBody, "PEM block " + block.label + " is empty", block.label));
    auto der = base::base64_decode(body);
    if (!der)
        return base::Err(PemError(PemError::Kind::BadBase64,
                                  "invalid Base64 in PEM block " + block.label + ": " + der.error().detail, block.label));
    block.der = std::move(der).value();
    return std::optional<PemBlock>(std::move(block));
}

}  // namespace

std::string PemError::to_string() const { return "PEM parse error: " + detail_; }

bool is_valid_pem_label(std::string_view label) {
    if (label.empty()) return false;
    bool after_separator = true;  // at the start, as after a separator: a label character must come
    for (char c : label) {
        // Printable ASCII without space and hyphen. Bytes from 0x80 up fail whether char is signed
        // (negative) or unsigned (above 0x7E).
        bool label_char = c >= 0x21 && c <= 0x7E && c != '-';
        if (label_char) {
            after_separator = false;
        } else if (c == ' ' || c == '-') {
            // Refuses a separator at the start or right after another: "X509 CRL" passes, "A--B"
            // does not.
            if (after_separator) return false;
            after_separator = true;
        } else {
            return false;
        }
    }
    // Still set when the label ends in a separator, so "A " is refused.
    return !after_separator;
}

std::string pem_body(base::ByteView der, const PemOptions& options) {
    std::string b64 = base::base64_encode(der);
    if (options.line_width == 0) return b64;
    std::string out;
    auto end = eol(options.line_end);
    out.reserve(b64.size() + (b64.size() / options.line_width + 1) * end.size());
    for (std::size_t i = 0; i < b64.size(); i += options.line_width) {
        // The line end goes before every line but the first, so the body does not end with one.
        // 100 characters at width 64 give 64, a line end, then 36.
        if (i != 0) out.append(end);
        out.append(b64, i, options.line_width);
    }
    return out;
}

std::string pem_encode(std::string_view label, base::ByteView der, const PemOptions& options) {
    auto end = eol(options.line_end);
    // The Base64 text is cut into lines straight into the result: every certificate issued is
    // written this way, and a joined body of its own would be one more copy of it.
    const std::string b64 = der.empty() ? std::string() : base::base64_encode(der);
    // Zero only if there is no Base64 text and no line width. The division below is then skipped,
    // and the loop that steps by width does not run because b64 is empty.
    const std::size_t width = options.line_width == 0 ? b64.size() : options.line_width;
    // Rounded up: 100 characters at width 64 give 163 / 64 = 2 lines. The reservation adds two
    // more line ends for the boundary lines.
    const std::size_t lines = width == 0 ? 0 : (b64.size() + width - 1) / width;
    std::string out;
    out.reserve(begin_prefix.size() + end_prefix.size() + 2 * (label.size() + dashes.size()) + b64.size() +
                (lines + 2) * end.size());
    out.append(begin_prefix).append(label).append(dashes).append(end);
    for (std::size_t i = 0; i < b64.size(); i += width) out.append(b64, i, width).append(end);
    out.append(end_prefix).append(label).append(dashes);
    if (options.line_end_after_end) out.append(end);
    return out;
}

base::Result<PemBlock, PemError> pem_decode(std::string_view text) {
    Lines lines(text);
    auto block = DRELM_TRY(next_block(lines));
    if (!block) return base::Err(PemError(PemError::Kind::NoBlock, "no PEM BEGIN line found"));
    return std::move(*block);
}

base::Result<base::Bytes, PemError> pem_decode(std::string_view text, std::string_view expected_label) {
    auto block = DRELM_TRY(pem_decode(text));
    // Only the first block is compared; a later one with the expected label is not searched for.
    if (block.label != expected_label)
        return base::Err(PemError(PemError::Kind::WrongLabel,
                                  "expected label " + std::string(expected_label) + ", got " + block.label, block.label));
    return std::move(block.der);
}

base::Result<std::vector<PemBlock>, PemError> pem_decode_all(std::string_view text) {
    Lines lines(text);
    std::vector<PemBlock> blocks;
    while (true) {
        // An error in one block ends the whole call, and the blocks read before it are not
        // returned.
        auto block = DRELM_TRY(next_block(lines));
        if (!block) break;
        blocks.push_back(std::move(*block));
    }
    // Makes a successful result hold at least one block.
    if (blocks.empty()) return base::Err(PemError(PemError::Kind::NoBlock, "no PEM BEGIN line found"));
    return blocks;
}

}  // namespace drelm::core::der
