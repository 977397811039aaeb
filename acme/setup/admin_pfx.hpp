#pragma once
// The PKCS#12 file handed to an administrator: key, certificate and CA certificate under one
// password, in the form browsers and certificate stores of every age import (RFC 7292 with
// SHA-1 key derivation, 40-bit RC2 over the certificates, triple DES over the key, an HMAC-SHA1
// MAC, 2048 iterations each).

#include <string_view>

#include "acme/engine/acme_error.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"

namespace drelm::acme::setup {

inline constexpr std::string_view kAdminFriendlyName = "DRELM Admin";
inline constexpr int kAdminPfxIterations = 2048;

// The PFX bytes: version 3; an encrypted SafeContents with the admin certificate (friendlyName,
// localKeyId = SHA-1 of its DER) and the CA certificate, then a plain SafeContents with the
// shrouded key (friendlyName, localKeyId). `private_key` is PKCS#8 for the classical algorithms
// and goes into the key bag as it is for any other. Each of the three uses draws its own 8-byte
// salt. Any failure is `Internal` "PFX build failed".
base::Result<base::Bytes, engine::AcmeError> build_admin_pfx(base::ByteView private_key, base::ByteView certificate_der,
                                                             base::ByteView ca_certificate_der, std::string_view password);

}  // namespace drelm::acme::setup
