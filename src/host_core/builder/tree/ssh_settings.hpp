#pragma once
// What the ssh the builder's git runs reads of the machine's and the user's ssh settings.
// That ssh (GIT_SSH_COMMAND, paths.hpp) reads them as any ssh does, at every fetch of the
// preparation, the builder-loop and cargo: the system file, /etc/ssh/ssh_config, and the
// user's, .ssh/config of the home the user database gives (not $HOME), each with what it
// includes. They name what ssh runs as the daemon's user: a ProxyCommand (Cloudflare's
// recipe names its cloudflared, often in a Homebrew of someone else's), a Match exec, a
// KnownHostsCommand or a LocalCommand run through a shell; a PKCS11Provider or a
// SecurityKeyProvider library it loads; an agent's socket it signs the login with; and the
// keys and known hosts it trusts the git host by.
//
// The files are checked where ssh reads them rather than handed to ssh as a copy (-F):
// ssh takes an Include relative to the file's place, conditions it on the Host or Match
// block it stands in, and reads the known hosts and keys of the user database's home
// whatever file it was given, so a copy would have to be a rewrite of each setting that
// still reads the originals' neighbours. Held to the rule of the git and cargo settings,
// the files stay as they were checked: only root or the daemon's user can change them.
//
//   if (auto ssh = check_ssh_settings(); !ssh) ...   // before any child that may run ssh

#include <filesystem>
#include <optional>
#include <string_view>

#include "schema_error/error_info.hpp"

namespace morvane::host_core::builder {

// The system file ssh reads first.
inline constexpr std::string_view SYSTEM_SSH_CONFIG = "/etc/ssh/ssh_config";

// Where ssh looks for the user's settings: the system file, and the home of the daemon's
// user as the user database gives it (absent when it gives none).
struct SshSettingsPlaces {
    std::filesystem::path system_file;
    std::optional<std::filesystem::path> home;

    // SYSTEM_SSH_CONFIG and the user database's home of this process's user.
    static SshSettingsPlaces of_this_user();
};

// Each file ssh would read from `places`: the system file and home/.ssh/config, and, at any
// depth up to ssh's own (16), each file an Include names (in a Host or Match block or not;
// "~/" the home; a relative name below /etc/ssh for the system file's includes and below
// home/.ssh for the user's; a pattern in its last name expanded as ssh expands it). Every
// file, and the directory an Include's pattern is expanded in, is held to
// launch::untrusted_place (missing passes only where no one else could make it), then read
// checked on its descriptor (files::open_trusted_file). Each line is split into words as
// ssh splits it: quotes left out of every word, the keyword's included ("ProxyCommand",
// Proxy"Command"), one "=" with blanks around it or none between the keyword and its
// value and between a Match criterion and its argument ("exec = CMD"), and the keyword
// matched whatever its case. Of each setting ssh runs through a shell (ProxyCommand,
// LocalCommand, KnownHostsCommand, the command of a Match exec) the value is held to
// check_settings as a git value a shell may run; of each setting naming a file, library,
// program or socket ssh reads, loads, runs or connects to (IdentityFile, CertificateFile,
// UserKnownHostsFile, GlobalKnownHostsFile, RevokedHostKeys, IdentityAgent, ForwardAgent,
// PKCS11Provider, SecurityKeyProvider, XAuthLocation, RemoteForward, and the older names
// IdentityFile2 and SmartcardDevice) each path, with "~/" and "%d" the home, "%u" and "%i"
// the user, as one ssh runs no shell for. ControlPath is passed over: git's ssh is given
// ControlPath=none, which outranks it. Fails with the first refusal: "the setting
// {Keyword} of {file} names ..." as check_settings words it, or for a path ssh would take
// from its environment ("${TMPDIR}/agent.sock"; only the agent's SSH_AUTH_SOCK passes);
// "{file}, which git's ssh reads settings from, is refused: {why}"; "{file} line N: ..."
// for an Include that cannot be followed, or a line that cannot be split as ssh would (a
// quote left open, a Match criterion without its argument).
Status check_ssh_settings(const SshSettingsPlaces& places);

}  // namespace morvane::host_core::builder
