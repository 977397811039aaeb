/*
 * Turns collected files into the bytes of a backup and converts its manifest to and from JSON. Tar
 * entries flow from TarWriter straight into a GzipWriter, which gathers the compressed bytes in
 * memory until it is finished. The tar writer must be finished before the gzip writer under it, or
 * the archive lacks its end blocks. An archive can then be wrapped in a passphrase envelope. One
 * table of backup kinds supplies the spellings used in logs, manifests and file names.
 */
#include "common/backup_archive.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <zlib.h>

#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "common/passphrase_encryption.hpp"

namespace drelm::common {

namespace {

// Tar works in blocks of this size: the header fills one, content is padded to a multiple of it,
// and two blocks of zeros end the archive.
constexpr std::size_t kBlock = 512;
// The level is part of the output format, since another one can give different bytes, and so a
// different checksum, for the same files.
constexpr int kDeflateLevel = 6;

// The spellings of one kind, which are not interchangeable: CaOnly is "caonly" in a manifest but
// "ca" in a file name.
struct TypeNames {
    BackupType type;
    std::string_view log_name;
    std::string_view manifest_value;
    std::string_view file_label;
};
// Rows must stay in the order of the BackupType enumerators, because they are looked up by
// position.
constexpr std::array<TypeNames, 4> kTypeNames{{
    {BackupType::Full, "Full", "full", "full"},
    {BackupType::CaOnly, "CaOnly", "caonly", "ca"},
    {BackupType::ConfigOnly, "ConfigOnly", "configonly", "config"},
    {BackupType::PreUpgrade, "PreUpgrade", "preupgrade", "preupgrade"},
}};

// What a backup holds, in this order: everything a restore needs to bring back a working CA.
// Never taken: drelm-acme.env (it holds the lockbox passphrase in clear), bin/ and unit copies.
constexpr std::array<BackupLocation, 24> kLocations{{
    {"ca", true},
    {"tls", true},
    {"accounts", false},
    {"acme-config.json", false},
    {"est-config.json", false},
    {"scep-config.json", false},
    {"ocsp-config.json", false},
    {"api-config.json", false},
    {"web-config.json", false},
    {"config.json", false},
    {"drelm.db", true},
    {"crl", false},
    {"est", true},
    {"scep", true},
    {"ocsp", false},
    {"keystore.db", true},  // the only copy of the CA keys; copied through SQLite, see below
    {"admin", true},
    {"certificates", false},
    {"orders", false},
    {"api-keys.json", false},
    {"api-key-secret", true},
    {"domain-policy.toml", false},
    {"webui-config.json", false},
    {"backup-config.json", false},
}};

// The enumerator's value is the row number, so ConfigOnly, with value 2, gives the third row.
const TypeNames& names_of(BackupType type) { return kTypeNames[static_cast<std::size_t>(type)]; }

// `value` as `digits` zero-padded octal digits followed by NUL, into `field`.
void put_octal(std::uint8_t* field, std::size_t digits, std::uint64_t value) {
    // Digits are filled from the right, three bits at a time: 0644 in seven digits becomes
    // "0000644". Bits that do not fit are dropped, so callers must mask or range-check first, and
    // the field needs one byte more than `digits` for the NUL.
    for (std::size_t i = digits; i-- > 0;) {
        field[i] = static_cast<std::uint8_t>('0' + (value & 7));
        value >>= 3;
    }
    field[digits] = 0;
}

}  // namespace

// The span refers to a constant table, so it stays valid for the life of the program.
std::span<const BackupLocation> full_backup_locations() { return kLocations; }

std::string_view backup_type_log_name(BackupType type) { return names_of(type).log_name; }
std::string_view backup_type_manifest_value(BackupType type) { return names_of(type).manifest_value; }
std::string_view backup_type_file_label(BackupType type) { return names_of(type).file_label; }

// The match is exact: "caonly" is found, while the file label "ca" or the log name "CaOnly" gives
// nothing.
std::optional<BackupType> backup_type_from_manifest_value(std::string_view value) {
    for (const TypeNames& names : kTypeNames)
        if (names.manifest_value == value) return names.type;
    return std::nullopt;
}

std::string compute_checksum(base::ByteView bytes) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return base::hex_encode(base::ByteView(digest.data(), digest.size()));
}

