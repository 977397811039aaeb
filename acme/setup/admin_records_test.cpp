/*
 * Checks the admin record functions against exact text and real files in a scratch directory. A
 * fixed bundle and a fixed creation time feed the tests of file names, record layout, writing and
 * revoking, so the expected strings can be spelled out in full. The listing test writes its own
 * JSON files to cover malformed and mistyped records.
 */
#include "acme/setup/admin_records.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/testing/scratch_dir.hpp"

namespace drelm::acme::setup {
namespace {

using base::testing::ScratchDir;
using nlohmann::json;

// The values only have to be recognizable: the hashes reappear literally in the expected JSON, and
// the PFX bytes are compared with the file but not parsed.
AdminCertBundle sample_bundle() {
    AdminCertBundle bundle;
    bundle.serial_hex = "0a1b";
    bundle.expires_at = 1767225600;
    bundle.renewal_after = 1760000000;
    bundle.password_hash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA";
    bundle.recovery_code_hash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$Y29kZQ";
    bundle.pfx = {0x30, 0x03, 0x02, 0x01, 0x03};
    return bundle;
}

const base::UtcTime kCreated = base::UtcTime::from_unix(1741064767);  // 2025-03-04T05:06:07Z

TEST(AdminFileStem, CleansLowerCasesAndStampsTheName) {
    struct Case {
        const char* cn;
        const char* stem;
    };
    // The cases cover removed spaces, a removed path prefix with accented letters kept and
    // lower-cased, and a name with nothing left, where only "_" and the time stamp remain.
    for (const Case& c : {Case{"Ops Team 1", "opsteam1_20250304050607"},
                          Case{"../Évé-Ops_2", "évé-ops_2_20250304050607"},
                          Case{"!!! ...", "_20250304050607"}})
        EXPECT_EQ(admin_file_stem(c.cn, kCreated), c.stem) << c.cn;
}

TEST(AdminRecord, IsWrittenWithSortedKeysNullOrgAndNoFinalNewline) {
    const std::string text =
        encode_admin_record(admin_record("Ops Team 1", std::nullopt, AccessLevel::Operator, sample_bundle(), kCreated));
    // Comparing the whole text pins the key order, the indentation, the null organization and the
    // missing final newline at once.
    EXPECT_EQ(text,
              "{\n"
              "  \"access_level\": \"Operator\",\n"
              "  \"cn\": \"Ops Team 1\",\n"
              "  \"created\": \"2025-03-04T05:06:07+00:00\",\n"
              "  \"expires_at\": 1767225600,\n"
              "  \"org\": null,\n"
              "  \"password_hash\": \"$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$aGFzaA\",\n"
              "  \"recovery_code_hash\": \"$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$Y29kZQ\",\n"
              "  \"renewal_after\": 1760000000,\n"
              "  \"revoked\": false,\n"
              "  \"serial\": \"0a1b\"\n"
              "}");
}

TEST(SuperadminRecord, KeepsAnEmptyOrganizationAsATextAndHasNoLevelOrRevocation) {
    // The extra 250'000'000 nanoseconds show that a fraction is printed as ".250"; the
    // whole-second time in the previous test prints none.
    const json record = superadmin_record("", sample_bundle(), base::UtcTime::from_unix(1741064767, 250'000'000));
    EXPECT_EQ(record["type"], "superadmin");
    EXPECT_EQ(record["cn"], "DRELM SuperAdmin");
    EXPECT_EQ(record["org"], "");
    EXPECT_EQ(record["created"], "2025-03-04T05:06:07.250+00:00");
    EXPECT_FALSE(record.contains("access_level"));
    EXPECT_FALSE(record.contains("revoked"));
    const std::string text = encode_admin_record(record);
    EXPECT_LT(text.find("\"serial\""), text.find("\"type\"")) << "type sorts last";
}

TEST(AdminFiles, PfxIs0600FromTheStartAndRevocationKeepsEveryKey) {
    ScratchDir dir;
    const auto pfx = dir / "a.pfx";
    const auto record_path = dir / "a.json";
    const json record = admin_record("cn", std::string("Org"), AccessLevel::Admin, sample_bundle(), kCreated);
    ASSERT_TRUE(write_admin_files(pfx, record_path, sample_bundle().pfx, record));
    struct stat st {};
    ASSERT_EQ(::stat(pfx.c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions to compare.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(dir.read("a.pfx"), sample_bundle().pfx);

    ASSERT_TRUE(revoke_admin_record(record_path, base::UtcTime::from_unix(1741064800)));
    json revoked = json::parse(dir.read_text("a.json"));
    EXPECT_EQ(revoked["revoked"], true);
    EXPECT_EQ(revoked["revoked_at"], "2025-03-04T05:06:40+00:00");
    // Revocation changes "revoked" and adds "revoked_at". With the first removed from both sides
    // and the second from the revoked record, everything else must match.
    revoked.erase("revoked");
    revoked.erase("revoked_at");
    json before = record;
    before.erase("revoked");
    EXPECT_EQ(revoked, before);

    // The parent directory does not exist, so the PFX write fails first and its message is the one
    // returned.
    auto missing_dir = write_admin_files(dir / "absent" / "b.pfx", dir / "absent" / "b.json", {}, record);
    ASSERT_FALSE(missing_dir);
    EXPECT_NE(missing_dir.error().find("Failed to create sensitive file"), std::string::npos) << missing_dir.error();
}

TEST(ListAdminRecords, ReadsOnlyJsonRecordsWithTheShownDefaults) {
    ScratchDir dir;
    dir.write("a_1.json", R"({"cn":"alice","serial":"01","access_level":"Viewer","expires_at":1767225600,"revoked":true})");
    // Both values have the wrong type, so the record is still listed but shows the defaults.
    dir.write("b_2.json", R"({"expires_at":"2026-01-01","revoked":"yes"})");
    // This file does not parse, and the next one holds an array rather than an object; both are
    // left out.
    dir.write("c_3.json", "not json");
    dir.write("d_4.json", "[1,2]");
    // Valid JSON under another extension, to show that the extension decides what is read.
    dir.write("a_1.pfx", "{\"cn\":\"never read\"}");
    dir.write("e_5.json", R"({"expires_at":1.5e9})");
    const auto records = list_admin_records(dir.path());
    // Of the six files, a_1, b_2 and e_5 remain, in name order, as indexes 0 to 2.
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].cn, "alice");
    EXPECT_EQ(records[0].serial, "01");
    EXPECT_EQ(records[0].access_level, "Viewer");
    EXPECT_EQ(records[0].expires, "2026-01-01");
    EXPECT_TRUE(records[0].revoked);
    EXPECT_EQ(records[1].cn, "Unknown");
    EXPECT_EQ(records[1].serial, "Unknown");
    EXPECT_EQ(records[1].access_level, "Admin");
    EXPECT_EQ(records[1].expires, "Unknown");
    EXPECT_FALSE(records[1].revoked);
    EXPECT_EQ(records[2].expires, "Unknown") << "a non-integer number";
    // A missing directory counts as having no records, not as an error.
    EXPECT_TRUE(list_admin_records(dir / "absent").empty());
}

}  // namespace
}  // namespace drelm::acme::setup
