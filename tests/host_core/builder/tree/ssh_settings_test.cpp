// What the ssh settings files git's ssh reads may name, and which files those are.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "host_core/builder/tree/ssh_settings.hpp"
#include "host_core/support/builder_support.hpp"
#include "host_core/support/owners.hpp"

namespace morvane::host_core::builder {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

// A machine's ssh settings below `dir`: etc/ssh_config including etc/ssh_config.d/*.conf as
// Debian's does, and home/.ssh/config; in theirs/, root's, uid 65534's Homebrew bin with
// their cloudflared, their agent socket directory and a settings file of theirs.
class SshSettings : public ::testing::Test {
public:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
        fs::permissions(dir.path(), static_cast<fs::perms>(0755));
        fs::create_directories(etc / "ssh_config.d");
        fs::create_directories(home / ".ssh");
        fs::permissions(home, static_cast<fs::perms>(0700));
        testing::write_file(etc / "ssh_config",
                            fmt::format("Include {}/ssh_config.d/*.conf\nHost *\n    SendEnv LANG LC_*\n", etc.string()));
        testing::write_script(theirs / "bin" / "cloudflared", "#!/bin/sh\necho cloudflared ran >&2\n");
        testing::write_file(theirs / "ssh.conf", "Host *\n    User git\n");
        fs::create_directories(theirs / "agent");
        testing::shell(fmt::format("chown -R 65534:65534 {0}/bin {0}/ssh.conf {0}/agent", theirs.string()));
        testing::write_script(dir / "ours" / "bin" / "helper", "#!/bin/sh\n");
    }

    Status check() const { return check_ssh_settings(SshSettingsPlaces{etc / "ssh_config", home}); }

    TempDir dir;
    const fs::path etc = dir / "etc";
    const fs::path home = dir / "home";
    const fs::path theirs = dir / "theirs";
};