// Fields are zero-padded, so names of one kind sort by time as text; an encrypted Full backup
// started at 07:08:09 ends in "_070809.enc.tar.gz". The resolution is one second, so two backups
// of the same kind and encryption started within one second share a name.
std::string backup_file_name(BackupType type, base::UtcTime started, bool encrypted) {
    const base::CivilTime t = base::to_civil(started);
    return fmt::format("{}{}_{:04}{:02}{:02}_{:02}{:02}{:02}{}.tar.gz", kBackupNameMarker, backup_type_file_label(type),
                       t.year, t.month, t.day, t.hour, t.minute, t.second, encrypted ? kEncryptedNameMarker : "");
}

base::Result<std::string, CommonError> manifest_to_json(const BackupManifest& manifest) {
    nlohmann::ordered_json files = nlohmann::ordered_json::object();
    // Appended to the member list directly: the keys come from a map, so each is new, and the
    // ordered object's own insertion would search every member before it (quadratic in files).
    auto& members = files.get_ref<nlohmann::ordered_json::object_t&>();
    members.reserve(manifest.files.size());
    for (const auto& [key, info] : manifest.files) {
        nlohmann::ordered_json entry;
        entry["path"] = info.path;
        entry["checksum"] = info.checksum;
        entry["size"] = info.size;
        // An unknown mode leaves the member out altogether instead of writing null, and the reader
        // accepts its absence.
        if (info.mode) entry["mode"] = *info.mode;
        entry["sensitive"] = info.sensitive;
        members.emplace_back(key, std::move(entry));
    }
    nlohmann::ordered_json json;
    json["version"] = manifest.version;
    json["created_at"] = base::format_rfc3339(manifest.created_at);
    // The raw bytes go in unconverted, so a directory name that is not UTF-8 makes the dump below
    // throw, which becomes a Json error.
    json["source_dir"] = manifest.source_dir.native();
    json["drelm_version"] = manifest.drelm_version;
    json["files"] = std::move(files);
    json["checksum"] = manifest.checksum;
    json["encrypted"] = manifest.encrypted;
    json["backup_type"] = std::string(backup_type_manifest_value(manifest.backup_type));
    try {
        return json.dump(2);  // strict: text that is not UTF-8 throws
    } catch (const nlohmann::json::exception& e) {
        return base::Err(CommonError::json(e.what()));
    }
}

namespace {

namespace json = base::json;

json::ReadResult<FileInfo> read_file_info(const json::Node& node) {
    FileInfo out;
    // Each row ties a member name to the variable it fills and the function that reads it. Only
    // "mode" may be missing.
    const json::Field fields[] = {
        json::required("path", out.path, json::read_string),
        json::required("checksum", out.checksum, json::read_string),
        json::required("size", out.size, json::read_u64),
        json::optional("mode", out.mode, json::read_u32),
        json::required("sensitive", out.sensitive, json::read_bool),
    };
    DRELM_TRY_VOID(json::read_struct(node, {"FileInfo"}, fields));
    return out;
}

json::ReadResult<std::map<std::string, FileInfo>> read_files(const json::Node& node) {
    if (node.kind != json::Node::Kind::Object) return base::Err(json::invalid_type(node, "a map"));
    std::map<std::string, FileInfo> out;
    for (const json::Node::Member& member : node.members) {
        auto info = read_file_info(member.value);
        if (!info) return base::Err(std::move(info).error());
        // emplace leaves an existing entry alone and reports false, so a repeated key is refused
        // instead of silently replacing the first. The error points at the end of the second key.
        if (!out.emplace(member.key, std::move(info).value()).second)
            return base::Err(json::ReadError{fmt::format("duplicate field `{}`", member.key), member.key_end});
    }
    return out;
}

json::ReadResult<BackupType> read_backup_type(const json::Node& node) {
    // This list must keep the order of kTypeNames: the index found here picks the row there, so
    // "configonly" at index 2 gives ConfigOnly.
    static constexpr std::array<std::string_view, 4> kNames{"full", "caonly", "configonly", "preupgrade"};
    auto index = json::read_variant(node, kNames);
    if (!index) return base::Err(std::move(index).error());
    return kTypeNames[*index].type;
}

json::ReadResult<BackupManifest> read_manifest(const json::Node& node) {
    BackupManifest out;
    // Read as text first, because the field reader fills a string, and turned into a path once the
    // whole struct has been read.
    std::string source_dir;
    const json::Field fields[] = {
        json::required("version", out.version, json::read_u32),
        json::required("created_at", out.created_at, json::read_time),
        json::required("source_dir", source_dir, json::read_string),
        json::required("drelm_version", out.drelm_version, json::read_string),
        json::required("files", out.files, read_files),
        json::required("checksum", out.checksum, json::read_string),
        json::required("encrypted", out.encrypted, json::read_bool),
        json::required("backup_type", out.backup_type, read_backup_type),
    };
    DRELM_TRY_VOID(json::read_struct(node, {"BackupManifest"}, fields));
    out.source_dir = source_dir;
    return out;
}

}  // namespace

