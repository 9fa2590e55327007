// `config init`/`config set` overrides and saving the configuration file.

#include "host_core/cli/cli.hpp"
#include "host_core/config/config.hpp"

#include "host_core/config_env.hpp"
#include "host_core/support/as_user.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <regex>

namespace morvane::host_core::config {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::ScratchHome;
using testing::ScratchDir;
using testing::write_file;
namespace fs = std::filesystem;

// The final check compares whole records, so it catches an override that reaches the wrong field
// as well as one that changes a field nobody asked for. It works on records in memory alone; what
// saving does to the same values is covered by the next test.
TEST(ConfigOverrides, EveryOverrideLandsInItsField) {
    cli::ConfigValues v;
    v.name = " Name ";
    v.api_base = "https://api.example.test";
    // A false or zero value still counts as given. Here enabled is false and, further down,
    // backup_interval_mins is 0, and both must reach the record rather than read as "not set".
    v.enabled = false;
    v.max_dpods = 7;
    v.cpus_per_dpod = 1.25;
    v.memory_mib_per_dpod = 1024;
    v.data_dir = "~/d";
    v.token_file = "/t";
    v.backup_interval_mins = 0;
    v.restic_path = "/r";
    // This override has no field of the same shape in the record: the flag becomes the entry
    // "dpod" in the list of roles.
    v.dpods = true;
    v.builder_allowed = false;
    v.builder_repo_url = "https://git.example.test/r.git";
    v.builder_work_dir = "/w";
    v.builder_cargo_slots = 3;
    v.builder_jobs = 6;

    HostConfig c;
    c.interval_secs = 42;
    c.docker_host = "tcp://d";
    c.builder.port = 9999;
    apply(v, c);

    HostConfig want;
    want.name = " Name ";  // stored unchanged; saving normalises
    want.api_base = "https://api.example.test";
    want.enabled = false;
    want.max_dpods = 7;
    want.cpus_per_dpod = 1.25;
    want.memory_mib_per_dpod = 1024;
    want.data_dir = "~/d";
    want.token_file = "/t";
    want.backup_interval_mins = 0;
    want.restic_path = "/r";
    want.roles = {"dpod"};
    want.builder.allowed = false;
    want.builder.repo_url = "https://git.example.test/r.git";
    want.builder.work_dir = "/w";
    want.builder.cargo_slots = 3;
    want.builder.jobs = 6;
    want.interval_secs = 42;      // not an override: kept
    want.docker_host = "tcp://d";  // kept
    want.builder.port = 9999;      // kept
    EXPECT_EQ(c, want);
}

// Each case fills a set of overrides and a base record, joins them with apply and saves the result
// over an existing file. A good save returns the record in its normalised form, and that form, not
// the input, is what the file has to hold. A bad value must fail while the old file is still
// whole.
TEST(ConfigOverrides, SavingNormalisesAndValidatesBeforeTouchingTheFile) {
    // A record without a name takes one from the host name, so the variable is pinned.
    // "Default.example" comes out as "default": cut at the dot and put in lower case.
    ScopedEnv hostname("HOSTNAME", "Default.example");
    struct Case {
        const char* what;
        // Setup gets both the overrides and the base record because the same value is treated
        // differently by origin: a relative path given as an override is made absolute, while one
        // already in the record is kept.
        std::function<void(cli::ConfigValues&, HostConfig&)> setup;
        std::function<bool(const HostConfig&)> check;  // on the returned record, which the file must match
        // Null means the save must succeed and check is run; otherwise this is the exact error
        // text and check is left null.
        const char* error = nullptr;
    };
    // The last case gives 2^64-1, which fits the field's type but not TOML's signed 64-bit
    // integer, so it fails while encoding and not in the range checks. The clamp case goes the
    // other way: 40 slots are no error and are saved as 12.
    const Case cases[] = {
        {"no override", [](auto&, auto&) {}, [](const HostConfig& c) { return c.name == "default"; }},
        {"cargo slots clamp", [](auto& v, auto&) { v.builder_cargo_slots = 40; },
         [](const HostConfig& c) { return c.builder.cargo_slots == 12; }},
        {"name", [](auto& v, auto&) { v.name = "  Web Host "; }, [](const HostConfig& c) { return c.name == "web host"; }},
        {"dpods off", [](auto& v, auto&) { v.dpods = false; }, [](const HostConfig& c) { return c.roles.empty(); }},
        {"dpods on moves it last",
         [](auto& v, HostConfig& base) {
             // Two "dpod" entries around "gpu" show that switching dpods on first drops the
             // existing ones and then appends one, giving {"gpu", "dpod"} with the other role
             // kept.
             base.roles = {"dpod", "gpu", "dpod"};
             v.dpods = true;
         },
         [](const HostConfig& c) { return c.roles == std::vector<std::string>{"gpu", "dpod"}; }},
        {"jobs 0 removes the key",
         [](auto& v, HostConfig& base) {
             // The record starts with 4 so that the override of 0 has something to remove; with no
             // earlier value the case would pass even if 0 were ignored.
             base.builder.jobs = 4;
             v.builder_jobs = 0;
         },
         [](const HostConfig& c) { return !c.builder.jobs; }},
        {"optional paths can be set to empty", [](auto& v, auto&) { v.data_dir = ""; },
         [](const HostConfig& c) { return c.data_dir == fs::path(); }},
        {"a relative work dir is saved absolute", [](auto& v, auto&) { v.builder_work_dir = "relwork"; },
         [](const HostConfig& c) { return c.builder.work_dir == fs::current_path() / "relwork"; }},
        {"a relative work dir in the record is saved as it is",
         [](auto&, HostConfig& base) { base.builder.work_dir = "inrecord"; },
         [](const HostConfig& c) { return c.builder.work_dir == fs::path("inrecord"); }},
        {"a relative data dir is saved absolute", [](auto& v, auto&) { v.data_dir = "reldata"; },
         [](const HostConfig& c) { return c.data_dir == fs::current_path() / "reldata"; }},
        {"a data dir under home is saved as typed", [](auto& v, auto&) { v.data_dir = "~/pods"; },
         [](const HostConfig& c) { return c.data_dir == fs::path("~/pods"); }},
        {"a relative data dir in the record is saved as it is",
         [](auto&, HostConfig& base) { base.data_dir = "inrecord"; },
         [](const HostConfig& c) { return c.data_dir == fs::path("inrecord"); }},
        {"negative cpus", [](auto& v, auto&) { v.cpus_per_dpod = -1; }, nullptr,
         "cpus_per_dpod must be a non-negative number"},
        {"memory beyond TOML", [](auto& v, auto&) { v.memory_mib_per_dpod = ~std::uint64_t{0}; }, nullptr,
         "encode host config (out-of-range value for u64 type)"},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        const fs::path path = dir.path() / "config.toml";
        // The old content is a marker: a failed save must leave exactly this text, and a good one
        // must replace it.
        write_file(path, "# previous\n");
        cli::ConfigValues v;
        HostConfig base;
        // Setup must run before apply, as it fills both arguments that apply then joins.
        c.setup(v, base);
        apply(v, base);
        const auto saved = write_config(path, base);
        // The branch has to end in continue: check is empty for these cases, and calling an empty
        // std::function throws.
        if (c.error) {
            ASSERT_FALSE(saved) << c.what;
            EXPECT_EQ(saved.error().display(), c.error) << c.what;
            EXPECT_EQ(read_file(path), "# previous\n") << c.what;
            EXPECT_FALSE(fs::exists(dir.path() / "config.toml.tmp")) << c.what;
            continue;
        }
        ASSERT_TRUE(saved) << c.what << ": " << saved.error().display();
        EXPECT_TRUE(c.check(*saved)) << c.what;
        // The returned record, the text on disk and the record loaded back must agree. A value
        // normalised only in memory fails here, and one that does not survive being written and
        // parsed fails on the next line.
        EXPECT_EQ(read_file(path), saved->to_toml().value()) << c.what;
        EXPECT_EQ(HostConfig::load(path).value(), *saved) << c.what;
        EXPECT_FALSE(fs::exists(dir.path() / "config.toml.tmp")) << c.what;
    }
}

// Changing one setting must not rewrite the paths a person typed. Each spelling is written under
// four keys, loaded, saved with a new max_dpods and then looked for in the file character by
// character.
TEST(ConfigSave, AnUnrelatedChangeKeepsEveryPathAsWritten) {
    ScratchHome home;
    const fs::path conf = home.dir.path() / "conf" / "config.toml";
    // Several of these would change under plain path clean-up: "a//b/." would turn into "a/b/",
    // and "./w/" would lose its dot. The others cover home directories, an empty value, a space
    // and a non-ASCII letter.
    const char* const written[] = {"w", "./w/", "../w", "a//b/.", "~", "~/w", "~other/w", "/abs/w", "", "w d/é"};
    for (const char* path : written) {
        const std::string quoted = fmt::format("\"{}\"", path);
        write_file(conf, fmt::format("data_dir = {0}\ntoken_file = {0}\nrestic_path = {0}\n[builder]\nwork_dir = {0}\n",
                                     quoted));
        // The working directory is neither the file's directory nor home, so a path resolved by
        // mistake shows up: "w" would be saved as "/w".
        testing::ScopedCwd elsewhere("/");
        auto loaded = HostConfig::load(conf);
        ASSERT_TRUE(loaded) << path << ": " << loaded.error().display();
        cli::ConfigValues v;
        // Only max_dpods is given as an override. The paths therefore count as coming from the
        // record, which is what exempts them from being made absolute.
        v.max_dpods = 3;
        apply(v, *loaded);
        ASSERT_TRUE(write_config(conf, *loaded)) << path;
        const std::string text = read_file(conf);
        for (const char* key : {"data_dir", "token_file", "restic_path", "work_dir"}) {
            // The leading newline ties the match to the start of a line, so that a longer key
            // ending in the same letters does not count. It also means none of these keys may
            // stand on the first line of the saved file.
            EXPECT_NE(text.find(fmt::format("\n{} = {}\n", key, quoted)), std::string::npos) << key << " " << path << ":\n"
                                                                                              << text;
        }
        EXPECT_NE(text.find("\nmax_dpods = 3\n"), std::string::npos) << text;
    }
}

// The files a directory holds, by name.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    // A directory is listed in no fixed order, so the names are sorted to let two listings be
    // compared with ==.
    std::ranges::sort(names);
    return names;
}

