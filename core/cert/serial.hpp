#pragma once
// Certificate serial numbers: random 20-byte positive values, their INTEGER encoding and their
// hexadecimal text.

#include <string>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "core/algo/core_error.hpp"
#include "core/der/writer.hpp"

namespace drelm::core::cert {

using algo::CoreError;

inline constexpr std::size_t kSerialNumberLength = 20;

// 20 bytes from the operating system's random source with the top bit of the first byte
// cleared and that byte not zero: a positive INTEGER of exactly 20 octets, whose text is the same
// whether made from these bytes or read back from the certificate.
// Without randomness no certificate may be issued: a failure of the source stops the process
// with a message beginning "Error: ".
base::Bytes generate_serial_number();

// The serialNumber INTEGER of big-endian magnitude bytes (leading zero bytes dropped, a 00 in
// front when the top bit is set). Empty input is refused ("invalid Uint").
base::Result<base::Bytes, CoreError> encode_serial(base::ByteView serial);
base::Result<void, CoreError> write_serial(der::Writer& w, base::ByteView serial);

// Lower-case hexadecimal of the serial bytes, filled on the left with "0" to at least 16
// characters.
std::string serial_to_hex(base::ByteView serial);

}  // namespace drelm::core::cert