base::Result<BackupManifest, CommonError> manifest_from_json(std::string_view text) {
    auto manifest = json::read_document<BackupManifest>(text, read_manifest);
    if (!manifest) return base::Err(CommonError::json(std::move(manifest).error()));
    return std::move(manifest).value();
}

// ---- gzip ----

struct GzipWriter::State {
    // zlib keeps pointers to the stream and to the header record, so neither may move while
    // compression runs. Holding them in a separately allocated State gives them a fixed address.
    z_stream stream{};
    gz_header header{};
    base::Bytes out;
    // Set only when both the deflate setup and the header record were accepted; write and finish
    // refuse to work without it.
    bool ready = false;
    // Set once finish has given `out` away, which blocks further use of the ended stream.
    bool finished = false;

    // Runs deflate until it has no more output for the current input, appending each chunk to
    // `out`. For example, 40000 bytes of pending output take three rounds: 16384, 16384 and 7232.
    base::Result<void, CommonError> pump(int flush) {
        std::array<std::uint8_t, 16384> chunk{};
        for (;;) {
            stream.next_out = chunk.data();
            stream.avail_out = static_cast<uInt>(chunk.size());
            const int rc = deflate(&stream, flush);
            // Z_BUF_ERROR is deliberately not treated as failure: it only means that no progress
            // was possible, as when the previous round filled the chunk exactly and nothing was
            // left.
            if (rc == Z_STREAM_ERROR) return base::Err(CommonError::io("gzip compression failed"));
            out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - stream.avail_out));
            // Without finishing, spare room in the chunk proves that all input was taken, whereas
            // a full chunk may hide more output. When finishing, only Z_STREAM_END counts, because
            // the trailer may still be waiting.
            if (flush == Z_FINISH ? rc == Z_STREAM_END : stream.avail_out != 0) return base::Ok{};
        }
    }
};

