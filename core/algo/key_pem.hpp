#pragma once
// PEM framing of private keys. Unlike the general PEM codec, neither direction leaves a copy of
// the key or of its Base64 text in freed memory: the key material lives in wiped buffers only.

#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "core/algo/core_error.hpp"

namespace drelm::core::algo {

// "-----BEGIN <label>-----", the Base64 of `der` in lines of 64 characters, the END line;
// every line ended by a line feed.
base::SecretString encode_private_key_pem(std::string_view label, const base::SecretBytes& der);

struct PrivateKeyPem {
    std::string label;
    base::SecretBytes der;
};

// The first PEM block of `text` (text around it is skipped). Errors: InvalidPem for a missing
// block or END line, a label mismatch, header lines, or bad Base64; Decoding "encrypted private
// keys are not supported" for a block whose headers announce encryption.
base::Result<PrivateKeyPem, CoreError> decode_private_key_pem(std::string_view text);

}  // namespace drelm::core::algo
