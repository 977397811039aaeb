#pragma once
// The certificate of the CA that signs enrolments, in DER: the external signer's when one is
// configured and its cached certificate reads, else the local CA's cached at start-up. EST
// cacerts answers with it, and EST and SCEP replies carry it beside the issued certificate.

#include <utility>  // before any Asio header

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "acme/enrol/enrol_context.hpp"
#include "base/bytes.hpp"
#include "base/result.hpp"

namespace drelm::acme::enrol {

// The DER of the first PEM block of `text`, its body not parsed further. Errors: "PEM parse
// error: {}" when no block reads (the PEM reader's fault), "Expected CERTIFICATE PEM, got {}"
// when the first block's label is not exactly CERTIFICATE (the label found). Text after the
// first block is ignored.
base::Result<base::Bytes, std::string> pem_to_der(std::string_view text);

// A fresh copy of the CA certificate: the external signer's cached PEM through `pem_to_der`
// (an empty or unreadable one falls through), else the cached local CA's DER, copied under the
// CA mutex (an empty one gives nothing); nothing when neither has one. Never fails and logs
// nothing. It may wait for the CA mutex, which one issuance holds across a signature: call it
// from the blocking pool or where such a wait is acceptable.
std::optional<base::Bytes> get_ca_cert_der(const EnrolContext& context);

// The same for request handlers: the mutex is only tried on the calling thread; when an
// issuance holds it, the copy is made on the blocking pool, so that no request thread waits.
boost::asio::awaitable<std::optional<base::Bytes>> fetch_ca_cert_der(const EnrolContext& context);

}  // namespace drelm::acme::enrol