// Every case starts from the same layout and then bends it. The save must either change the file
// at the end of the links or refuse with the path that caused it; in both outcomes the link itself
// stays as it was.
TEST(ConfigSave, ALinkedFileIsChangedWhereItIsKeptOrRefusedByName) {
    // conf/config.toml is a link; kept/config.toml is the file the person keeps.
    struct Case {
        const char* what;
        std::function<void(const fs::path& root)> setup;
        // A case sets either this or refused; the loop takes a null here to mean that the save
        // must fail.
        const char* written = nullptr;  // below the root: where the change lands
        const char* refused = nullptr;  // the cause, "{root}" standing for the root
        // Set for the cases that give something to another user, which takes root; they are passed
        // over otherwise.
        bool needs_root = false;
    };
    // The arguments run opposite to create_symlink: first where the link stands, then what it
    // points to. Whatever is already there goes first, because create_symlink fails on an existing
    // name; removing a missing one is no error.
    const auto link = [](const fs::path& at, const fs::path& to) {
        fs::remove(at);
        fs::create_symlink(to, at);
    };
    const Case cases[] = {
        {"a link to a file kept elsewhere", [&](const fs::path& r) { link(r / "conf/config.toml", r / "kept/config.toml"); },
         "kept/config.toml"},
        {"a chain of relative links, one through a linked directory, with ..",
         [&](const fs::path& r) {
             link(r / "conf/config.toml", "middle.toml");
             link(r / "conf/middle.toml", "../alias/./config.toml");
             link(r / "alias", "kept");
         },
         "kept/config.toml"},
        {"a sticky directory on the way, as /tmp is",
         [&](const fs::path& r) {
             // The sticky directory is only passed through here, and the file's own directory,
             // mine, is not open to others. A file lying directly in a sticky directory everyone
             // may write is refused in a later case.
             fs::create_directories(r / "sticky/mine");
             fs::permissions(r / "sticky", fs::perms(01777));
             fs::rename(r / "kept/config.toml", r / "sticky/mine/config.toml");
             link(r / "conf/config.toml", r / "sticky/mine/config.toml");
         },
         "sticky/mine/config.toml"},
        {"a loop",
         [&](const fs::path& r) {
             link(r / "conf/config.toml", "loop.toml");
             link(r / "conf/loop.toml", "config.toml");
         },
         nullptr, "{root}/conf/config.toml: too many levels of symbolic links"},
        {"a dangling link", [&](const fs::path& r) { link(r / "conf/config.toml", "../kept/missing.toml"); }, nullptr,
         "{root}/kept/missing.toml does not exist"},
        {"a link to a directory", [&](const fs::path& r) { link(r / "conf/config.toml", r / "kept"); }, nullptr,
         "{root}/kept is not a regular file"},
        {"a link to a FIFO",
         [&](const fs::path& r) {
             // A FIFO has to be told apart by its type, since opening one for reading can block
             // until something writes to it.
             ASSERT_EQ(::mkfifo((r / "kept/fifo").c_str(), 0600), 0);
             link(r / "conf/config.toml", r / "kept/fifo");
         },
         nullptr, "{root}/kept/fifo is not a regular file"},
        {"a link into a directory everyone may write",
         [](const fs::path& r) { fs::permissions(r / "kept", fs::perms(0777)); }, nullptr,
         "{root}/kept can be written by group or others (mode 0777)"},
        {"a link into a sticky directory everyone may write",
         [](const fs::path& r) { fs::permissions(r / "kept", fs::perms(01777)); }, nullptr,
         "{root}/kept can be written by group or others (mode 1777)"},
        {"a link in a directory its group may write",
         [](const fs::path& r) { fs::permissions(r / "conf", fs::perms(0775)); }, nullptr,
         "{root}/conf can be written by group or others (mode 0775)"},
        {"a link into a directory of another user",
         [](const fs::path& r) { ASSERT_EQ(::chown((r / "kept").c_str(), 65534, 65534), 0); }, nullptr,
         "{root}/kept is owned by uid 65534", true},
        {"a link of another user in a sticky directory",
         [](const fs::path& r) {
             // The expected cause is the link and not conf: with the sticky bit the directory
             // passes, and the link's owner decides. lchown changes the link itself, where chown
             // would follow it to the kept file.
             fs::permissions(r / "conf", fs::perms(01777));
             ASSERT_EQ(::lchown((r / "conf/config.toml").c_str(), 65534, 65534), 0);
         },
         nullptr, "{root}/conf/config.toml is a symbolic link owned by uid 65534", true},
    };
    for (const auto& c : cases) {
        if (c.needs_root && ::geteuid() != 0) continue;
        ScratchDir dir;
        // The expected errors name resolved paths, so the root is resolved too; otherwise a
        // scratch directory that itself lies behind a link would not match.
        const fs::path root = fs::canonical(dir.path());
        write_file(root / "kept/config.toml", "max_dpods = 1\n");
        fs::create_directories(root / "conf");
        // The modes are set outright because create_directories follows the umask: under 002 both
        // directories would be 0775, and the good cases would be refused as writable by the group.
        fs::permissions(root / "kept", fs::perms(0755));
        fs::permissions(root / "conf", fs::perms(0755));
        fs::create_symlink(root / "kept/config.toml", root / "conf/config.toml");
        c.setup(root);
        const fs::path path = root / "conf/config.toml";
        // Taken after setup, which may have pointed the link elsewhere or added entries to conf.
        const auto link_before = fs::read_symlink(path);
        const auto conf_before = names_in(root / "conf");

        HostConfig changed;
        changed.max_dpods = 4;
        const auto saved = write_config(path, changed);
        // Renaming a new file onto the link's own name would replace the link with a regular file.
        // The listing compared next also shows that no temporary file stays beside the link.
        EXPECT_EQ(fs::read_symlink(path), link_before) << c.what << ": the link stays";
        EXPECT_EQ(names_in(root / "conf"), conf_before) << c.what;
        if (c.written) {
            ASSERT_TRUE(saved) << c.what << ": " << saved.error().display();
            EXPECT_EQ(read_file(root / c.written), saved->to_toml().value()) << c.what;
            EXPECT_EQ(HostConfig::load(path).value().max_dpods, 4u) << c.what;
            // The temporary file must be gone from the directory where the change landed, too.
            EXPECT_EQ(names_in((root / c.written).parent_path()), std::vector<std::string>{"config.toml"}) << c.what;
        } else {
            ASSERT_FALSE(saved) << c.what;
            std::string cause = c.refused;
            // Only the first placeholder is filled in, six characters long, so a cause may name
            // the root once.
            cause.replace(cause.find("{root}"), 6, root.string());
            EXPECT_EQ(saved.error().display(), "write through the link " + path.string() + " (" + cause + ")") << c.what;
            if (fs::is_regular_file(root / "kept/config.toml")) {
                EXPECT_EQ(read_file(root / "kept/config.toml"), "max_dpods = 1\n") << c.what;
            }
            // For the dangling link, a refused save must not create the missing target.
            EXPECT_FALSE(fs::exists(root / "kept/missing.toml")) << c.what;
        }
    }
}