// A constructor has no result to return, so a failed setup just leaves `ready` false and shows up
// as an error from the first write or finish.
GzipWriter::GzipWriter() : state_(std::make_unique<State>()) {
    // Window bits 15 + 16: a gzip wrapper. The header record fixes time 0 and OS 255 (unknown),
    // with no name, comment or extra field.
    if (deflateInit2(&state_->stream, kDeflateLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return;
    state_->header.time = 0;
    state_->header.os = 255;
    state_->ready = deflateSetHeader(&state_->stream, &state_->header) == Z_OK;
}

// This also runs after a failed setup, where deflateEnd finds no internal state and merely returns
// an error code.
GzipWriter::~GzipWriter() { deflateEnd(&state_->stream); }

base::Result<void, CommonError> GzipWriter::write(base::ByteView bytes) {
    if (!state_->ready || state_->finished) return base::Err(CommonError::io("gzip writer is not usable"));
    while (!bytes.empty()) {
        // avail_in is 32 bits wide: feed very large inputs in slices.
        const std::size_t slice = std::min<std::size_t>(bytes.size(), 1u << 30);
        // The cast is needed because zlib's input pointer may be declared non-const, though it
        // only reads. The pump consumes the whole slice before returning, so the caller's bytes
        // need not outlive this call.
        state_->stream.next_in = const_cast<Bytef*>(bytes.data());
        state_->stream.avail_in = static_cast<uInt>(slice);
        auto pumped = state_->pump(Z_NO_FLUSH);
        if (!pumped) return pumped;
        bytes = bytes.subspan(slice);
    }
    return base::Ok{};
}

base::Result<base::Bytes, CommonError> GzipWriter::finish() {
    if (!state_->ready || state_->finished) return base::Err(CommonError::io("gzip writer is not usable"));
    // No new input is given; finishing drains what deflate still holds back and appends the
    // trailer.
    state_->stream.next_in = nullptr;
    state_->stream.avail_in = 0;
    auto pumped = state_->pump(Z_FINISH);
    if (!pumped) return base::Err(std::move(pumped).error());
    state_->finished = true;
    return std::move(state_->out);
}

// ---- tar ----

base::Result<std::array<std::uint8_t, 512>, CommonError> tar_header(std::string_view name, std::uint32_t mode,
                                                                    std::uint64_t size) {
    // A name of exactly 100 bytes fills its field with no terminating NUL, which the tar format
    // permits.
    if (name.size() > 100)
        return base::Err(CommonError::io(fmt::format("path too long for a tar header ({} bytes, at most 100): {}",
                                                     name.size(), name)));
    std::array<std::uint8_t, 512> h{};
    std::memcpy(h.data(), name.data(), name.size());
    // The mask keeps 21 bits, exactly seven octal digits, so file-type bits survive: a regular
    // file with mode 0644 is stored as "0100644".
    put_octal(h.data() + 100, 7, mode & 07777777);
    // uid (108) and gid (116) stay NUL.
    if (size < (std::uint64_t{1} << 33)) {
        // Eleven octal digits reach 2^33 - 1, one byte short of 8 GiB; larger sizes take the
        // binary form below.
        put_octal(h.data() + 124, 11, size);
    } else {
        h[124] = 0x80;  // base-256: bytes 125..127 zero, 128..135 the size big-endian
        // The lowest byte goes to 135 and the highest to 128. A size of exactly 2^33 thus puts 2
        // in byte 131 and zeros in the rest.
        for (int i = 0; i < 8; ++i) h[135 - i] = static_cast<std::uint8_t>(size >> (8 * i));
    }
    put_octal(h.data() + 136, 11, 0);  // mtime
    h[156] = 0;                        // typeflag: regular file
    // Magic and version take the form GNU tar writes, "ustar" with two spaces and a NUL.
    std::memcpy(h.data() + 257, "ustar ", 6);
    std::memcpy(h.data() + 263, " ", 2);  // one space, then NUL
    std::uint32_t sum = 0;
    // The sum covers the whole header with its own eight bytes counted as spaces, so it must come
    // after the other fields are set. It can't exceed 512 * 255, which fits easily in seven octal
    // digits.
    for (std::size_t i = 0; i < h.size(); ++i) sum += (i >= 148 && i < 156) ? 0x20 : h[i];
    put_octal(h.data() + 148, 7, sum);
    return h;
}

base::Result<void, CommonError> TarWriter::add(std::string_view name, std::uint32_t mode, base::ByteView content) {
    // The header is built before anything is written, so a name that is too long adds no bytes to
    // the archive.
    auto header = tar_header(name, mode, content.size());
    if (!header) return base::Err(std::move(header).error());
    auto written = gzip_.write(base::ByteView(header->data(), header->size()));
    if (!written) return written;
    written = gzip_.write(content);
    if (!written) return written;
    static constexpr std::array<std::uint8_t, kBlock> kZeros{};
    // Content of 1300 bytes leaves 276 in its last block and gets 236 zeros. Empty content, or
    // content that ends on a block boundary, gets none.
    const std::size_t tail = content.size() % kBlock;
    if (tail != 0) return gzip_.write(base::ByteView(kZeros.data(), kBlock - tail));
    return base::Ok{};
}

base::Result<void, CommonError> TarWriter::finish() {
    static constexpr std::array<std::uint8_t, 2 * kBlock> kEnd{};
    // This ends only the tar layer; the caller still has to finish the gzip writer to get the
    // bytes.
    return gzip_.write(base::ByteView(kEnd.data(), kEnd.size()));
}

// ---- envelope ----

base::Result<base::Bytes, CommonError> encrypt_backup(base::ByteView plain_archive, std::string_view passphrase) {
    auto sealed = encrypt_with_passphrase(passphrase, plain_archive);
    if (!sealed) {
        // Only encryption errors get the prefix; other kinds pass through unchanged, so callers
        // can still tell them apart.
        if (sealed.error().kind() != CommonError::Kind::Encryption) return base::Err(std::move(sealed).error());
        return base::Err(CommonError::encryption("Encryption failed: " + sealed.error().detail()));
    }
    base::Bytes out;
    out.reserve(kEnvelopeV2Magic.size() + sealed->salt.size() + sealed->nonce.size() + sealed->ciphertext.size());
    // No lengths are stored, so a reader must know the sizes of magic, salt and nonce and take
    // them in this order. Salt and nonce stand in clear because they are needed before decryption
    // can begin.
    out.insert(out.end(), kEnvelopeV2Magic.begin(), kEnvelopeV2Magic.end());
    out.insert(out.end(), sealed->salt.begin(), sealed->salt.end());
    out.insert(out.end(), sealed->nonce.begin(), sealed->nonce.end());
    out.insert(out.end(), sealed->ciphertext.begin(), sealed->ciphertext.end());
    return out;
}

}  // namespace drelm::common