// Cloudflare's recipe with their cloudflared, and each other way ssh runs, loads or
// connects to what a setting names, in each file ssh reads, in each spelling ssh takes
// (the machine's ssh, given the same file, shows it obeys the spelling); a line that
// cannot be split as ssh splits it is refused; ordinary settings pass.
TEST_F(SshSettings, WhatSshWouldRunOfAnotherUsersIsRefusedNamingTheSettingAndTheFile) {
    const std::string cloudflared = (theirs / "bin" / "cloudflared").string();
    const std::string their_program =
        fmt::format("{}/bin is owned by uid 65534; keep the file in a directory of root", theirs.string());
    const std::string user_file = (home / ".ssh" / "config").string();
    const std::string system_part = (etc / "ssh_config.d" / "cloudflared.conf").string();
    struct Case {
        const char* what;
        fs::path file;  // written with `text`
        std::string text;
        std::string refusal;  // empty: passes
        std::string obeyed = {};  // what `ssh -G` given the file shows of it; empty: not asked
    };
    const fs::path included = dir / "ours" / "ssh.conf";
    testing::write_file(included, fmt::format("Host *\n    ProxyCommand {} %h\n", cloudflared));
    const auto their = [&](std::string_view setting, const fs::path& file) {
        return fmt::format("the setting {} of {} names {}: {}; or remove the setting", setting, file.string(),
                           cloudflared, their_program);
    };
    const Case cases[] = {
        {"ProxyCommand in a file the system file includes", system_part,
         fmt::format("Host git.example.net\n    ProxyCommand {} access ssh --hostname %h\n", cloudflared),
         fmt::format("the setting ProxyCommand of {} names {}: {}; or remove the setting", system_part, cloudflared,
                     their_program)},
        {"ProxyCommand in the user's file, spelt with =", user_file,
         fmt::format("Host git.example.net\n  proxycommand={} access ssh --hostname %h\n", cloudflared),
         fmt::format("the setting proxycommand of {} names {}: {}; or remove the setting", user_file, cloudflared,
                     their_program)},
        {"a quoted Match exec", user_file, fmt::format("Match host git.example.net exec \"{} probe %h\"\n", cloudflared),
         fmt::format("the setting Match exec of {} names {}: {}; or remove the setting", user_file, cloudflared,
                     their_program)},
        {"KnownHostsCommand", user_file, fmt::format("KnownHostsCommand {} %H\n", cloudflared),
         fmt::format("the setting KnownHostsCommand of {} names {}: {}; or remove the setting", user_file, cloudflared,
                     their_program)},
        {"a library ssh loads", system_part, fmt::format("PKCS11Provider {}\n", cloudflared),
         fmt::format("the setting PKCS11Provider of {} names {}: {}; or remove the setting", system_part, cloudflared,
                     their_program)},
        {"an agent's socket in their directory", user_file,
         fmt::format("Host *\n    IdentityAgent {}/agent/socket\n", theirs.string()),
         fmt::format("the setting IdentityAgent of {0} names {1}/agent/socket: {1}/agent is owned by uid 65534; keep "
                     "the file in a directory of root; or remove the setting",
                     user_file, theirs.string())},
        {"an Include of their file", user_file, fmt::format("Include {}/ssh.conf\n", theirs.string()),
         fmt::format("{0}/ssh.conf, which git's ssh reads settings from, is refused: {0}/ssh.conf is owned by uid "
                     "65534 with mode 0644; only a file of root that group and others cannot write is trusted; check "
                     "what it holds, then run `chown root {0}/ssh.conf`",
                     theirs.string())},
        {"a pattern the shell expands into their directory", user_file,
         fmt::format("Host *\n    ProxyCommand {}/*/bin/cloudflared access ssh --hostname %h\n", dir.path().string()),
         fmt::format("the setting ProxyCommand of {} names {}/*/bin/cloudflared, whose \"*\" a shell may expand into "
                     "other names: cannot tell what it runs; write out the path, or remove the setting",
                     user_file, dir.path().string())},
        {"a pattern in an Include's directory", user_file, "Include ~/*/ssh.conf\n",
         fmt::format("{} line 1: Include ~/*/ssh.conf: a pattern in a directory's name: cannot tell which files it "
                     "reads; name the directory",
                     user_file)},
        // Ordinary settings: a Host alias, its keys and known hosts in the home, a helper
        // of root's through %d, no proxy.
        {"a Host alias", user_file,
         "# the git host\nHost git-alias\n    HostName 127.0.0.1\n    Port 2222\n    User git\n"
         "    IdentityFile ~/.ssh/id_ed25519\n    IdentitiesOnly yes\n    UserKnownHostsFile \"~/.ssh/known hosts\" "
         "%d/.ssh/known_hosts2\n    ProxyCommand none\n    IdentityAgent SSH_AUTH_SOCK\n",
         ""},
        // Spellings ssh reads as the keyword and criterion they spell.
        {"a quoted keyword", system_part,
         fmt::format("Host git.example.net\n    \"ProxyCommand\" {} access ssh --hostname %h\n", cloudflared),
         their("ProxyCommand", system_part), "proxycommand " + cloudflared},
        {"a quote inside the keyword", user_file, fmt::format("Proxy\"Command\" {} %h\n", cloudflared),
         their("ProxyCommand", user_file), "proxycommand " + cloudflared},
        {"empty quotes after the keyword", user_file, fmt::format("KnownHostsCommand\"\" {} %H\n", cloudflared),
         their("KnownHostsCommand", user_file), "knownhostscommand " + cloudflared},
        {"an empty quoted word before the keyword", user_file, fmt::format("\"\" ProxyCommand {}\n", cloudflared),
         their("ProxyCommand", user_file), "proxycommand " + cloudflared},
        {"a quoted Match", user_file, fmt::format("\"Match\" exec \"{} %h\"\n", cloudflared),
         their("Match exec", user_file), "cloudflared ran"},
        {"Match exec= CMD", user_file, fmt::format("Match exec= {}\n", cloudflared), their("Match exec", user_file),
         "cloudflared ran"},
        {"Match exec = CMD after another criterion", system_part,
         fmt::format("Match host git.example.net exec = {}\n", cloudflared), their("Match exec", system_part),
         "cloudflared ran"},
        {"a quoted Include of root's file naming their program", user_file,
         fmt::format("\"Include\" {}\n", included.string()), their("ProxyCommand", included),
         "proxycommand " + cloudflared},
        {"a library by its older name", system_part, fmt::format("SmartcardDevice {}\n", cloudflared),
         their("SmartcardDevice", system_part), "pkcs11provider " + cloudflared},
        {"an agent's socket from the environment", user_file, "Host *\n    IdentityAgent ${TMPDIR}/agent.sock\n",
         fmt::format("the setting IdentityAgent of {} names ${{TMPDIR}}/agent.sock, which ssh expands from its "
                     "environment: cannot tell what it names; write out the path, or remove the setting",
                     user_file),
         "identityagent /tmp/agent.sock"},
        // Lines ssh cannot split: ssh passes over the first, and runs what comes before
        // the criterion lacking its argument, then refuses the file.
        {"a quote left open in the keyword", user_file, fmt::format("\"ProxyCommand {}\n", cloudflared),
         fmt::format("{} line 1: a quote left open in the setting's name: cannot tell which setting ssh reads; close "
                     "the quote, or remove the line",
                     user_file)},
        {"a Match criterion without its argument", user_file,
         fmt::format("Match exec {}/ours/bin/helper host\n", dir.path().string()),
         fmt::format("{} line 1: the setting Match has no argument after host: cannot tell what ssh runs there; give "
                     "each criterion its argument in closed quotes, or remove the setting",
                     user_file),
         "Missing Match criteria for host"},
        // Connection sharing as guides show it: git's ssh is told to share none, which
        // outranks the file's ControlPath, so where it lies is no matter.
        {"a shared connection in /tmp", user_file,
         "Host *\n    ControlMaster auto\n    ControlPath /tmp/ssh-%r@%h:%p\n    ControlPersist 10m\n", ""},
        {"root's own settings in quoted and = spellings", user_file,
         fmt::format("\"Host\" git-alias\n    \"IdentityFile\" ~/.ssh/id_ed25519\n    IdentityAgent ${{SSH_AUTH_SOCK}}\n"
                     "Match host git.example.net exec = \"{}/ours/bin/helper %h\"\n",
                     dir.path().string()),
         ""},
        {"a proxy of root's and a shared connection", system_part,
         fmt::format("Host *.internal\n    ProxyCommand {}/ours/bin/helper %h %p\n    ControlPath ~/.ssh/cm-%r@%h:%p\n",
                     dir.path().string()),
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::write_file(c.file, c.text);
        const auto checked = check();
        fs::remove(c.file);
        EXPECT_EQ(checked ? std::string() : checked.error().display(), c.refusal);
        if (!c.obeyed.empty()) {
            testing::write_file(c.file, c.text);
            const std::string shown = testing::shell(
                fmt::format("env TMPDIR=/tmp ssh -G -F {} git.example.net 2>&1 </dev/null || true", c.file.string()));
            fs::remove(c.file);
            EXPECT_NE(shown.find(c.obeyed), std::string::npos) << shown;
        }
    }
}

// The files themselves and the directory an Include reads are held to the rule: ssh
// reads what another user put there the next time it runs.
TEST_F(SshSettings, AFileOrIncludedDirectoryOthersMayWriteIsRefused) {
    struct Case {
        const char* what;
        fs::path open;  // made writable by others
        std::string refusal;
    };
    const Case cases[] = {
        {"the included directory", etc / "ssh_config.d",
         fmt::format("the setting Include of {0}/ssh_config names {0}/ssh_config.d: {0}/ssh_config.d can be written by "
                     "group or others (mode 0777); check what it holds, then run `chmod go-w {0}/ssh_config.d`; or "
                     "remove the setting",
                     etc.string())},
        {"the user's .ssh, with no config yet", home / ".ssh",
         fmt::format("{0}/config, which git's ssh reads settings from, is refused: {0} can be written by group or "
                     "others (mode 0777); run `chmod go-w {0}`",
                     (home / ".ssh").string())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(check().has_value()) << check().error().display();
        fs::permissions(c.open, static_cast<fs::perms>(0777));
        const auto refused = check();
        fs::permissions(c.open, static_cast<fs::perms>(0755));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().display(), c.refusal);
    }
}

}  // namespace
}  // namespace morvane::host_core::builder
