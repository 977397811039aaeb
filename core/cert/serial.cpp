#include "core/cert/serial.hpp"

#include <algorithm>

#include "base/encoding.hpp"
#include "base/random.hpp"
#include "core/cert/x509_types.hpp"

namespace drelm::core::cert {

using base::Err;

base::Bytes generate_serial_number() {
    base::Bytes serial(kSerialNumberLength);
    base::fill_random_or_exit(serial);
    // A first byte of zero would be dropped by the INTEGER's minimal encoding, and the serial's
    // text here would then differ from the text read back from the certificate (the key of
    // revocations and database rows): the first byte is drawn again until it is not zero.
    serial[0] &= 0x7F;
    while (serial[0] == 0) {
        base::fill_random_or_exit(std::span<std::uint8_t>(serial.data(), 1));
        serial[0] &= 0x7F;
    }
    return serial;
}

base::Result<void, CoreError> write_serial(der::Writer& w, base::ByteView serial) {
    if (serial.empty()) return Err(CoreError::encoding("invalid Uint"));
    w.integer_unsigned(serial);
    return {};
}

base::Result<base::Bytes, CoreError> encode_serial(base::ByteView serial) {
    der::Writer w;
    DRELM_TRY_VOID(write_serial(w, serial));
    auto out = std::move(w).finish();
    if (!out.has_value()) return Err(encoding_error_from_der(out.error()));
    return std::move(out).value();
}

std::string serial_to_hex(base::ByteView serial) {
    std::string hex = base::hex_encode(serial);
    if (hex.size() < 16) hex.insert(0, 16 - hex.size(), '0');
    return hex;
}

}  // namespace drelm::core::cert
