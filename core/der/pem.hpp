#pragma once
// PEM framing (RFC 7468): DER bytes between "-----BEGIN <label>-----" and "-----END <label>-----"
// lines as Base64. Encoding writes 64-character lines with the line end the caller asks for;
// decoding is strict inside a block (exact boundary lines, matching labels, the label
// characters RFC 7468 allows, canonical Base64 with line breaks only between lines) and skips
// explanatory text outside blocks.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace drelm::core::der {

enum class LineEnd { Lf, CrLf };

struct PemOptions {
    LineEnd line_end = LineEnd::CrLf;
    bool line_end_after_end = true;  // whether the END line is followed by a line end
    std::size_t line_width = 64;     // Base64 characters per line; 0 puts the body on one line
};

// Certificates and certificate requests: CRLF after every line, the END line included.
inline constexpr PemOptions pem_crlf{LineEnd::CrLf, true, 64};
// CRLs: LF only, nothing after the END line.
inline constexpr PemOptions pem_crl{LineEnd::Lf, false, 64};
// Keys and other files: LF after every line.
inline constexpr PemOptions pem_lf{LineEnd::Lf, true, 64};

// The label must be valid (see is_valid_pem_label); an invalid one is a programming error and
// is written as given.
std::string pem_encode(std::string_view label, base::ByteView der, const PemOptions& options = pem_crlf);

// Base64 body lines alone, joined by the line end, without a final one.
std::string pem_body(base::ByteView der, const PemOptions& options = pem_crlf);

class PemError {
public:
    enum class Kind {
        NoBlock,        // no BEGIN line
        MalformedLine,  // a boundary line that is not exactly "-----BEGIN x-----"/"-----END x-----"
        BadLabel,       // a label with characters RFC 7468 does not allow
        MissingEnd,     // BEGIN without END
        LabelMismatch,  // END label differs from BEGIN label
        BadBase64,      // body that is not canonical Base64 in lines
        EmptyBody,      // a block without contents
        Headers,        // RFC 1421 headers inside the block ("Proc-Type: 4,ENCRYPTED" of legacy encrypted keys)
        WrongLabel,     // a label other than the one the caller expects
    };

    PemError(Kind kind, std::string detail, std::string label = {})
        : kind_(kind), detail_(std::move(detail)), label_(std::move(label)) {}

    Kind kind() const noexcept { return kind_; }
    // "missing END line for CERTIFICATE", "expected label CERTIFICATE, got X509 CERTIFICATE"
    const std::string& detail() const noexcept { return detail_; }
    // The label of the block at fault, when one was read (for WrongLabel: the label found).
    const std::string& label() const noexcept { return label_; }
    // "PEM parse error: {detail}"
    std::string to_string() const;

    bool operator==(const PemError&) const = default;

private:
    Kind kind_;
    std::string detail_;
    std::string label_;
};

struct PemBlock {
    std::string label;
    base::Bytes der;
};

// RFC 7468 label: printable ASCII other than '-', single '-' or blanks between words, not empty.
bool is_valid_pem_label(std::string_view label);

// The first block of the text.
base::Result<PemBlock, PemError> pem_decode(std::string_view text);
// The first block, whose label must be exactly `expected_label` (else WrongLabel naming the
// label found).
base::Result<base::Bytes, PemError> pem_decode(std::string_view text, std::string_view expected_label);
// Every block in order (certificate bundles); at least one. Any faulty block fails the whole.
base::Result<std::vector<PemBlock>, PemError> pem_decode_all(std::string_view text);

}  // namespace drelm::core::der
