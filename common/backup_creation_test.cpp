/*
 * These tests make real backups in scratch directories and check them with readers that share no
 * code with the writer: Python's tarfile, gzip and cryptography, and the tar and gzip commands. A
 * backup goes from create_backup to the embedded script, which prints a JSON description, and the
 * assertions compare that description with the files the test put in place. Smaller tests pin the
 * tar header fields, the manifest text and the rules by which existing backups are found and
 * ordered. Python 3 must be at /usr/bin/python3, with argon2 and cryptography installed for the
 * encrypted case.
 */
#include "common/backup_creation.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/encoding.hpp"
#include "base/testing/run_command.hpp"
#include "base/testing/scratch_dir.hpp"
#include "common/backup_listing.hpp"
#include "common/lockbox.hpp"

namespace drelm::common {
namespace {

namespace fs = std::filesystem;
using base::testing::run_command;
using base::testing::ScratchDir;
using base::testing::shell_quote;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;

// Reads a backup with Python's own tarfile, gzip and (for an envelope) cryptography and argon2,
// and describes it as JSON: the raw gzip headers, each entry's tar fields and content digest,
// and the manifest text. Independent of our writer in every step.
constexpr std::string_view kReader = R"PY(
import gzip, hashlib, io, json, sys, tarfile
data = open(sys.argv[1], 'rb').read()
out = {'file_size': len(data)}
if data[:11] == b'DRELM_ENCV2':
    from argon2.low_level import hash_secret_raw, Type
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    salt, nonce = data[11:27], data[27:39]
    key = hash_secret_raw(sys.argv[2].encode(), salt, time_cost=3, memory_cost=65536, parallelism=4,
                          hash_len=32, type=Type.ID, version=19)
    data = AESGCM(key).decrypt(nonce, data[39:], None)
    out['plain_size'] = len(data)
def entries(gz):
    listed = []
    with tarfile.open(fileobj=io.BytesIO(gz), mode='r:gz', format=tarfile.GNU_FORMAT) as t:
        for m in t.getmembers():
            body = t.extractfile(m).read() if m.isfile() else b''
            listed.append({'name': m.name, 'mode': m.mode, 'type': m.type.decode(), 'uid': m.uid, 'gid': m.gid,
                           'mtime': m.mtime, 'size': m.size, 'sha256': hashlib.sha256(body).hexdigest(),
                           'text': body.decode('utf-8') if m.name == 'manifest.json' else None})
    return listed
out['gzip_header'] = data[:10].hex()
outer = entries(data)
out['outer'] = outer
with tarfile.open(fileobj=io.BytesIO(data), mode='r:gz') as t:
    inner = t.extractfile('data.tar.gz').read()
out['inner_gzip_header'] = inner[:10].hex()
out['inner_sha256'] = hashlib.sha256(inner).hexdigest()
out['inner_raw'] = gzip.decompress(inner).hex() if len(gzip.decompress(inner)) <= 1024 else None
out['inner'] = entries(inner)
print(json.dumps(out))
)PY";

// Runs kReader over the file and returns what it printed. The passphrase matters only when the
// file starts with the envelope magic, so plain backups use the default.
nlohmann::json read_backup(const fs::path& file, const std::string& passphrase = "") {
    const auto result = run_command("/usr/bin/python3 -c " + shell_quote(std::string(kReader)) + " " +
                                        shell_quote(file.string()) + " " + shell_quote(passphrase),
                                    base::testing::Stderr::Inherited);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so
    // cannot be used in a function that returns one. After a failed run the parse below is still
    // attempted.
    EXPECT_TRUE(result.ok()) << result.output;
    return nlohmann::json::parse(result.output);
}

// Sets the mode with chmod after writing, so it does not depend on the process umask. A failed
// ASSERT here leaves only this helper; the calling test goes on.
void write_file(const fs::path& path, std::string_view text, mode_t mode) {
    base::testing::write_text(path, text);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Returns a reference into `entries`, so the JSON passed in must outlive the result.
const nlohmann::json& entry_named(const nlohmann::json& entries, const std::string& name) {
    for (const auto& e : entries)
        if (e["name"] == name) return e;
    // Static because it is returned by reference; a local would be gone by the time the caller
    // looked at it.
    static const nlohmann::json none;
    ADD_FAILURE() << "no entry " << name;
    return none;
}

// Builds a state directory with one example of each collection rule, backs it up, and follows the
// result through the outer archive, the inner archive, the manifest and finally the restored
// lockbox.
TEST(CreateBackup, AFullBackupHoldsTheCollectedFilesInArchivesThatOtherReadersOpen) {
    ScratchDir state;
    ScratchDir elsewhere;
    write_file(state / "ca/root.key", "root key", 0600);
    write_file(state / "ca/sub/issuing.crt", "issuing", 0640);
    write_file(state / "tls/server.crt", "", 0644);  // empty: a header and no content block
    write_file(state / "accounts/ab/account.json", "{}", 0644);
    write_file(state / "config.json", R"({"type": "root"})", 0644);
    // This and the next entry swap the expected kinds, a file for a directory and a directory for
    // a file. Both must still be collected, so the kind found on disk decides how a location is
    // copied.
    write_file(state / "crl", "a file where the directory would be", 0644);
    write_file(state / "acme-config.json/inner.json", "a directory where a file would be", 0644);
    write_file(state / "orders/o.json", "{}", 0644);
    // Neither this file nor the one under bin/ is a collected location. The exact list of names
    // further down would fail if either got in.
    write_file(state / "drelm-acme.env", "DRELM_LOCKBOX_PASSPHRASE=never collected", 0600);
    write_file(state / "bin/drelm-acme", "never collected", 0755);
    {
        // The inner scope destroys this handle before the backup is made; the stored key is read
        // back from the copy at the end of the test.
        auto lockbox = Lockbox::open(state / "keystore.db", "lockbox pass");
        ASSERT_TRUE(lockbox);
        ASSERT_TRUE(lockbox->store_key("root-ca", base::as_bytes(std::string_view("the CA key")), std::nullopt, std::nullopt));
    }
    // The unusual mode 0604 lets the later mode check tell the target's permissions from those of
    // the link.
    write_file(elsewhere / "target.txt", "linked content", 0604);
    fs::create_symlink(elsewhere / "target.txt", state / "ca/linked.txt");
    fs::create_directories(elsewhere / "dir");
    // Reached only through a symbolic link to a directory. Links to files are followed but links
    // to directories are not, so ca/dirlink/hidden.txt must be missing from the archive.
    write_file(elsewhere / "dir/hidden.txt", "not descended", 0644);
    fs::create_directory_symlink(elsewhere / "dir", state / "ca/dirlink");

    ScratchDir backups;
    write_file(backups / "unrelated.tar.gz", "left alone", 0644);
    // With an empty umask, the 0600 checked below has to come from create_backup itself and cannot
    // be the result of the environment. The umask belongs to the whole process, so it is put back
    // right after the call.
    const mode_t old_umask = ::umask(0);
    // The "nested" directory does not exist yet, and the passphrase comes without `encrypt`: the
    // directory must be created and the result must be readable as a plain archive.
    auto made = create_backup(state.path(), backups / "nested", false, "ignored without encrypt");
    ::umask(old_umask);
    ASSERT_TRUE(made) << made.error().to_string();
    EXPECT_THAT(made->filename().string(), ::testing::MatchesRegex("drelm_backup_full_[0-9]{8}_[0-9]{6}\\.tar\\.gz"));
    struct stat status {};
    ASSERT_EQ(::stat(made->c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(base::testing::read_text(backups / "unrelated.tar.gz"), "left alone");

    const nlohmann::json seen = read_backup(*made);
    // The header carries no file name and its time bytes are zero, so the moment of compression
    // leaves no trace in either gzip stream.
    EXPECT_EQ(seen["gzip_header"], "1f8b08000000000000ff");
    EXPECT_EQ(seen["inner_gzip_header"], "1f8b08000000000000ff");
    ASSERT_EQ(seen["outer"].size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& e = seen["outer"][i];
        // The manifest has to come first: the rest of the test reads it as entry 0 of the outer
        // archive.
        EXPECT_EQ(e["name"], i == 0 ? "manifest.json" : "data.tar.gz");
        EXPECT_EQ(e["mode"], 0644);
        EXPECT_EQ(e["type"], std::string(1, '\0'));  // NUL: a regular file
        EXPECT_EQ(e["uid"], 0);
        EXPECT_EQ(e["mtime"], 0);
    }
    std::vector<std::string> names;
    for (const auto& e : seen["inner"]) names.push_back(e["name"]);
    // Order inside the data archive is left open, but the set is exact: a missing, extra or
    // repeated entry fails.
    EXPECT_THAT(names, UnorderedElementsAreArray({"ca/root.key", "ca/sub/issuing.crt", "ca/linked.txt", "tls/server.crt",
                                                  "accounts/ab/account.json", "acme-config.json/inner.json",
                                                  "config.json", "crl", "keystore.db", "orders/o.json"}));
    // Inner entries keep the regular-file bit 0100000 in the mode field, so a file of mode 0640 is
    // recorded as 0100640. The two outer entries have a bare 0644.
    EXPECT_EQ(entry_named(seen["inner"], "ca/sub/issuing.crt")["mode"], 0100640);
    EXPECT_EQ(entry_named(seen["inner"], "ca/linked.txt")["mode"], 0100604);  // the target's
    EXPECT_EQ(entry_named(seen["inner"], "tls/server.crt")["size"], 0);

    const nlohmann::json manifest = nlohmann::json::parse(std::string(seen["outer"][0]["text"]));
    // Parsed a second time because nlohmann::json sorts its keys; only ordered_json keeps the
    // order in which the manifest was written.
    const auto ordered = nlohmann::ordered_json::parse(std::string(seen["outer"][0]["text"]));
    std::vector<std::string> keys;
    for (const auto& [key, value] : ordered.items()) keys.push_back(key);
    EXPECT_THAT(keys, ElementsAre("version", "created_at", "source_dir", "drelm_version", "files", "checksum",
                                  "encrypted", "backup_type"));
    // The overall checksum covers data.tar.gz as stored, still compressed, so it can be compared
    // before anything in it is unpacked.
    EXPECT_EQ(manifest["checksum"], seen["inner_sha256"]);
    EXPECT_EQ(manifest["source_dir"], state.path().string());
    EXPECT_EQ(manifest["drelm_version"], "0.5.2");
    EXPECT_EQ(manifest["encrypted"], false);
    EXPECT_EQ(manifest["backup_type"], "full");
    // Equal counts, together with the lookup of each archive entry below, show that the manifest
    // and the archive list exactly the same files.
    ASSERT_EQ(manifest["files"].size(), names.size());
    for (const auto& e : seen["inner"]) {
        const auto& info = manifest["files"][std::string(e["name"])];
        EXPECT_EQ(info["path"], e["name"]);
        EXPECT_EQ(info["checksum"], e["sha256"]);
        EXPECT_EQ(info["size"], e["size"]);
        EXPECT_EQ(info["mode"], e["mode"]);
        const std::string name = e["name"];
        // What lies under ca/ or tls/ and the lockbox count as sensitive; accounts, orders, crl
        // and the configuration files do not.
        EXPECT_EQ(info["sensitive"], name.starts_with("ca/") || name.starts_with("tls/") || name == "keystore.db") << name;
    }

    // The lockbox copy is a whole database that opens with the same passphrase and key.
    ScratchDir restored;
    // The first tar writes the inner archive to standard output and the second takes only
    // keystore.db from it, so no intermediate file is needed.
    const auto extracted = run_command("cd " + shell_quote(restored.path().string()) + " && tar -xzOf " +
                                       shell_quote(made->string()) + " data.tar.gz | tar -xzf - keystore.db");
    ASSERT_TRUE(extracted.ok()) << extracted.output;
    auto reopened = Lockbox::open(restored / "keystore.db", "lockbox pass");
    ASSERT_TRUE(reopened);
    auto key = reopened->get_key("root-ca");
    ASSERT_TRUE(key);
    EXPECT_EQ(base::as_text(key->view()), "the CA key");

    // GNU tar and gzip read it as well.
    EXPECT_TRUE(run_command("gzip -t " + shell_quote(made->string())).ok());
    const auto listed = run_command("tar -tvzf " + shell_quote(made->string()));
    EXPECT_TRUE(listed.ok()) << listed.output;
    EXPECT_THAT(listed.output, ::testing::HasSubstr("manifest.json"));
}

// A state directory that does not exist is no error: the backup has both outer entries, an empty
// file list and a checksum that matches its empty data archive.
TEST(CreateBackup, AMissingStateDirectoryStillGivesACompleteEmptyBackup) {
    ScratchDir backups;
    auto made = create_backup(backups / "no-such-state", backups.path(), false, std::nullopt);
    ASSERT_TRUE(made) << made.error().to_string();
    const nlohmann::json seen = read_backup(*made);
    // Each zero byte is two hex digits, hence 2048 characters. The script fills in this field only
    // for inner archives of at most 1024 bytes unpacked.
    EXPECT_EQ(seen["inner_raw"], std::string(2048, '0'));  // the 1024 zero bytes that end a tar archive
    const std::string text = seen["outer"][0]["text"];
    EXPECT_THAT(text, ::testing::HasSubstr("\"files\": {},\n"));
    EXPECT_FALSE(text.ends_with("\n"));
    EXPECT_EQ(nlohmann::json::parse(text)["checksum"], seen["inner_sha256"]);
}

// Decrypts with Python's argon2 and AES-GCM, so the key parameters and the envelope layout are
// checked against an independent implementation.
TEST(CreateBackup, AnEncryptedBackupIsTheEnvelopeOfThePlainArchive) {
    ScratchDir state;
    write_file(state / "ca/root.key", "root key", 0600);
    ScratchDir backups;
    // The space, backslash, quote and dollar sign must reach the key derivation unchanged, and the
    // same characters have to survive the shell on the way to the script.
    auto made = create_backup(state.path(), backups.path(), true, "pass phrase \\ \" $x");
    ASSERT_TRUE(made) << made.error().to_string();
    EXPECT_THAT(made->filename().string(), ::testing::EndsWith(".enc.tar.gz"));
    const nlohmann::json seen = read_backup(*made, "pass phrase \\ \" $x");
    // The envelope adds 55 bytes: 11 of magic, 16 of salt, 12 of nonce and the 16-byte GCM tag.
    // AES-GCM does not pad, so the difference is the same for every length.
    EXPECT_EQ(seen["file_size"], int(seen["plain_size"]) + 55);
    EXPECT_EQ(nlohmann::json::parse(std::string(seen["outer"][0]["text"]))["encrypted"], true);
    EXPECT_EQ(entry_named(seen["inner"], "ca/root.key")["mode"], 0100600);

    // The same archive sealed twice differs: fresh salt and nonce each time.
    const base::Bytes plain = base::to_bytes("the same archive");
    auto a = encrypt_backup(plain, "pw");
    auto b = encrypt_backup(plain, "pw");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), plain.size() + 55);
    EXPECT_NE(*a, *b);
}

// Each case fails at a different stage, and each must leave the backup directory empty, which also
// rules out a leftover temporary file.
TEST(CreateBackup, RefusalsWriteNoFile) {
    struct Case {
        std::string name;
        std::string relative;  // a file made in the state directory
        std::string state_suffix;
        bool encrypt;
        std::string error;
    };
    // The long name is "ca/" plus 98 letters, 101 bytes in all, one more than the name field
    // holds.
    const std::vector<Case> cases = {
        {"encryption without a passphrase", "ca/root.key", "", true, "Encryption error: Passphrase required for encryption"},
        {"a name of 101 bytes", "ca/" + std::string(98, 'n'), "", false, "IO error: path too long for a tar header (101 bytes"},
        {"a state directory that is not UTF-8", "ca/root.key", "/st\xff", false, "JSON error: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        // The suffix is appended as text, not as a path component. "/st\xff" therefore names a
        // subdirectory of the scratch directory, and an empty suffix gives the scratch directory
        // itself.
        const fs::path state = scratch.path().string() + c.state_suffix;
        write_file(state / c.relative, "content", 0600);
        ScratchDir backups;
        auto made = create_backup(state, backups.path(), c.encrypt, std::nullopt);
        ASSERT_FALSE(made);
        EXPECT_THAT(made.error().to_string(), ::testing::StartsWith(c.error));
        EXPECT_TRUE(fs::is_empty(backups.path()));
    }
    // Exactly 100 bytes still fit, without a NUL after them.
    auto header = tar_header(std::string(100, 'n'), 0100600, 3);
    ASSERT_TRUE(header);
    EXPECT_EQ((*header)[99], 'n');
    // Seven octal digits and a NUL. The explicit length 8 keeps that NUL in the expected string.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(header->data()) + 100, 8), std::string("0100600\0", 8));
}

// Header fields against Python's own reading of them, the base-256 size included.
TEST(TarHeader, FieldsAreWhatPythonsTarfileReads) {
    struct Case {
        std::uint32_t mode;
        std::uint64_t size;
    };
    // The size field holds 11 octal digits, so 077777777777 (8589934591) is the largest size that
    // fits. 1 << 33 is one more and is the first to need the base-256 form.
    for (const Case& c : {Case{0100640, 0}, Case{0644, 511}, Case{0100600, 077777777777}, Case{0100600, 1ull << 33}}) {
        SCOPED_TRACE(c.size);
        auto header = tar_header("ca/file", c.mode, c.size);
        ASSERT_TRUE(header);
        // The header contains NUL bytes, which a command-line argument cannot carry, so it travels
        // as hex.
        const std::string hex = base::hex_encode(base::ByteView(header->data(), header->size()));
        const auto read = run_command(
            "/usr/bin/python3 -c " +
            shell_quote("import sys, tarfile; t = tarfile.TarInfo.frombuf(bytes.fromhex(sys.argv[1]), 'utf-8', 'strict');"
                        "print(t.name, t.mode, t.size, t.uid, t.gid, t.mtime, t.type)") +
            " " + hex);
        ASSERT_TRUE(read.ok()) << read.output;  // frombuf checks the header checksum
        // Python prints the mode in decimal, as fmt does here: 0100640 appears as 33184 on both
        // sides.
        EXPECT_EQ(read.output, fmt::format("ca/file {} {} 0 0 0 b'\\x00'\n", c.mode, c.size));
    }
}

// Compares the whole text, so indentation, key order and the missing final newline are fixed as
// well. Version, encrypted and backup_type are not set here and show the struct's defaults.
TEST(ManifestJson, EscapesOnlyWhatJsonRequires) {
    BackupManifest manifest;
    // The second argument is in nanoseconds: 250'000'000 gives the ".250" in created_at.
    manifest.created_at = base::UtcTime::from_unix(1738367999, 250'000'000);
    // Quote, backslash and the control characters 0x01 and 0x1f must be escaped, while 0x7f and
    // the two-byte UTF-8 letter pass through as they are.
    manifest.source_dir = "/srv/\"q\"\\\x01\x1f\x7f\xc3\xa9";
    manifest.drelm_version = "0.5.2";
    manifest.checksum = "c";
    // A file without a mode has no "mode" key in the JSON, rather than a null.
    manifest.files["a\tb"] = FileInfo{.path = "a\tb", .checksum = "x", .size = 2, .mode = std::nullopt, .sensitive = true};
    auto text = manifest_to_json(manifest);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "{\n"
              "  \"version\": 1,\n"
              "  \"created_at\": \"2025-01-31T23:59:59.250Z\",\n"
              "  \"source_dir\": \"/srv/\\\"q\\\"\\\\\\u0001\\u001f\x7f\xc3\xa9\",\n"
              "  \"drelm_version\": \"0.5.2\",\n"
              "  \"files\": {\n"
              "    \"a\\tb\": {\n"
              "      \"path\": \"a\\tb\",\n"
              "      \"checksum\": \"x\",\n"
              "      \"size\": 2,\n"
              "      \"sensitive\": true\n"
              "    }\n"
              "  },\n"
              "  \"checksum\": \"c\",\n"
              "  \"encrypted\": false,\n"
              "  \"backup_type\": \"full\"\n"
              "}");
}

TEST(ListBackups, NamesDecideAndTheNewestComesFirst) {
    ScratchDir dir;
    // Each file contains its own name, so its size is the length of the name: 40 for a plain
    // backup, 44 with ".enc". The modification time is set explicitly so that the order does not
    // depend on how fast the test runs.
    const auto touch = [&](const std::string& name, std::int64_t mtime) {
        write_file(dir / name, name, 0600);
        const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), times, 0), 0);
    };
    touch("drelm_backup_full_20250101_020000.tar.gz", 1000);
    touch("drelm_backup_full_20250102_020000.enc.tar.gz", 3000);
    touch("drelm_backup_full_20240101_020000.tar.gz", 5000);  // touched later: first, whatever its name says
    touch("backup.tar.gz", 9000);
    // A directory whose name carries the marker must not be listed.
    fs::create_directory(dir / "drelm_backup_dir");
    // The link qualifies by its own name but takes size and time from its target: 13 bytes and
    // time 9000, which puts it first. The target itself is not listed, as its name lacks the
    // marker.
    fs::create_symlink(dir / "backup.tar.gz", dir / "drelm_backup_link.tar.gz");
    auto listed = list_backups(dir.path());
    ASSERT_TRUE(listed);
    std::vector<std::string> seen;
    for (const BackupInfo& info : *listed)
        seen.push_back(info.path.filename().string() + (info.encrypted ? " enc" : "") + " " + std::to_string(info.size));
    EXPECT_THAT(seen, ElementsAre("drelm_backup_link.tar.gz 13", "drelm_backup_full_20240101_020000.tar.gz 40",
                                  "drelm_backup_full_20250102_020000.enc.tar.gz enc 44",
                                  "drelm_backup_full_20250101_020000.tar.gz 40"));
    // The file name decides, not the directory's.
    ScratchDir parent;
    write_file(parent / "kept.enc/drelm_backup_full_20250101_020000.tar.gz", "plain", 0600);
    write_file(parent / "kept.enc/copy.tar.gz", "not a backup by name", 0600);
    auto in_enc = list_backups(parent / "kept.enc");
    ASSERT_TRUE(in_enc);
    ASSERT_EQ(in_enc->size(), 1u);
    EXPECT_FALSE(in_enc->front().encrypted);

    // A directory that does not exist gives success with an empty list, not an error.
    auto missing = list_backups(dir / "absent");
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->empty());
}

}  // namespace
}  // namespace drelm::common
