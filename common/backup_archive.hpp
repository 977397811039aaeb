#pragma once
// The backup file and everything its writer, its listing and its restore share: the name, the
// two nested gzip-compressed tar archives (an outer one holding "manifest.json" and
// "data.tar.gz", the data archive holding the files), the manifest and its JSON text, the
// checksums and the encrypted envelope.
//
// The archives are byte-exact on purpose: tar headers carry no owner, no time and no extension
// records, the gzip header has time 0 and operating system 255, so the same files give the same
// data archive on any machine.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "base/time.hpp"
#include "common/common_error.hpp"

namespace drelm::common {

enum class BackupType : std::uint8_t { Full, CaOnly, ConfigOnly, PreUpgrade };

// "Full", "CaOnly", ... as log texts name a kind.
std::string_view backup_type_log_name(BackupType type);
// "full", "caonly", "configonly", "preupgrade" as the manifest holds it.
std::string_view backup_type_manifest_value(BackupType type);
std::optional<BackupType> backup_type_from_manifest_value(std::string_view value);
// "full", "ca", "config", "preupgrade" as file names carry it.
std::string_view backup_type_file_label(BackupType type);

// A name in the state directory that a Full backup takes (a file, or a directory walked whole),
// and whether what it holds counts as sensitive.
struct BackupLocation {
    std::string_view name;
    bool sensitive;
};
std::span<const BackupLocation> full_backup_locations();

struct FileInfo {
    std::string path;      // relative to the state directory, "/"-joined, lossy UTF-8
    std::string checksum;  // of the content
    std::uint64_t size = 0;
    std::optional<std::uint32_t> mode;  // the whole st_mode, file-type bits included
    bool sensitive = false;

    bool operator==(const FileInfo&) const = default;
};

struct BackupManifest {
    std::uint32_t version = 1;
    base::UtcTime created_at;
    std::filesystem::path source_dir;
    std::string drelm_version;
    std::map<std::string, FileInfo> files;  // keyed by FileInfo::path
    std::string checksum;                   // of the data archive's bytes
    bool encrypted = false;
    BackupType backup_type = BackupType::Full;

    bool operator==(const BackupManifest&) const = default;
};

inline constexpr std::string_view kManifestEntry = "manifest.json";
inline constexpr std::string_view kDataEntry = "data.tar.gz";
inline constexpr std::string_view kBackupNameMarker = "drelm_backup_";
inline constexpr std::string_view kEncryptedNameMarker = ".enc";
inline constexpr std::string_view kEnvelopeV2Magic = "DRELM_ENCV2";
inline constexpr std::string_view kEnvelopeMagicPrefix = "DRELM_ENC";

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string compute_checksum(base::ByteView bytes);

// "drelm_backup_{label}_{YYYYmmdd_HHMMSS}[.enc].tar.gz" for a backup started at `started`.
std::string backup_file_name(BackupType type, base::UtcTime started, bool encrypted);

// The manifest's JSON text: two-space indentation, members in their fixed order, no newline at
// the end. A source directory that is not UTF-8 cannot be written (Json).
base::Result<std::string, CommonError> manifest_to_json(const BackupManifest& manifest);

// Reads the manifest strictly: all eight members required, a member given twice refused, others
// ignored; errors are Json with the reader's message and its line and column ("missing field
// `encrypted` at line 9 column 1").
base::Result<BackupManifest, CommonError> manifest_from_json(std::string_view text);

// One gzip member written as it goes: header 1F 8B 08 00 00000000 00 FF, deflate at level 6,
// then the CRC-32 and length trailer.
class GzipWriter {
public:
    GzipWriter();
    ~GzipWriter();
    GzipWriter(const GzipWriter&) = delete;
    GzipWriter& operator=(const GzipWriter&) = delete;

    base::Result<void, CommonError> write(base::ByteView bytes);
    // Ends the member and hands over its bytes; the writer is spent afterwards.
    base::Result<base::Bytes, CommonError> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A tar archive of regular files over a gzip member: a 512-byte ustar header per entry (owner
// and time 0), the content padded to whole blocks, and two zero blocks at the end.
class TarWriter {
public:
    explicit TarWriter(GzipWriter& gzip) : gzip_(gzip) {}

    // `name` in its raw bytes, at most 100 of them; `mode` as the header's seven octal digits.
    base::Result<void, CommonError> add(std::string_view name, std::uint32_t mode, base::ByteView content);
    base::Result<void, CommonError> finish();

private:
    GzipWriter& gzip_;
};

// The 512-byte header of one regular-file entry; Io when the name does not fit.
base::Result<std::array<std::uint8_t, 512>, CommonError> tar_header(std::string_view name, std::uint32_t mode,
                                                                    std::uint64_t size);

// "DRELM_ENCV2" ‖ salt ‖ nonce ‖ AES-256-GCM ciphertext ‖ tag, under a key derived from the
// passphrase with fresh salt and nonce: 55 bytes longer than the plain archive.
base::Result<base::Bytes, CommonError> encrypt_backup(base::ByteView plain_archive, std::string_view passphrase);

}  // namespace drelm::common
