// Proposed infrastructure actions: every field always written, absent optionals as null;
// sizes are u64, counts and hours u32, money amounts texts, the content hash an array of
// small integers and the environment a text map.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "schema_agent/infrastructure_actions.hpp"
#include "schema_agent/support/records.hpp"
#include "schema_base/support/conformance.hpp"

namespace morvane::schema_agent {
namespace {

using schema_base::testing::ConformanceCase;
using schema_base::testing::check_conformance;
using namespace testing;

// Two entries, so that the environment in the shell command sample is a map with more than one
// key.
const std::map<std::string, std::string> TWO_VARIABLES = {{"HOME", "/root"}, {"PATH", "/bin"}};

// Each case names the struct as the refusals further down print it, then gives a sample in
// declaration order and the number of fields. The samples set every field to something other than
// its default, because a field left at its default looks the same as one that was lost. Keep to
// that when a field is added, and raise the count with it.
TEST(InfrastructureActions, ConformToTheSharedRules) {
    check_conformance(ConformanceCase<ShellCommandAction>{
        "struct ShellCommandAction", {"ls", "/tmp", TWO_VARIABLES, "h1", true, "look"}, 6});
    // The hash bytes 0 and ff cover both widths that a small integer takes here: 00 is one byte,
    // while ff needs two, 18 ff.
    check_conformance(ConformanceCase<FileWriteAction>{
        "struct FileWriteAction", {"/a", "hi", 2, {0, 0xff}, true, "+hi"}, 6});
    check_conformance(
        ConformanceCase<FileDeleteAction>{"struct FileDeleteAction", {"/tmp", true, 9, true, "clean"}, 5});
    check_conformance(ConformanceCase<GitCommitAction>{
        "struct GitCommitAction", {"r", "main", "fix", {"a.c", "b.c"}, "2 files", "@@"}, 6});
    check_conformance(
        ConformanceCase<GitPushAction>{"struct GitPushAction", {"r", "main", "origin", {"c1"}, true}, 5});
    check_conformance(ConformanceCase<KubeApplyAction>{
        "struct KubeApplyAction", {"c", "ns", "Pod", "p", "kind: Pod", "+x"}, 6});
    check_conformance(
        ConformanceCase<KubeDeleteAction>{"struct KubeDeleteAction", {"c", "ns", "Pod", "p", true, "gone"}, 6});
    check_conformance(ConformanceCase<DnsChangeAction>{
        "struct DnsChangeAction", {"a.org", "A", "www", "1.1.1.1", "2.2.2.2", "dns"}, 6});
    check_conformance(
        ConformanceCase<CronJobAction>{"struct CronJobAction", {"nightly", "0 0 * * *", "run", "why", true}, 5});
    check_conformance(
        ConformanceCase<SecretUpdateAction>{"struct SecretUpdateAction", {"s", "ns", {"a", "b"}, "rotate"}, 4});
    // The last four fields are optional and all are present. The hours are a present 0, which has
    // to stay distinct from an absent value.
    check_conformance(ConformanceCase<AccessGrantAction>{
        "struct AccessGrantAction", {"db", "bob", "t", "read", 0u, "ssh-ed25519 A", "k", "viewer"}, 8});
    // The rate and the spending limit keep their trailing zeros, "2.50" and "100.00", which a
    // number would lose.
    check_conformance(ConformanceCase<CloudComputeAction>{
        "struct CloudComputeAction",
        {"aws", "p4d", "a100", 8, 500, "2.50", 24, "100.00", "ubuntu", "key1", "us-east-1"},
        11});
}

// Each case gives the whole record in hex and its length in bytes. Fields follow their declaration
// order and are not sorted: working_directory, a 17-byte key (71), comes before the shorter
// environment (6b). The first byte counts the entries, so a6 stands for six. An empty text is 60,
// an empty array 80, an empty map a0, zero 00, false f4 and an absent optional f6. Nothing is left
// out, so a new field changes both the first byte and the length.
TEST(InfrastructureActions, WriteTheirDefaults) {
    check_defaults({
        default_case<ShellCommandAction>("shell command",
            "a6 67 636f6d6d616e64 60 71 776f726b696e675f6469726563746f7279 60 6b 656e7669726f6e6d656e74 a0"
            " 6b 7461726765745f686f7374 60 6e 69735f6465737472756374697665 f4 67 707572706f7365 60", 80),
        default_case<FileWriteAction>("file write",
            "a6 64 70617468 60 6f 636f6e74656e745f70726576696577 60 72 636f6e74656e745f73697a655f6279746573 00"
            " 6c 636f6e74656e745f68617368 80 6b 69735f6e65775f66696c65 f4 64 64696666 f6", 77),
        default_case<FileDeleteAction>("file delete",
            "a5 64 70617468 60 6c 69735f6469726563746f7279 f4 6a 73697a655f6279746573 00"
            " 6b 7265636f76657261626c65 f4 67 707572706f7365 60", 55),
        default_case<GitCommitAction>("git commit",
            "a6 6a 72 65 70 6f 73 69 74 6f 72 79 60 66 62 72 61 6e 63 68 60 6e 63 6f 6d 6d 69 74 5f 6d 65 73 73 61"
            " 67 65 60 6d 66 69 6c 65 73 5f 63 68 61 6e 67 65 64 80 6c 64 69 66 66 5f 73 75 6d 6d 61 72 79 60 69 66"
            " 75 6c 6c 5f 64 69 66 66 f6", 77),
        default_case<GitPushAction>("git push",
            "a5 6a 72 65 70 6f 73 69 74 6f 72 79 60 66 62 72 61 6e 63 68 60 66 72 65 6d 6f 74 65 60 6a 63 6f 6d 6d"
            " 69 74 5f 69 64 73 80 6a 66 6f 72 63 65 5f 70 75 73 68 f4", 53),
        default_case<KubeApplyAction>("cluster apply",
            "a6 67 63 6c 75 73 74 65 72 60 69 6e 61 6d 65 73 70 61 63 65 60 6d 72 65 73 6f 75 72 63 65 5f 6b 69 6e"
            " 64 60 6d 72 65 73 6f 75 72 63 65 5f 6e 61 6d 65 60 6d 6d 61 6e 69 66 65 73 74 5f 79 61 6d 6c 60 64 64"
            " 69 66 66 f6", 72),
        default_case<KubeDeleteAction>("cluster delete",
            "a6 67 63 6c 75 73 74 65 72 60 69 6e 61 6d 65 73 70 61 63 65 60 6d 72 65 73 6f 75 72 63 65 5f 6b 69 6e"
            " 64 60 6d 72 65 73 6f 75 72 63 65 5f 6e 61 6d 65 60 67 63 61 73 63 61 64 65 f4 67 70 75 72 70 6f 73 65"
            " 60", 69),
        default_case<DnsChangeAction>("DNS change",
            "a6 66 646f6d61696e 60 6b 7265636f72645f74797065 60 6b 7265636f72645f6e616d65 60 69 6f6c645f76616c7565 60"
            " 69 6e65775f76616c7565 60 6c 646e735f70726f7669646572 60", 71),
        default_case<CronJobAction>("cron job",
            "a5 64 6e 61 6d 65 60 68 73 63 68 65 64 75 6c 65 60 67 63 6f 6d 6d 61 6e 64 60 67 70 75 72 70 6f 73 65"
            " 60 67 65 6e 61 62 6c 65 64 f4", 44),
        default_case<SecretUpdateAction>("secret update",
            "a4 6b 73 65 63 72 65 74 5f 6e 61 6d 65 60 69 6e 61 6d 65 73 70 61 63 65 60 6c 6b 65 79 73 5f 63 68 61"
            " 6e 67 65 64 80 67 70 75 72 70 6f 73 65 60", 48),
        default_case<AccessGrantAction>("access grant",
            "a8 6d 7461726765745f73797374656d 60 69 7072696e636970616c 60 68 7265736f75726365 60"
            " 6f 70726976696c6567655f6c6576656c 60 6e 6475726174696f6e5f686f757273 f6 67 7373685f6b6579 f6"
            " 6c 6170695f6b65795f6e616d65 f6 69 726261635f726f6c65 f6", 104),
        default_case<CloudComputeAction>("cloud compute",
            "ab 68 70726f7669646572 60 6d 696e7374616e63655f74797065 60 68 6770755f74797065 60 69 6770755f636f756e74 00"
            " 67 6469736b5f6762 00 6b 686f75726c795f72617465 60 72 6d61785f6475726174696f6e5f686f757273 00"
            " 6f 6d61785f746f74616c5f7370656e64 60 65 696d616765 60 6a 7373685f6b65795f6964 60 66 726567696f6e 60", 133),
    });
    // The default case can only show f4 for this flag. It is the last field of the record, so its
    // value is the last byte written, and true has to end the hex text with f5.
    CronJobAction enabled;
    enabled.enabled = true;
    EXPECT_EQ(written(enabled).substr(written(enabled).size() - 2), "f5");
}

// An integer or a length up to 23 fits in the head byte; above that, one, two, four or eight bytes
// follow. The values here sit on or near those limits, so an encoder that chose a wider form than
// needed would not give the expected bytes.
TEST(InfrastructureActions, WriteEachValueInItsWidth) {
    std::vector<std::uint8_t> all_ff(32, 0xff);
    // The array head is 98 20, for 32 elements, and each ff takes two bytes, 18 ff. That makes 66
    // bytes for the value, where a byte string of the same content would take 34.
    std::string hash_ff = "98 20";
    for (int i = 0; i < 32; ++i) hash_ff += " 18 ff";
    // 24 is the first count that no longer fits in the head byte, so the array starts with 98 18.
    std::vector<std::string> texts_24(24, "t");
    // These helpers set only the field under test and leave the others at their defaults, so that
    // one entry at a time is in question.
    auto shell = [](std::map<std::string, std::string> environment) {
        ShellCommandAction a;
        a.environment = std::move(environment);
        return a;
    };
    // The initializer is positional and relies on the order path, preview, size, hash, new-file
    // flag, diff. Passing {} as the diff means an absent optional, and passing "" means a present
    // empty text.
    auto file_write = [](std::vector<std::uint8_t> hash, std::uint64_t size, std::optional<std::string> diff) {
        return FileWriteAction{"", "", size, std::move(hash), false, std::move(diff)};
    };
    auto secret = [](std::vector<std::string> keys) { return SecretUpdateAction{"", "", std::move(keys), ""}; };
    // The optional parameter lets one helper produce both no hours (f6) and zero hours (00).
    auto grant = [](std::optional<std::uint32_t> hours) {
        AccessGrantAction a;
        a.duration_hours = hours;
        return a;
    };
    // 5000000000 is hex 12a05f200, too large for four bytes, so it is written as 1b with eight. 17
    // hex is 23, the last value that fits in one byte, while 24 hours already need 18 18. The
    // expected bytes for 24 keys stop after the first text. Those for the GPU count run on through
    // disk_gb (19 01 f4 is 500) and hourly_rate, which also pins the order of the three fields.
    check_entries({
        {"one variable", written(shell({{"PATH", "/bin"}})), entry("environment", "a1 64 50415448 64 2f62696e")},
        {"32 hash bytes of ff", written(file_write(all_ff, 0, {})), entry("content_hash", hash_ff)},
        {"hash bytes 00 17", written(file_write({0x00, 0x17}, 0, {})), entry("content_hash", "82 00 17")},
        {"a size above 32 bits", written(file_write({}, 5000000000, {})),
         entry("content_size_bytes", "1b 00 00 00 01 2a 05 f2 00")},
        {"two changed keys", written(secret({"a", "b"})), entry("keys_changed", "82 61 61 61 62")},
        {"24 changed keys", written(secret(texts_24)), entry("keys_changed", "98 18 61 74")},
        {"0 hours", written(grant(0)), entry("duration_hours", "00")},
        {"24 hours", written(grant(24)), entry("duration_hours", "18 18")},
        {"the most hours", written(grant(4294967295u)), entry("duration_hours", "1a ff ff ff ff")},
        {"no hours", written(grant({})), entry("duration_hours", "f6")},
        {"8 GPUs", written(CloudComputeAction{"", "", "", 8, 500, "2.50", 0, "", "", "", ""}),
         entry("gpu_count", "08 67 6469736b5f6762 19 01 f4 6b 686f75726c795f72617465 64 32 2e 35 30")},
        {"no diff", written(file_write({}, 0, {})), entry("diff", "f6")},
        {"an empty diff", written(file_write({}, 0, "")), entry("diff", "60")},
    });
}

// The reader takes more forms than the writer produces: a record may be a map keyed by field name,
// a map keyed by field position counted from 0, or an array in declaration order. Fields that are
// not given keep their defaults.
TEST(InfrastructureActions, ReadTheirFields) {
    // The environment holds the key A twice, first with "1" and then with "2", and the later value
    // wins. This holds for keys inside a text map only; a record field given twice is refused.
    EXPECT_EQ(read<ShellCommandAction>("a1" + key("environment") + "a2 61 41 61 31 61 41 61 32").environment,
              (std::map<std::string, std::string>{{"A", "2"}}));
    // The key is a byte string (41 41), not a text (61 41). It is accepted as "A" because its
    // bytes are valid UTF-8.
    EXPECT_EQ(read<ShellCommandAction>("a1" + key("environment") + "a1 41 41 61 31").environment,
              (std::map<std::string, std::string>{{"A", "1"}}));
    // An array shorter than the record fills the leading fields, here path and is_directory, and
    // the other three keep their defaults.
    EXPECT_EQ(read<FileDeleteAction>("82 64 2f746d70 f5"), (FileDeleteAction{"/tmp", true, 0, false, ""}));
    // The key arrives in two chunks, "pa" and "th", closed by ff. They have to be joined before
    // the name is looked up.
    EXPECT_EQ(read<FileDeleteAction>("a1 7f 62 7061 62 7468 ff 61 78").path, "x");
    // Key 2 is the third field. The value is the largest u64, so a reader that went through a
    // signed 64-bit type could not hold it.
    EXPECT_EQ(read<FileWriteAction>("a1 02 1b ff ff ff ff ff ff ff ff").content_size_bytes,
              std::numeric_limits<std::uint64_t>::max());
    // 500 comes in four bytes although two would do. A wider form than needed is still read.
    EXPECT_EQ(read<CloudComputeAction>("a1" + key("disk_gb") + "1a 00 00 01 f4").disk_gb, 500u);
    // An array of unknown length: 9f opens it and ff closes it.
    EXPECT_EQ(read<SecretUpdateAction>("a1" + key("keys_changed") + "9f 61 61 ff").keys_changed,
              std::vector<std::string>{"a"});
    // In the array form an absent optional cannot be skipped if something follows it, so null (f6)
    // holds its place.
    EXPECT_EQ(read<AccessGrantAction>("88 61 74 61 70 61 72 61 6c f6 f6 f6 f6"),
              (AccessGrantAction{"t", "p", "r", "l", {}, {}, {}, {}}));
    EXPECT_EQ(read<CloudComputeAction>("84 61 70 61 74 61 67 02"),
              (CloudComputeAction{"p", "t", "g", 2, 0, "", 0, "", "", "", ""}));
    // Positions 3, 4, 6 and 10 in the next four checks depend on declaration order. Inserting a
    // field before one of these would make the same bytes fill another field.
    EXPECT_EQ(read<DnsChangeAction>("a1 03 61 6f").old_value, "o");
    EXPECT_TRUE(read<CronJobAction>("a1 04 f5").enabled);
    EXPECT_EQ(read<CloudComputeAction>("a1 06 05").max_duration_hours, 5u);
    EXPECT_EQ(read<CloudComputeAction>("a1 0a 61 72").region, "r");

    // A cluster apply's map reads as a delete by its shared names; in order, the manifest
    // lands where the delete holds a boolean.
    const std::string apply = written(KubeApplyAction{"c", "n", "k", "r", "m", "d"});
    // The delete has no manifest_yaml or diff, so those two entries are passed over without an
    // error, and cascade and purpose stay at their defaults.
    EXPECT_EQ(read<KubeDeleteAction>(apply), (KubeDeleteAction{"c", "n", "k", "r", false, ""}));
    EXPECT_EQ(read_error<KubeDeleteAction>("86 61 63 61 6e 61 6b 61 72 61 6d 61 64"),
              "invalid type: string \"m\", expected a boolean");
}

// The messages are compared as whole texts, so their wording is part of what is checked. "Invalid
// type" means the wrong kind of value, and "invalid value" an integer of the right kind but out of
// range. Undefined (f7) is reported as null. It is refused even for an optional field, where a
// real null (f6) is accepted as absent.
TEST(InfrastructureActions, RefuseWhatTheirFieldsDoNotTake) {
    // Limits are tried one step past the end: 19 01 00 is 256 for a u8, and 4294967296 is one more
    // than the largest u32. A float is refused for an integer even when it is whole, as f9 45 00
    // is 5.0. In the key 62 70 ff the offset 3 points at the byte ff, counted from the start of
    // the input. A field counts as given once its key has been seen, even with a null value, and
    // its name and its position are the same key: ssh_key followed by key 5 is a duplicate.
    check_errors({
        {"null shell command", read_error<ShellCommandAction>("f6"), "invalid type: null, expected struct ShellCommandAction"},
        {"undefined file write", read_error<FileWriteAction>("f7"), "invalid type: null, expected struct FileWriteAction"},
        {"null file delete", read_error<FileDeleteAction>("f6"), "invalid type: null, expected struct FileDeleteAction"},
        {"undefined git commit", read_error<GitCommitAction>("f7"), "invalid type: null, expected struct GitCommitAction"},
        {"null git push", read_error<GitPushAction>("f6"), "invalid type: null, expected struct GitPushAction"},
        {"undefined cluster apply", read_error<KubeApplyAction>("f7"), "invalid type: null, expected struct KubeApplyAction"},
        {"null cluster delete", read_error<KubeDeleteAction>("f6"), "invalid type: null, expected struct KubeDeleteAction"},
        {"undefined DNS change", read_error<DnsChangeAction>("f7"), "invalid type: null, expected struct DnsChangeAction"},
        {"null cron job", read_error<CronJobAction>("f6"), "invalid type: null, expected struct CronJobAction"},
        {"undefined secret update", read_error<SecretUpdateAction>("f7"),
         "invalid type: null, expected struct SecretUpdateAction"},
        {"null access grant", read_error<AccessGrantAction>("f6"), "invalid type: null, expected struct AccessGrantAction"},
        {"undefined cloud compute", read_error<CloudComputeAction>("f7"),
         "invalid type: null, expected struct CloudComputeAction"},
        {"integer for a record", read_error<DnsChangeAction>("05"), "invalid type: integer `5`, expected struct DnsChangeAction"},
        {"text for a record", read_error<GitCommitAction>("61 78"),
         "invalid type: string \"x\", expected struct GitCommitAction"},
        {"null key", read_error<ShellCommandAction>("a1 f6 60"), "invalid type: null, expected field identifier"},
        {"key not UTF-8", read_error<FileDeleteAction>("a1 62 70 ff 60"), "invalid UTF-8 at offset 3"},
        {"null working_directory", read_error<ShellCommandAction>("a1" + key("working_directory") + "f6"),
         "invalid type: null, expected a string"},
        {"null namespace", read_error<KubeDeleteAction>("a1" + key("namespace") + "f6"),
         "invalid type: null, expected a string"},
        {"null old_value", read_error<DnsChangeAction>("a1" + key("old_value") + "f6"),
         "invalid type: null, expected a string"},
        {"undefined diff", read_error<FileWriteAction>("a1" + key("diff") + "f7"), "invalid type: null, expected a string"},
        {"null environment", read_error<ShellCommandAction>("a1" + key("environment") + "f6"),
         "invalid type: null, expected a map"},
        {"integer variable", read_error<ShellCommandAction>("a1" + key("environment") + "a1 61 41 01"),
         "invalid type: integer `1`, expected a string"},
        {"hash as a byte string", read_error<FileWriteAction>("a1" + key("content_hash") + "42 00 17"),
         "invalid type: byte array, expected a sequence"},
        {"hash byte above 255", read_error<FileWriteAction>("a1" + key("content_hash") + "81 19 01 00"),
         "invalid value: integer `256`, expected u8"},
        {"negative size", read_error<FileDeleteAction>("a1" + key("size_bytes") + "20"),
         "invalid value: integer `-1`, expected u64"},
        {"float size", read_error<FileDeleteAction>("a1" + key("size_bytes") + "f9 45 00"),
         "invalid type: floating point `5.0`, expected u64"},
        {"integer cascade", read_error<KubeDeleteAction>("a1" + key("cascade") + "00"),
         "invalid type: integer `0`, expected a boolean"},
        {"integer force_push", read_error<GitPushAction>("a1" + key("force_push") + "01"),
         "invalid type: integer `1`, expected a boolean"},
        {"map of keys", read_error<SecretUpdateAction>("a1" + key("keys_changed") + "a0"),
         "invalid type: map, expected a sequence"},
        {"null changed key", read_error<SecretUpdateAction>("a1" + key("keys_changed") + "81 f6"),
         "invalid type: null, expected a string"},
        {"hours above u32", read_error<AccessGrantAction>("a1" + key("duration_hours") + "1b 00 00 00 01 00 00 00 00"),
         "invalid value: integer `4294967296`, expected u32"},
        {"negative hours", read_error<AccessGrantAction>("a1" + key("duration_hours") + "20"),
         "invalid value: integer `-1`, expected u32"},
        {"float hours", read_error<AccessGrantAction>("a1" + key("duration_hours") + "f9 3e 00"),
         "invalid type: floating point `1.5`, expected u32"},
        {"undefined hours", read_error<AccessGrantAction>("a1" + key("duration_hours") + "f7"),
         "invalid type: null, expected u32"},
        {"null GPU count", read_error<CloudComputeAction>("a1" + key("gpu_count") + "f6"),
         "invalid type: null, expected u32"},
        {"float rate", read_error<CloudComputeAction>("a1" + key("hourly_rate") + "f9 41 00"),
         "invalid type: floating point `2.5`, expected a string"},
        {"integer rate", read_error<CloudComputeAction>("a1" + key("hourly_rate") + "02"),
         "invalid type: integer `2`, expected a string"},
        {"environment twice", read_error<ShellCommandAction>("a2" + key("environment") + "a0" + key("environment") + "a0"),
         "duplicate field `environment`"},
        {"diff null, then a text", read_error<FileWriteAction>("a2" + key("diff") + "f6" + key("diff") + "60"),
         "duplicate field `diff`"},
        {"ssh_key null, then key 5", read_error<AccessGrantAction>("a2" + key("ssh_key") + "f6 05 60"),
         "duplicate field `ssh_key`"},
        {"cascade, then key 4", read_error<KubeDeleteAction>("a2" + key("cascade") + "f4 04 f4"),
         "duplicate field `cascade`"},
        {"commit_ids, then key 3", read_error<GitPushAction>("a2" + key("commit_ids") + "80 03 80"),
         "duplicate field `commit_ids`"},
        {"enabled, then key 4", read_error<CronJobAction>("a2" + key("enabled") + "f4 04 f5"),
         "duplicate field `enabled`"},
        {"max_duration_hours, then key 6", read_error<CloudComputeAction>("a2" + key("max_duration_hours") + "00 06 00"),
         "duplicate field `max_duration_hours`"},
    });
}

}  // namespace
}  // namespace morvane::schema_agent