// The access a person gave their configuration (it may hold credentials in a URL) stays
// when a save replaces the file, whatever the umask, and through a link to where they
// keep it. Only root may give a file to another owner or to a group it is not in.
TEST(ConfigSave, AReplacedFileKeepsItsModeOwnerAndGroup) {
    constexpr uid_t NOBODY = 65534;
    struct Case {
        const char* what;
        mode_t mode;  // the file as the person left it
        uid_t owner;
        gid_t group;
        // The mask in force during the save. Under 077 a file created plainly with 0640 would end
        // up as 0600, so keeping 0640 shows that the mode is set apart from creation.
        mode_t umask;
        bool through_link;
    };
    const uid_t self = ::geteuid();
    const gid_t own_group = ::getegid();
    const Case cases[] = {
        {"private", 0600, self, own_group, 022, false},
        {"private, saved under umask 077", 0600, self, own_group, 077, false},
        {"readable by another group, under umask 077", 0640, self, NOBODY, 077, false},
        {"readable by another group, through a link", 0640, self, NOBODY, 022, true},
        {"of its own owner and another group", 0604, self, NOBODY, 022, false},
        {"read-only", 0400, self, own_group, 022, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without root the chown below would fail for a foreign group, so only the cases with the
        // user's own ids run.
        if ((c.owner != self || c.group != own_group) && self != 0) continue;
        ScratchDir dir;
        const fs::path kept = dir.path() / "kept" / "config.toml";
        write_file(kept, "max_dpods = 1\n");
        ASSERT_EQ(::chown(kept.c_str(), c.owner, c.group), 0);
        // The mode comes after the content: with 0400 a user other than root could no longer write
        // the file.
        ASSERT_EQ(::chmod(kept.c_str(), c.mode), 0);
        fs::path path = kept;
        if (c.through_link) {
            path = dir.path() / "config.toml";
            fs::create_symlink(kept, path);
        }
        // The umask belongs to the whole process, so it is put back straight after the save,
        // before an assertion can leave the test early.
        const mode_t old_umask = ::umask(c.umask);
        HostConfig changed;
        changed.max_dpods = 3;
        const auto saved = write_config(path, changed);
        ::umask(old_umask);
        ASSERT_TRUE(saved) << saved.error().display();

        struct stat st {};
        // lstat does not follow links, so this proves that the kept path is still a regular file
        // itself. The mask 07777 below drops the file type and leaves the permission and special
        // bits.
        ASSERT_EQ(::lstat(kept.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(st.st_uid, c.owner);
        EXPECT_EQ(st.st_gid, c.group);
        EXPECT_EQ(HostConfig::load(path).value().max_dpods, 3u);
        if (c.through_link) {
            EXPECT_EQ(fs::read_symlink(path), kept);
        }
    }

    // A new file is the owner's, readable by all, as before.
    ScratchDir dir;
    ASSERT_TRUE(write_config(dir.path() / "config.toml", HostConfig{}));
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / "config.toml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Replacing a file keeps its owner: a file another user could have written (theirs, or
// one others may write) is not replaced at all, directly or through a link, so it never
// becomes theirs to rewrite with the daemon's settings in it.
TEST(ConfigSave, AFileAnotherUserCouldHaveWrittenIsNotReplaced) {
    // Only root can give a file away, so there is nothing to set up without it.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to set up a file of another user";
    constexpr uid_t NOBODY = 65534;
    // This is the part of the message shared by the cases; it is spliced in after the owner and
    // mode.
    const std::string trusted = "; only a file of root that group and others cannot write is trusted";
    struct Case {
        const char* what;
        uid_t owner;
        mode_t mode;
        bool through_link;
    };
    // The owner and the write bits are tried apart: 0664 opens the file to its group only and 0646
    // to others only, both under root as owner. Mode 0600 shows that a foreign owner is enough by
    // itself.
    const Case cases[] = {
        {"another user's", NOBODY, 0644, false},
        {"another user's, private to them", NOBODY, 0600, false},
        {"another user's, through a link", NOBODY, 0644, true},
        {"its group may write", 0, 0664, false},
        {"everyone may write", 0, 0646, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        const fs::path kept = dir.path() / "kept" / "config.toml";
        write_file(kept, "max_dpods = 1\n");
        ASSERT_EQ(::chown(kept.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(kept.c_str(), c.mode), 0);
        fs::path path = kept;
        if (c.through_link) {
            path = dir.path() / "config.toml";
            fs::create_symlink(kept, path);
        }
        HostConfig changed;
        changed.max_dpods = 3;
        const auto saved = write_config(path, changed);
        ASSERT_FALSE(saved);
        // The mend: the owner, the mode, or both; `config set` refuses the file as this does.
        std::string mend = c.owner != 0 ? fmt::format("`chown root {}`", kept.string()) : "";
        // The mask 022 picks the write bits of group and others: 0664 & 022 is 020, so chmod is
        // advised, while 0644 gives 0 and leaves only chown. The " and " joins them when both
        // apply.
        if ((c.mode & 022) != 0) mend += fmt::format("{}`chmod go-w {}`", mend.empty() ? "" : " and ", kept.string());
        // The path named is the kept file even when the save went through a link, so the advised
        // commands act on the file and not on the link. The mode is printed as four octal digits,
        // such as 0644.
        EXPECT_EQ(saved.error().display(),
                  fmt::format("write {0} ({0} is owned by uid {1} with mode {2:04o}{3}; check what it holds, then run "
                              "{4}; `config set` cannot mend it, as it refuses the file too)",
                              kept.string(), c.owner, c.mode, trusted, mend));
        struct stat st {};
        ASSERT_EQ(::stat(kept.c_str(), &st), 0);
        // Owner, mode and content are checked together, since a refused save must not have mended
        // the file on the way either.
        EXPECT_EQ(st.st_uid, c.owner);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(read_file(kept), "max_dpods = 1\n");
    }
}

// A user who may not give the new file the old one's group (uid 65534 saving its file of
// group root): the group loses its access rather than the user's own group gaining it.
TEST(ConfigSave, AGroupThatCannotBeKeptLosesItsAccess) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to set up a file of another user";
    constexpr uid_t NOBODY = 65534;
    ScratchDir dir;
    const fs::path home = dir.path() / "nobody";
    fs::create_directories(home);
    ::chmod(dir.path().c_str(), 0755);
    // The save makes a new file beside the old one and renames it, so the user needs write access
    // to the directory and not just to the file. The scratch directory above is opened to 0755 so
    // that they can reach it.
    ASSERT_EQ(::chown(home.c_str(), NOBODY, NOBODY), 0);
    const fs::path path = home / "config.toml";
    write_file(path, "max_dpods = 1\n");
    // The file belongs to the user but to group 0, which lets that group read it under 0640. This
    // is the access that the save cannot carry over.
    ASSERT_EQ(::chown(path.c_str(), NOBODY, 0), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);

    // The save runs with the other user's rights and only a bool comes back, so the file is
    // inspected afterwards as root.
    const bool saved = morvane::test::holds_as(NOBODY, [&] {
        HostConfig changed;
        changed.max_dpods = 5;
        return write_config(path, changed).has_value();
    });
    ASSERT_TRUE(saved);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, NOBODY);
    // The new file has the user's own group. Keeping 0640 would let that group read what only
    // group 0 could before, so the group bits are dropped and 0600 is left.
    EXPECT_EQ(st.st_gid, NOBODY);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(morvane::test::holds_as(NOBODY, [&] { return HostConfig::load(path).value().max_dpods == 5u; }));
}

TEST(ConfigSave, CreatesMissingDirectoriesAndRenamesFromATomlTmpSibling) {
    ScratchDir dir;
    // Neither a nor b exists yet; the save has to make both before it can place its temporary
    // file.
    const fs::path nested = dir.path() / "a" / "b" / "config.toml";
    ASSERT_TRUE(write_config(nested, HostConfig{}));
    EXPECT_TRUE(fs::is_regular_file(nested));

    // A name with another extension: the temporary file is "<stem>.<random>.toml.tmp".
    // A rename that fails (the target is a directory) takes the temporary file away again.
    const fs::path odd = dir.path() / "host.conf";
    // The target is a directory with something in it, which a file cannot be renamed over. The
    // failure thus comes at the last step, when the temporary file already exists.
    fs::create_directories(odd / "occupied");
    const auto r = write_config(odd, HostConfig{});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with("replace " + odd.string() + " (")) << r.error().display();
    // A temporary file left behind by the failed rename would make this three.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2) << "a and host.conf only";
    // A name too long for its temporary sibling shows the sibling's form in the error.
    const std::string long_stem(247, 'h');
    // With a limit of 255 bytes a name, 247 + 5 for ".conf" is 252 and fits, but the sibling needs
    // 247 + 7 + 9 = 263: the stem, a dot with six random characters, and ".toml.tmp".
    const auto named = write_config(dir.path() / (long_stem + ".conf"), HostConfig{});
    ASSERT_FALSE(named);
    EXPECT_TRUE(std::regex_match(named.error().display(),
                                 std::regex("write .*/" + long_stem + "\\.[A-Za-z0-9]{6}\\.toml\\.tmp "
                                            "\\(File name too long\\)")))
        << named.error().display();

    // Without an extension the temporary file gains one.
    const fs::path bare = dir.path() / "settings";
    ASSERT_TRUE(write_config(bare, HostConfig{}));
    EXPECT_TRUE(fs::is_regular_file(bare));
    EXPECT_FALSE(fs::exists(dir.path() / "settings.toml.tmp"));
}

// An error starts with the step that failed, "create" for the directory and "write" for the
// temporary file, so the tests compare that prefix and leave the system's wording open where it
// may differ.
TEST(ConfigSave, FailuresNameTheStepAndLeaveTheFileAlone) {
    ScratchDir dir;
    const fs::path blocker = dir.path() / "file";
    write_file(blocker, "x");
    // A regular file stands where the parent directory should be, so the save stops before it
    // writes anything.
    auto r = write_config(blocker / "config.toml", HostConfig{});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with("create " + blocker.string() + " (")) << r.error().display();

    // Whatever stands at the old fixed temporary name is left alone and does not stop the
    // save; a temporary file that cannot be made fails with "write {}" and the old file stays.
    const fs::path path = dir.path() / "config.toml";
    write_file(path, "name = \"old\"\n");
    fs::create_directories(dir.path() / "config.toml.tmp");
    ASSERT_TRUE(write_config(path, HostConfig{}));
    EXPECT_TRUE(fs::is_directory(dir.path() / "config.toml.tmp"));
    // The name is 250 + 5 = 255 bytes long, just short enough to be written here directly, while
    // its temporary sibling is too long. That makes the save fail with an old file in place.
    const fs::path long_path = dir.path() / (std::string(250, 'c') + ".toml");
    write_file(long_path, "name = \"old\"\n");
    r = write_config(long_path, HostConfig{});
    ASSERT_FALSE(r);
    // The middle of the name holds random characters, so only the start and the end of the message
    // are compared.
    EXPECT_TRUE(r.error().display().starts_with("write " + dir.path().string() + "/ccc")) << r.error().display();
    EXPECT_TRUE(r.error().display().ends_with(".toml.tmp (File name too long)")) << r.error().display();
    EXPECT_EQ(read_file(long_path), "name = \"old\"\n");
}

}  // namespace
}  // namespace morvane::host_core::config
