// Loading and normalising the configuration, the host name, derived paths, roles and the API key.

#include "host_core/config/config.hpp"

#include "host_core/config_env.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cmath>
#include <fmt/format.h>

namespace morvane::host_core::config {
namespace {

using testing::ScopedEnv;
using testing::ScratchHome;
using testing::write_file;
namespace fs = std::filesystem;

// A configured name keeps its inner spaces, dots and underscores, whereas the fallback taken from
// HOSTNAME is turned into a DNS label. HOSTNAME is pinned so that the two blank names have a known
// result: "Bob's MacBook.local" is cut at the dot and becomes "bob-s-macbook".
TEST(ConfigNames, ConfiguredNamesAreTrimmedAndLowerCasedOnlyInAscii) {
    ScopedEnv hostname("HOSTNAME", "Bob's MacBook.local");
    // The literal is split after \x84 because a hex escape takes in every hex digit that follows,
    // and the B would otherwise become part of it.
    const std::pair<const char*, const char*> cases[] = {
        {"  Web-Host\t", "web-host"},
        {"my host", "my host"},
        {"   ", "bob-s-macbook"},
        {"", "bob-s-macbook"},
        {"\xC3\x84" "B.x_y", "\xC3\x84" "b.x_y"},          // non-ASCII letters, dots and underscores stay
        {"\xE2\x80\x83Name\xC2\xA0", "name"},              // Unicode white space is trimmed too
    };
    for (const auto& [name, want] : cases) {
        const auto c = HostConfig::parse(fmt::format("name = \"{}\"\n", name));
        ASSERT_TRUE(c) << c.error().display();
        EXPECT_EQ(c->name, want) << name;
    }
}

TEST(ConfigNames, DefaultHostNameComesFromTheEnvironmentInOrder) {
    {
        // A variable that is set but empty still counts as the answer: COMPUTERNAME is not
        // consulted, and the empty name ends up as "home-host".
        ScopedEnv hostname("HOSTNAME", "");
        ScopedEnv computer("COMPUTERNAME", "OTHER");
        EXPECT_EQ(default_host_name(), "home-host");
    }
    {
        // Only when HOSTNAME is absent does the next variable get its turn, and its value goes
        // through the same cut at the dot and lower-casing.
        ScopedEnv hostname("HOSTNAME", std::nullopt);
        ScopedEnv computer("COMPUTERNAME", "WIN-Box.corp");
        EXPECT_EQ(default_host_name(), "win-box");
    }
    {
        // The byte 0xFF cannot occur in UTF-8, and a value that is not valid text is passed over
        // as if the variable were unset.
        ScopedEnv hostname("HOSTNAME", std::string("bad\xFF"));
        ScopedEnv computer("COMPUTERNAME", "Fallback");
        EXPECT_EQ(default_host_name(), "fallback");
    }
}

TEST(ConfigNames, SanitisedNamesAreLowerCaseDnsLabels) {
    const std::string seventy(70, 'A');
    // The order of steps shows in "-" plus 63 b's: the text is first cut to 63 characters, dash
    // included, and then loses the dash, leaving 62. Replacement works by character and not by
    // byte, so the two-byte é and the four-byte emoji give one dash each, and runs of dashes are
    // kept, as "a__b--c" shows. A name with nothing left, such as one that starts with a dot,
    // becomes "home-host".
    const std::pair<std::string, std::string> cases[] = {
        {"Bob's MacBook.local", "bob-s-macbook"},
        {"---", "home-host"},
        {".starts-with-dot", "home-host"},
        {"", "home-host"},
        {seventy, std::string(63, 'a')},
        {"-" + std::string(63, 'b'), std::string(62, 'b')},
        {"a__b--c", "a--b--c"},
        {"h\xC3\xA9llo w\xF0\x9F\x98\x80rld", "h-llo-w-rld"},
        {"  x  ", "x"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(sanitize_name(in), want) << in;
}

// Values just inside and just outside each limit are tried: interval_secs stays within 5 to 300,
// cargo_slots within 1 to 12, and a nonzero backup_interval_mins within 15 to 10080. Parsing
// succeeds in each case, so a bad number here does not stop the configuration from loading.
TEST(ConfigNormalisation, OutOfRangeSettingsAreClampedSilently) {
    struct Case {
        const char* toml;
        std::uint64_t interval, backup;
        std::uint32_t slots;
    };
    // Zero is special for backup_interval_mins: it stays 0, while 1 and 14 are raised to 15. The
    // empty text shows the defaults.
    const Case cases[] = {
        {"", 15, 360, 1},
        {"interval_secs = 0\nbackup_interval_mins = 0\n[builder]\ncargo_slots = 0\n", 5, 0, 1},
        {"interval_secs = 301\nbackup_interval_mins = 1\n[builder]\ncargo_slots = 13\n", 300, 15, 12},
        {"interval_secs = 5\nbackup_interval_mins = 10081\n[builder]\ncargo_slots = 12\n", 5, 10080, 12},
        {"interval_secs = 300\nbackup_interval_mins = 14\n[builder]\ncargo_slots = 1\n", 300, 15, 1},
        {"backup_interval_mins = 15\n", 15, 15, 1},
    };
    for (const auto& c : cases) {
        const auto r = HostConfig::parse(c.toml);
        ASSERT_TRUE(r) << c.toml << r.error().display();
        EXPECT_EQ(r->interval_secs, c.interval) << c.toml;
        EXPECT_EQ(r->backup_interval_mins, c.backup) << c.toml;
        EXPECT_EQ(r->builder.cargo_slots, c.slots) << c.toml;
    }
}

TEST(ConfigNormalisation, CpuCapAndBuilderPortsAreChecked) {
    // A null error means the text is accepted. Negative zero passes because it is not less than
    // zero. NaN needs the separate finite check, since every ordering comparison with it is false;
    // -inf gets the finite message too, so that check comes before the sign check. When both the
    // CPU cap and a port are wrong, the cap is reported. In the last case the value starts at
    // column 13, after the 12 characters of "max_dpods = ".
    const std::pair<const char*, const char*> cases[] = {
        {"cpus_per_dpod = 0\n", nullptr},
        {"cpus_per_dpod = -0.0\n", nullptr},
        {"cpus_per_dpod = 0.5\n", nullptr},
        {"cpus_per_dpod = 1e300\n", nullptr},
        {"cpus_per_dpod = -0.5\n", "cpus_per_dpod must be a non-negative number"},
        {"cpus_per_dpod = nan\n", "cpus_per_dpod must be a finite number of CPUs, not nan; 0 removes the cap"},
        {"cpus_per_dpod = inf\n", "cpus_per_dpod must be a finite number of CPUs, not inf; 0 removes the cap"},
        {"cpus_per_dpod = -inf\n", "cpus_per_dpod must be a finite number of CPUs, not -inf; 0 removes the cap"},
        {"[builder]\nport = 0\n", "builder ports must be nonzero"},
        {"[builder]\nauth_port = 0\n", "builder ports must be nonzero"},
        {"cpus_per_dpod = -1\n[builder]\nport = 0\n", "cpus_per_dpod must be a non-negative number"},
        {"max_dpods = -1\n",
         "parse host config (TOML parse error at line 1, column 13\n  |\n1 | max_dpods = -1\n  |             ^^\n"
         "invalid value: integer `-1`, expected u32)"},
    };
    for (const auto& [toml, error] : cases) {
        const auto r = HostConfig::parse(toml);
        if (!error) {
            EXPECT_TRUE(r) << toml << r.error().display();
        } else {
            ASSERT_FALSE(r) << toml;
            EXPECT_EQ(r.error().display(), error);
        }
    }
}

// data_dir and builder.work_dir alike: the record keeps what the file says, and every
// use reads a relative one beside the file, whichever directory the command runs in and
// however the file is named (relative, through a linked directory, with "..").
TEST(ConfigNormalisation, RelativeDirectoriesAreKeptAsWrittenAndUsedAgainstTheFilesDirectoryFromAnywhere) {
    // The home directory is scratch as well, because the defaults and the "~/b" case resolve below
    // it.
    ScratchHome home;
    const fs::path conf = home.dir.path() / "conf";
    fs::create_directories(conf);
    fs::create_directories(home.dir.path() / "other");
    fs::create_directory_symlink(conf, home.dir.path() / "alias");
    // Relative settings are expected below the link-free form of conf, even when the file was
    // named through "alias", so the expected paths are built from the canonical one.
    const fs::path resolved = fs::canonical(conf);
    struct Case {
        const char* setting;  // the value's TOML text, or nullptr for no key
        // No key and an empty string are kept apart in the record, nullopt against an empty path,
        // although both lead to the default directory.
        std::optional<fs::path> loaded;
        fs::path used;  // below the home directory for the defaults: "data" or "builder" is added
    };
    // Path comparison tells "b" from "b/", so the fourth case also checks that a trailing slash
    // survives while "./a/.." is dropped, even though no directory "a" exists. Only "~" alone as
    // the first component means home; "~other" is an ordinary directory name and lands beside the
    // file.
    const Case cases[] = {
        {nullptr, std::nullopt, home.host_dir()},
        {"\"\"", fs::path(), home.host_dir()},
        {"\"rel\"", fs::path("rel"), resolved / "rel"},
        {"\"./a/../b/\"", fs::path("./a/../b/"), resolved / "b/"},
        {"\"~other/b\"", fs::path("~other/b"), resolved / "~other/b"},
        {"\"~/b\"", fs::path("~/b"), home.dir.path() / "b"},
        {"\"/srv/pods\"", fs::path("/srv/pods"), fs::path("/srv/pods")},
    };
    // Where a command runs, and how it names the file from there.
    const std::pair<fs::path, fs::path> spellings[] = {
        {"/", conf / "config.toml"},
        {home.dir.path(), conf / "config.toml"},
        {conf, "config.toml"},
        {home.dir.path() / "other", "../conf/config.toml"},
        {"/", home.dir.path() / "other" / ".." / "alias" / "config.toml"},
        {home.dir.path(), "alias/config.toml"},
    };
    for (const auto& c : cases) {
        // The same value goes into both settings, with its quotes already in the case's text. A
        // null setting leaves the file empty, which is the case with neither key.
        const std::string text = c.setting ? fmt::format("data_dir = {0}\n[builder]\nwork_dir = {0}\n", c.setting) : "";
        write_file(conf / "config.toml", text);
        // True only for the two cases that use the defaults, where each directory has its own name
        // below the host directory; a configured value is used as it is by both settings.
        const bool fallback = c.used == home.host_dir();
        for (const auto& [cwd, path] : spellings) {
            SCOPED_TRACE(
                fmt::format("{} as {} from {}", c.setting ? c.setting : "(none)", path.string(), cwd.string()));
            // The working directory must stay changed for the rest of the body: the uses below
            // take the relative file name again and resolve it from here, not just the load.
            testing::ScopedCwd here(cwd);
            const auto loaded = HostConfig::load(path);
            ASSERT_TRUE(loaded) << loaded.error().display();
            EXPECT_EQ(loaded->data_dir, c.loaded);
            EXPECT_EQ(loaded->builder.work_dir, c.loaded);
            EXPECT_EQ(loaded->data_directory(path).value(), fallback ? c.used / "data" : c.used);
            EXPECT_EQ(loaded->limits(path).value().data_dir, fallback ? c.used / "data" : c.used);
            EXPECT_EQ(loaded->builder_work_dir(path).value(), fallback ? c.used / "builder" : c.used);
        }
    }
}

// A ".." in a directory setting goes back from where the links before it lead, as the
// system takes it, not from the name written before it (which restic and Docker would make
// of it by tidying the text): every use gets that one resolved directory, even when a
// directory of the tidied name exists too, and whether the setting is relative, absolute
// or under "~".
TEST(ConfigNormalisation, DotDotInADirectorySettingIsResolvedAsTheSystemDoes) {
    // Three results are compared for every setting, the data directory, the one in the limits and
    // the builder's, so that no use falls back to handling the text by itself.
    ScratchHome home;
    // The expected paths are compared as text, so the root must hold no links of its own.
    const fs::path root = fs::canonical(home.dir.path());
    const fs::path conf = root / "conf";
    fs::create_directories(conf / "dd");  // what tidying "linked/../dd" as text would name
    fs::create_directories(root / "elsewhere" / "deep");
    fs::create_directory_symlink(root / "elsewhere" / "deep", conf / "linked");
    fs::create_directory_symlink(root / "elsewhere" / "deep", root / "linked-home");
    // Traced for "linked/../dd": linked leads to elsewhere/deep, ".." goes back to elsewhere, and
    // dd is then added. This directory is never created, so a setting may name one that does not
    // exist yet.
    const fs::path want = root / "elsewhere" / "dd";
    // The sixth case climbs twice, from deep to elsewhere to root, and then passes through the
    // missing elsewhere/dd, whose ".." goes back to elsewhere. The trailing slash in the second
    // case is kept, hence want / "". The last case has no ".." and reaches the decoy conf/dd,
    // which is the right answer for that text.
    const std::pair<std::string, fs::path> cases[] = {
        {"linked/../dd", want},
        {"linked/../dd/", want / ""},
        {"./linked/../dd", want},
        {conf.string() + "/linked/../dd", want},
        {"~/linked-home/../dd", want},
        {"linked/../../elsewhere/dd/../dd", want},
        {"linked/../missing/x", root / "elsewhere" / "missing" / "x"},
        {"dd", conf / "dd"},
    };
    for (const auto& [setting, used] : cases) {
        SCOPED_TRACE(setting);
        write_file(conf / "config.toml", fmt::format("data_dir = \"{0}\"\n[builder]\nwork_dir = \"{0}\"\n", setting));
        const auto loaded = HostConfig::load(conf / "config.toml");
        ASSERT_TRUE(loaded) << loaded.error().display();
        EXPECT_EQ(loaded->data_dir, fs::path(setting)) << "the file keeps what was written";
        EXPECT_EQ(loaded->data_directory(conf / "config.toml").value(), used);
        EXPECT_EQ(loaded->limits(conf / "config.toml").value().data_dir, used);
        EXPECT_EQ(loaded->builder_work_dir(conf / "config.toml").value(), used);
    }
}

// The part before a ".." is walked as every other path the daemon trusts: a link another
// user (uid 65534) owns in a sticky directory, or a directory they own, is refused naming
// it and its owner, and is not followed to where they point it.
TEST(ConfigNormalisation, DotDotThroughAnotherUsersLinkOrDirectoryIsRefused) {
    // Giving the link and the directory to another uid below needs root, so running without it
    // fails here instead of further down with a less clear cause.
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root";
    ScratchHome home;
    const fs::path root = fs::canonical(home.dir.path());
    const fs::path conf = root / "conf";
    const fs::path shared = root / "shared";
    fs::create_directories(conf);
    fs::create_directories(root / "secret" / "sub");
    // This is where "link/../dd" would end up if the link were followed: to secret/sub, back to
    // secret, then dd. Because it exists, a walk that followed the link would find a directory,
    // and the assertion below would print it.
    fs::create_directories(root / "secret" / "dd");
    fs::create_directories(shared / "theirs" / "in");
    // The sticky directory itself belongs to root, so the refusals must name what lies inside it
    // and not the directory.
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    // Only "theirs" changes owner; "in" below it stays root's. The fault therefore has to be found
    // on the way, not at the component just before the "..".
    ASSERT_EQ(::chown((shared / "theirs").c_str(), 65534, 65534), 0);
    fs::create_directory_symlink(root / "secret" / "sub", shared / "link");
    ASSERT_EQ(::lchown((shared / "link").c_str(), 65534, 65534), 0);
    const std::pair<fs::path, std::string> cases[] = {
        {shared / "link" / ".." / "dd", (shared / "link").string() + " is a symbolic link owned by uid 65534"},
        {shared / "theirs" / "in" / ".." / "dd", (shared / "theirs").string() + " is owned by uid 65534"},
    };
    for (const auto& [setting, fault] : cases) {
        SCOPED_TRACE(setting.string());
        write_file(conf / "config.toml", fmt::format("data_dir = \"{0}\"\n[builder]\nwork_dir = \"{0}\"\n",
                                                     setting.string()));
        const auto loaded = HostConfig::load(conf / "config.toml");
        // Loading succeeds because the directories are judged only when they are asked for; the
        // refusal comes from data_directory and builder_work_dir.
        ASSERT_TRUE(loaded) << loaded.error().display();
        const auto data = loaded->data_directory(conf / "config.toml");
        ASSERT_FALSE(data) << "used " << data->string();
        // The message starts with the setting's own name and its value as written, so the same
        // fault reads differently for data_dir and builder.work_dir.
        EXPECT_EQ(data.error().display(), "data_dir " + setting.string() + " (" + fault + ")");
        const auto work = loaded->builder_work_dir(conf / "config.toml");
        ASSERT_FALSE(work) << "used " << work->string();
        EXPECT_EQ(work.error().display(), "builder.work_dir " + setting.string() + " (" + fault + ")");
    }
}

TEST(ConfigNormalisation, EmptyTextGivesTheDefaultsWithTheDefaultHostName) {
    // "Studio.lan" is cut at the dot and lower-cased to "studio", which makes the expected name
    // independent of the machine that runs the test.
    ScopedEnv hostname("HOSTNAME", "Studio.lan");
    HostConfig want;
    want.name = "studio";
    EXPECT_EQ(HostConfig::parse("").value(), want);
}

TEST(ConfigLoad, UnreadableFilesFailWithThePath) {
    ScratchHome home;
    const fs::path dir = home.dir.path();
    // The stray byte sits inside a quoted string, where the syntax is otherwise fine. It is
    // reported as a failure to read the file, not as a TOML parse error.
    write_file(dir / "bad.toml", "name = \"\xFF\"\n");
    write_file(dir / "good.toml", "name = \"Good\"\n");
    // A readable file in the same directory loads, so the failures below come from the paths
    // themselves.
    EXPECT_EQ(HostConfig::load(dir / "good.toml").value().name, "good");
    const std::pair<fs::path, std::string> cases[] = {
        {dir, "Is a directory"},
        {dir / "bad.toml", "stream did not contain valid UTF-8"},
    };
    for (const auto& [path, cause] : cases) {
        const auto r = HostConfig::load(path);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "read host config " + path.string() + " (" + cause + ")");
    }
}

// A file that is not there is what a new user meets first: the message says how to
// write one, for the configuration the command was given.
TEST(ConfigLoad, AMissingFileNamesTheCommandThatWritesOne) {
    ScratchHome home;
    const fs::path dir = home.dir.path();
    fs::create_symlink(dir / "nowhere.toml", dir / "dangling.toml");
    const std::string missing = " (No such file or directory)";
    // The plain command is advised only for the default configuration path; another path is
    // repeated in a --config option, exactly as it was given. It is quoted for the shell only when
    // needed: a space calls for single quotes, and the apostrophe in "it's" is written as '\'' to
    // close, escape and reopen them.
    const std::pair<fs::path, std::string> cases[] = {
        {home.host_dir() / "config.toml", "; write one with `morvane-hostd config init`"},
        {dir / "missing.toml", "; write one with `morvane-hostd --config " + (dir / "missing.toml").string() +
                                   " config init`"},
        {dir / "no dir" / "it's.toml", "; write one with `morvane-hostd --config '" + dir.string() +
                                           "/no dir/it'\\''s.toml' config init`"},
        {"config.toml", "; write one with `morvane-hostd --config config.toml config init`"},
        // A link to nothing is there: writing through it is refused, so no advice.
        {dir / "dangling.toml", ""},
    };
    // The relative case must look for config.toml in a directory known not to have one.
    testing::ScopedCwd here(dir);
    for (const auto& [path, advice] : cases) {
        const auto r = HostConfig::load(path);
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().display(), "read host config " + path.string() + missing + advice);
        // missing_config_error has to agree with load: it returns an error exactly where load
        // added advice, and nothing for the dangling link.
        const auto error = missing_config_error(path);
        EXPECT_EQ(error.has_value(), !advice.empty()) << path;
    }
    // A directory is the wrong kind of file but it does exist, so this is not the missing-file
    // case.
    EXPECT_EQ(missing_config_error(dir), std::nullopt);
}

// Configuration and key files are read only when they are regular files, and only up to
// their size limit: a FIFO would block the daemon and a device may never end.
TEST(ConfigLoad, OnlyRegularFilesWithinTheirLimitAreRead) {
    ScratchHome home;
    const fs::path dir = home.dir.path();
    write_file(dir / "good.toml", "name = \"Good\"\n");
    write_file(dir / "token", "key-1\n");
    fs::create_symlink(dir / "good.toml", dir / "link.toml");
    fs::create_symlink(dir / "token", dir / "link-token");
    // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test.
    // The link to it shows that the type checked is that of the target, while links to regular
    // files are accepted.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir / "fifo", dir / "link-fifo");
    // One long comment, so valid TOML that fails on size alone: 2 + 1048576 + 1 bytes is three
    // over the limit.
    write_file(dir / "big.toml", "# " + std::string(1024 * 1024, 'x') + "\n");
    write_file(dir / "big-token", std::string(64 * 1024 + 1, 'k'));
    // Exactly at the limit with its newline, 65535 + 1 = 65536 bytes, and therefore accepted;
    // big-token above is one byte longer and refused.
    write_file(dir / "full-token", std::string(64 * 1024 - 1, 'k') + "\n");

    struct Case {
        fs::path path;
        std::string config;  // the name read, or "!" + the failure's cause
        std::string key;     // the key read, or "!" + the failure's cause
    };
    // Each path is read both as a configuration and as a key, and the two limits differ: big-token
    // is too large for a key but small enough for a configuration, where it fails in the parser
    // instead.
    const Case cases[] = {
        {dir / "link.toml", "good", R"(name = "Good")"},
        {dir / "link-token", "!parse host config", "key-1"},
        {dir / "full-token", "!parse host config", std::string(64 * 1024 - 1, 'k')},
        {dir / "fifo", "!not a regular file", "!not a regular file"},
        {dir / "link-fifo", "!not a regular file", "!not a regular file"},
        {"/dev/zero", "!not a regular file", "!not a regular file"},
        {dir / "big.toml", "!larger than 1048576 bytes", "!larger than 65536 bytes"},
        {dir / "big-token", "!parse host config", "!larger than 65536 bytes"},
    };
    // A key in the environment would be used before the token file, and the key checks below would
    // then never reach the file.
    ScopedEnv no_key("MORVANE_API_KEY", std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        const auto loaded = HostConfig::load(c.path);
        if (c.config.starts_with("!")) {
            ASSERT_FALSE(loaded);
            const std::string cause = c.config.substr(1);
            // For a parse failure only the start of the message is compared, since the rest
            // depends on the file's content; read failures are compared in full.
            if (cause == "parse host config") {
                EXPECT_TRUE(loaded.error().display().starts_with(cause)) << loaded.error().display();
            } else {
                EXPECT_EQ(loaded.error().display(), "read host config " + c.path.string() + " (" + cause + ")");
            }
        } else {
            ASSERT_TRUE(loaded) << loaded.error().display();
            EXPECT_EQ(loaded->name, c.config);
        }

        HostConfig with_file;
        // The path is set directly on a default configuration, so the key is tested even for files
        // that could not be loaded as one.
        with_file.token_file = c.path;
        const auto key = with_file.api_key();
        if (c.key.starts_with("!")) {
            ASSERT_FALSE(key);
            const std::string cause = c.key.substr(1);
            EXPECT_EQ(key.error().display(), "read API key from " + c.path.string() + " (" + cause +
                                                 "); put the owner's API key there alone or set MORVANE_API_KEY");
        } else {
            ASSERT_TRUE(key) << key.error().display();
            EXPECT_EQ(*key, c.key);
        }
    }
}

TEST(ConfigPaths, SiblingsFollowTheConfigurationFile) {
    // A bare name, or no name at all, gives a sibling relative to the current directory. A path
    // without a file name is taken as a directory: "/" gives "/status.json", and "a/.." keeps its
    // last component, because dropping it would put the file in a instead.
    const std::pair<fs::path, fs::path> cases[] = {
        {"/etc/morvane/config.toml", "/etc/morvane/status.json"},
        {"config.toml", "status.json"},
        {"", "status.json"},
        {"/", "/status.json"},
        {"a/..", "a/../status.json"},
    };
    for (const auto& [config, status] : cases) EXPECT_EQ(status_path_for(config), status) << config;
    EXPECT_EQ(backup_state_path_for("/h/c.toml"), fs::path("/h/backups.json"));
    EXPECT_EQ(restic_bin_dir_for("/h/c.toml"), fs::path("/h/restic-bin"));
    EXPECT_EQ(restic_cache_dir_for("/h/c.toml"), fs::path("/h/restic-cache"));

    ScratchHome home;
    EXPECT_EQ(default_config_path().value(), home.host_dir() / "config.toml");
    EXPECT_EQ(backup_state_path_for(default_config_path().value()), home.host_dir() / "backups.json");
}

TEST(ConfigPaths, OnlyALeadingTildeComponentMeansHome) {
    ScratchHome home;
    const fs::path h = home.dir.path();
    // A trailing slash is lost when the tilde is expanded, so "~/a/b/" gives h/a/b. Paths without
    // a leading "~" component come back as they were.
    const std::pair<fs::path, fs::path> cases[] = {
        {"~", h},
        {"~/data", h / "data"},
        {"~/a/b/", h / "a" / "b"},
        {"~bob/data", "~bob/data"},
        {"data/~", "data/~"},
        {"/abs/~/x", "/abs/~/x"},
        {"rel", "rel"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(expand_home(in), want) << in;

    HostConfig c;
    // This file is not created by the test; its path serves only to give relative settings a
    // directory to start from.
    const fs::path config = "/etc/m/config.toml";
    EXPECT_EQ(c.data_directory(config).value(), home.host_dir() / "data");
    EXPECT_EQ(c.builder_work_dir(config).value(), home.host_dir() / "builder");
    // An empty setting behaves like an unset one and does not turn into the configuration file's
    // own directory.
    c.data_dir = "";
    c.builder.work_dir = "";
    EXPECT_EQ(c.data_directory(config).value(), home.host_dir() / "data");
    EXPECT_EQ(c.builder_work_dir(config).value(), home.host_dir() / "builder");
    c.data_dir = "~/pods";
    // "~other" is not looked up as a user's home; the check at the end expects it below /etc/m
    // like any relative path.
    c.builder.work_dir = "~other/b";
    EXPECT_EQ(c.data_directory(config).value(), h / "pods");
    c.cpus_per_dpod = 1.5;
    // Zero must reach the limits unchanged and not be replaced by a default.
    c.memory_mib_per_dpod = 0;
    const auto limits = c.limits(config).value();
    EXPECT_EQ(limits.data_dir, h / "pods");
    EXPECT_EQ(limits.cpus_per_dpod, 1.5);
    EXPECT_EQ(limits.memory_mib_per_dpod, 0u);
    EXPECT_EQ(c.builder_work_dir(config).value(), fs::path("/etc/m/~other/b"));
}

TEST(ConfigRoles, RolesCompareExactlyAndTheBuilderJoinsWhenAllowed) {
    HostConfig c;
    // Roles are matched with their case, unlike host names, which are lower-cased.
    c.roles = {"DPOD"};
    EXPECT_FALSE(c.runs_dpods());
    // The repeated "dpod" is dropped and the result comes out in sorted order, whatever order the
    // roles were written in.
    c.roles = {"dpod", "builder", "dpod"};
    EXPECT_TRUE(c.runs_dpods());
    EXPECT_EQ(c.effective_roles(), (std::vector<std::string>{"builder", "dpod"}));
    // Not allowing the builder only keeps it from being added; a "builder" that the roles already
    // list stays. With just "dpod" listed, the result below has no builder.
    c.builder.allowed = false;
    EXPECT_EQ(c.effective_roles(), (std::vector<std::string>{"builder", "dpod"}));
    c.roles = {"dpod"};
    EXPECT_EQ(c.effective_roles(), (std::vector<std::string>{"dpod"}));
    c.builder.allowed = true;
    // Even without any configured role the builder joins, so the list is not empty while it is
    // allowed.
    c.roles = {};
    EXPECT_EQ(c.effective_roles(), (std::vector<std::string>{"builder"}));
    // The owners keep their written order, and "*" is passed on beside the names without replacing
    // them.
    c.accept_owners = {"b", "*", "a"};
    EXPECT_EQ(c.accept_policy(), (std::vector<std::string>{"b", "*", "a"}));
}

TEST(ConfigRestic, ConfiguredProgramWinsOverTheOneBesideTheExecutable) {
    ScratchHome home;
    HostConfig c;
    c.restic_path = "~/bin/restic";
    EXPECT_EQ(c.restic_program(), home.dir.path() / "bin" / "restic");
    // A configured path is returned as it stands, with no fallback when nothing is found there.
    c.restic_path = "/nowhere/restic";
    EXPECT_EQ(c.restic_program(), fs::path("/nowhere/restic"));

    // Empty counts as not configured, and the program is then looked for beside the running
    // executable, which here is the test binary.
    c.restic_path = "";
    const fs::path beside = fs::read_symlink("/proc/self/exe").parent_path() / "restic";
    // The test writes and later removes this file, so it stops if one is already there rather than
    // destroy it. That also makes sure the next check sees the case with no program at all.
    ASSERT_FALSE(fs::exists(beside));
    EXPECT_EQ(c.restic_program(), std::nullopt);
    write_file(beside, "#!/bin/sh\n");
    EXPECT_EQ(c.restic_program(), beside);
    // Left in place, the file would make the assertion above fail on the next run and give other
    // tests in this binary a restic program.
    fs::remove(beside);
}

TEST(ConfigApiKey, EnvironmentFirstThenTheTokenFile) {
    ScratchHome home;
    const fs::path token = home.host_dir() / "token";
    const fs::path custom = home.dir.path() / "custom-token";
    // White space around the key is trimmed, so an editor's final newline or stray spaces do no
    // harm.
    write_file(custom, "  from-custom-file \n");
    write_file(home.dir.path() / "blank", "\n");
    write_file(home.dir.path() / "two-lines", "key-1\n# the studio's key\n");
    // A lone carriage return separates lines just as a newline does, so this counts as two lines.
    write_file(home.dir.path() / "cr", "key-1\rkey-2\n");
    // The explicit length keeps the NUL byte; built from the pointer alone, the string would end
    // before it.
    write_file(home.dir.path() / "nul", std::string("key-1\0", 6));
    const std::string advice = "; put the owner's API key there alone or set MORVANE_API_KEY";
    const auto in_home = [&](const char* name) { return (home.dir.path() / name).string(); };

    struct Case {
        std::optional<std::string> env;
        std::optional<fs::path> token_file;
        // Without a value the default token file does not exist for that case.
        std::optional<std::string> default_file;  // content of host directory + "token"
        std::string want;                         // the key, or "!" + the failure text
    };
    // A blank or non-UTF-8 variable is passed over and the file is read, but one holding two lines
    // is an error even though custom has a valid key. A configured token_file replaces the default
    // one, whose "unused" is never returned. The last two cases show the path in the message as it
    // was written, tilde included; an empty path is tried as such and does not mean the default
    // file, which leaves two spaces in the text.
    const Case cases[] = {
        {" key-from-env\n", std::nullopt, std::nullopt, "key-from-env"},
        {"   ", std::nullopt, "\tfile-key\n", "file-key"},
        {std::string("bad\xFF"), custom, std::nullopt, "from-custom-file"},
        {std::nullopt, custom, "unused", "from-custom-file"},
        {"key-1\nkey-2", custom, std::nullopt,
         "!MORVANE_API_KEY holds more than one line; set it to the owner's API key alone"},
        {std::nullopt, std::nullopt, std::nullopt,
         "!read API key from " + token.string() + " (No such file or directory)" + advice},
        {std::nullopt, home.dir.path() / "blank", std::nullopt,
         "!API key file " + in_home("blank") + " is empty" + advice},
        {std::nullopt, home.dir.path() / "two-lines", std::nullopt,
         "!API key file " + in_home("two-lines") + " holds more than one line" + advice},
        {std::nullopt, home.dir.path() / "cr", std::nullopt,
         "!API key file " + in_home("cr") + " holds more than one line" + advice},
        {std::nullopt, home.dir.path() / "nul", std::nullopt,
         "!API key file " + in_home("nul") + " holds a NUL byte" + advice},
        {std::nullopt, fs::path("~/token"), std::nullopt,
         "!read API key from ~/token (No such file or directory)" + advice},
        {std::nullopt, fs::path(""), std::nullopt,
         "!read API key from  (No such file or directory)" + advice},
    };
    for (const auto& c : cases) {
        ScopedEnv key("MORVANE_API_KEY", c.env);
        // The cases share one home, so a default token written by an earlier one must go first.
        // Removing a file that is not there is not an error.
        fs::remove(token);
        if (c.default_file) write_file(token, *c.default_file);
        HostConfig cfg;
        cfg.token_file = c.token_file;
        const auto r = cfg.api_key();
        if (c.want.starts_with("!")) {
            ASSERT_FALSE(r) << c.want;
            EXPECT_EQ(r.error().display(), c.want.substr(1));
        } else {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(*r, c.want);
        }
    }
}

}  // namespace
}  // namespace morvane::host_core::config
