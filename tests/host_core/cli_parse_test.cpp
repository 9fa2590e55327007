// The command line: which argument lists give which parsed command, and which end the
// process with help, version or an error — checked in-process against the parser and,
// for the exit rows, against the built executable.

#include "host_core/cli/parse.hpp"

#include <gtest/gtest.h>

#include "host_core/support/exe_run.hpp"

#include <atomic>
#include <thread>
#include <vector>

namespace morvane::host_core::cli {
namespace {

using Args = std::vector<std::string>;

// Puts a program name in front of the row's arguments, since parse_args takes a full argv with the
// name as its first element. {"run", "--once"} is parsed as {"morvane-hostd", "run", "--once"}, so
// the tables here list just what follows the name. The row is copied, which leaves the shared
// tables unchanged for the tests that read them again.
ParseOutcome parse(const Args& args) {
    Args argv{"morvane-hostd"};
    argv.insert(argv.end(), args.begin(), args.end());
    return parse_args(argv);
}

// Renders a row for failure messages. The separator depends on whether anything has been written
// yet, so the first argument gets no leading space. Arguments are not quoted: {"backup", "--env",
// ""} shows as "backup --env" with one trailing space, which is worth knowing when a row with an
// empty value fails.
std::string joined(const Args& args) {
    std::string out;
    for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
    return out.empty() ? "(no arguments)" : out;
}

// Builds the expected result of an accepted line. Without a second argument the config path stays
// unset, so a row without `--config` also checks that the parser leaves the option absent instead
// of filling in the default path its help text mentions.
Cli cli(HostCommand command, std::optional<std::filesystem::path> config = std::nullopt) {
    return Cli{std::move(config), std::move(command)};
}

// The record that EVERY_SETTING_ARGS must parse to. The two are kept in step by hand: a setting
// added to one needs its counterpart in the other, or the `config set` and `config init` rows that
// use them fail.
ConfigValues every_setting() {
    ConfigValues v;
    v.name = "Mac-Mini";
    v.api_base = "https://cp.example";
    v.enabled = true;
    // The largest 32-bit unsigned value, 4294967295. One more is refused, as the 4294967296 row in
    // EXIT_CASES checks. The memory setting below does the same for 64 bits.
    v.max_dpods = 4294967295u;
    v.cpus_per_dpod = 1.5;
    v.memory_mib_per_dpod = 18446744073709551615u;
    // The path settings carry bytes that are not valid UTF-8 and must arrive unchanged, whereas
    // text settings such as the name refuse such bytes. The `~` in the builder's work directory is
    // likewise expected back as typed, not expanded.
    v.data_dir = "/data/\xFF";
    v.token_file = "tok\xFE";
    // Zero lies below the 5 to 300 range given in the help, yet it is expected back as zero: the
    // parser reports what was typed and does not move it into range. A zero is also a setting that
    // was given, which differs from one left unset.
    v.interval_secs = 0;
    v.backup_interval_mins = 0;
    v.restic_path = "/opt/\xC0restic";
    v.dpods = false;
    v.builder_allowed = true;
    v.builder_repo_url = "https://git.example/r.git";
    v.builder_work_dir = "~/b\x80";
    v.builder_cargo_slots = 12;
    v.builder_jobs = 0;
    return v;
}

// Holds the options without a command, so that the same list can follow both `config set` and
// `config init --force`. Values stand as separate arguments here; the `--option=value` form is
// covered by rows of its own.
const Args EVERY_SETTING_ARGS = {
    "--name", "Mac-Mini", "--api-base", "https://cp.example", "--enabled", "true", "--max-dpods", "4294967295",
    "--cpus-per-dpod", "1.5", "--memory-mib-per-dpod", "18446744073709551615", "--data-dir", "/data/\xFF",
    "--token-file", "tok\xFE", "--interval-secs", "0", "--backup-interval-mins", "0", "--restic-path",
    "/opt/\xC0restic", "--dpods", "false",
    "--builder-allowed", "true", "--builder-repo-url", "https://git.example/r.git", "--builder-work-dir", "~/b\x80",
    "--builder-cargo-slots", "12", "--builder-jobs", "0",
};

// Takes the head by value so that it can grow in place and be returned, and leaves the tail alone
// because two rows share EVERY_SETTING_ARGS.
Args concat(Args head, const Args& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Each expected ConfigValues below sets just the fields its row names. As the whole command is
// compared, a setting reported without having been given fails the row as surely as a wrong value
// does.
TEST(CommandLine, AcceptedLinesGiveTheCommandAndItsValues) {
    ConfigValues name_only;
    name_only.name = "mac-1";
    // False has to come back as a given value, not as an absent one. The record serves both
    // spellings, `--dpods false` and `--dpods=false`, which must not differ.
    ConfigValues dpods_off;
    dpods_off.dpods = false;
    ConfigValues twelve_slots;
    twelve_slots.builder_cargo_slots = 12;
    // Number forms at the edge of what is taken: `+7` reads as 7, and `-0.25` is accepted as the
    // value of its option although it begins with a dash. -0.25 has an exact binary form, so
    // comparing it with == is sound.
    ConfigValues odd_numbers;
    odd_numbers.max_dpods = 7;
    odd_numbers.cpus_per_dpod = -0.25;
    odd_numbers.memory_mib_per_dpod = 0;

    // The Run command is written `cli::Run` in the rows because a TEST body is a member of a class
    // derived from testing::Test, which has a member function called Run that would be found
    // first. The helper function `cli` does not get in the way, since a name before `::` is looked
    // up among namespaces and types.
    const struct {
        Args args;
        Cli expected;
    } cases[] = {
        {{"status"}, cli(StatusCmd{})},
        {{"--config", "/etc/m.toml", "status"}, cli(StatusCmd{}, "/etc/m.toml")},
        {{"status", "--config", "/etc/m.toml"}, cli(StatusCmd{}, "/etc/m.toml")},
        {{"status", "--config=/etc/m.toml"}, cli(StatusCmd{}, "/etc/m.toml")},
        {{"config", "--config", "c.toml", "show"}, cli(Config{ConfigShow{}}, "c.toml")},
        {{"config", "show", "--config", "c.toml", "--json"}, cli(Config{ConfigShow{true}}, "c.toml")},
        {{"--config", "/tmp/\xFF\xFE.toml", "run"}, cli(cli::Run{}, "/tmp/\xFF\xFE.toml")},
        {{"run"}, cli(cli::Run{false})},
        {{"run", "--once"}, cli(cli::Run{true})},
        {{"run", "--once", "--"}, cli(cli::Run{true})},
        {{"backup", "--env", "env-1"}, cli(Backup{"env-1"})},
        {{"backup", "--env=-1"}, cli(Backup{"-1"})},
        {{"snapshots", "--env", "env-\xC3\xA9"}, cli(Snapshots{"env-\xC3\xA9"})},
        {{"restore", "--env", "e", "--target", "/tmp/x"}, cli(Restore{"e", "/tmp/x", "latest"})},
        {{"restore", "--target", "/tmp/\x80", "--snapshot", "abc123", "--env", "e"},
         cli(Restore{"e", "/tmp/\x80", "abc123"})},
        // An empty selector is the restore's to refuse (it matches no snapshot).
        {{"restore", "--env", "e", "--target", "t", "--snapshot", ""}, cli(Restore{"e", "t", ""})},
        {{"config", "show"}, cli(Config{ConfigShow{false}})},
        {{"config", "set", "--dpods", "false"}, cli(Config{ConfigSet{dpods_off}})},
        {{"config", "set", "--dpods=false"}, cli(Config{ConfigSet{dpods_off}})},
        {{"config", "set", "--builder-cargo-slots", "12"}, cli(Config{ConfigSet{twelve_slots}})},
        {{"config", "set", "--max-dpods", "+7", "--cpus-per-dpod", "-0.25", "--memory-mib-per-dpod", "0"},
         cli(Config{ConfigSet{odd_numbers}})},
        {{"config", "init", "--name", "mac-1", "--force"}, cli(Config{ConfigInit{name_only, true}})},
        {{"config", "init"}, cli(Config{ConfigInit{{}, false}})},
        {concat({"config", "set"}, EVERY_SETTING_ARGS), cli(Config{ConfigSet{every_setting()}})},
        {concat({"config", "init", "--force"}, EVERY_SETTING_ARGS), cli(Config{ConfigInit{every_setting(), true}})},
    };
    for (const auto& c : cases) {
        // The outcome needs a name of its own: get_if returns a pointer into it, which is used
        // until the end of the loop body.
        const auto outcome = parse(c.args);
        const Cli* parsed = std::get_if<Cli>(&outcome);
        // The streamed text is evaluated just when the assertion fails, and then the outcome holds
        // a ParseExit, so std::get does not throw on accepted lines. The assertion must come
        // before the dereference below.
        ASSERT_NE(parsed, nullptr) << joined(c.args) << "\n" << std::get<ParseExit>(outcome).text;
        EXPECT_TRUE(*parsed == c.expected) << joined(c.args);
    }
}

// Compared byte for byte, including the column spacing and the final newline. The same text is
// expected on standard output with status 0 when help is asked for, and on standard error with
// status 2 when there are no arguments at all.
constexpr std::string_view ROOT_HELP =
    "Run Morvane d-pods on this machine's Docker\n"
    "\n"
    "Usage: morvane-hostd [OPTIONS] <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  run        Heartbeat and reconcile until interrupted\n"
    "  status     Print the last recorded status\n"
    "  backup     Back one environment's `.ai` directory up now\n"
    "  snapshots  List one environment's backups\n"
    "  restore    Restore a backup into a directory; the d-pod's own `.ai` directory is left alone\n"
    "  config     Manage the config file\n"
    "  help       Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "      --config <CONFIG>  Config file; defaults to ~/.morvane/host/config.toml\n"
    "  -h, --help             Print help\n"
    "  -V, --version          Print version\n";

// Lists no version option, because `--version` is taken at the root and refused after a
// subcommand, as the `run --version` row checks. The description of `set` is one long output line;
// it is split here between literals without a newline, and the parser is expected not to wrap it.
constexpr std::string_view CONFIG_HELP =
    "Manage the config file\n"
    "\n"
    "Usage: morvane-hostd config [OPTIONS] <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  init  Write a config file from the defaults and the settings given\n"
    "  set   Change the given settings, creating the file when it is missing. A running daemon picks the change up "
    "when it restarts. A value outside its range is moved into it and said: interval_secs 5 to 300, "
    "backup_interval_mins 15 to 10080 (0 turns backups off), builder.cargo_slots 1 to 12\n"
    "  show  Print the effective config\n"
    "  help  Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n"
    "      --config <CONFIG>  Config file; defaults to ~/.morvane/host/config.toml\n"
    "  -h, --help             Print help\n";

// The usage line names the two options that must be given. `--snapshot` shows up just in the list,
// with the default that the accepted rows expect to find filled in when it is left out. Options
// without a description end right after their placeholder, with no padding spaces.
constexpr std::string_view RESTORE_HELP =
    "Restore a backup into a directory; the d-pod's own `.ai` directory is left alone\n"
    "\n"
    "Usage: morvane-hostd restore [OPTIONS] --env <ENV> --target <TARGET>\n"
    "\n"
    "Options:\n"
    "      --env <ENV>\n"
    "      --target <TARGET>\n"
    "      --snapshot <SNAPSHOT>  [default: latest]\n"
    "      --config <CONFIG>      Config file; defaults to ~/.morvane/host/config.toml\n"
    "  -h, --help                 Print help\n";

// Descriptions start two spaces after the longest option, `--backup-interval-mins
// <BACKUP_INTERVAL_MINS>`, so a longer option name shifts the whole column. The possible values
// follow a description after one space, or stand alone as for `--enabled`. The usage line shows no
// required option, although a `set` without any setting is refused.
constexpr std::string_view SET_HELP =
    "Change the given settings, creating the file when it is missing. A running daemon picks the change up when it "
    "restarts. A value outside its range is moved into it and said: interval_secs 5 to 300, backup_interval_mins 15 "
    "to 10080 (0 turns backups off), builder.cargo_slots 1 to 12\n"
    "\n"
    "Usage: morvane-hostd config set [OPTIONS]\n"
    "\n"
    "Options:\n"
    "      --name <NAME>\n"
    "      --api-base <API_BASE>\n"
    "      --enabled <ENABLED>                            [possible values: true, false]\n"
    "      --max-dpods <MAX_DPODS>\n"
    "      --cpus-per-dpod <CPUS_PER_DPOD>                CPU cap per d-pod; 0 removes it\n"
    "      --memory-mib-per-dpod <MEMORY_MIB_PER_DPOD>    Memory cap per d-pod in MiB; 0 removes it\n"
    "      --data-dir <DATA_DIR>                          Where each d-pod's `.ai` directory lives on this machine\n"
    "      --token-file <TOKEN_FILE>                      File holding the owner's API key\n"
    "      --interval-secs <INTERVAL_SECS>                Seconds between two turns of `run`, 5 to 300 (less is raised "
    "to 5, more lowered to 300)\n"
    "      --backup-interval-mins <BACKUP_INTERVAL_MINS>  Minutes between `.ai` backups, 15 to 10080 (less is raised to "
    "15); 0 turns them off\n"
    "      --restic-path <RESTIC_PATH>                    restic binary to run backups with\n"
    "      --dpods <DPODS>                                Run d-pods (needs Docker). Off leaves a builder-only host "
    "[possible values: true, false]\n"
    "      --builder-allowed <BUILDER_ALLOWED>            Allow a native cargo builder here. The owner's server-side "
    "setting (`mgc dpod host-builder <host>`) turns it on; false is a local veto [possible values: true, false]\n"
    "      --builder-repo-url <BUILDER_REPO_URL>          Repository the builder clones, with the server-issued read "
    "token when the heartbeat sends one and this machine's git credentials otherwise\n"
    "      --builder-work-dir <BUILDER_WORK_DIR>          Builder checkouts, target dirs and logs\n"
    "      --builder-cargo-slots <BUILDER_CARGO_SLOTS>    Concurrent Cargo requests, 1 to 12 (0 is raised to 1, more "
    "lowered to 12), each with its own checkout\n"
    "      --builder-jobs <BUILDER_JOBS>                  `CARGO_BUILD_JOBS` for builder requests; 0 uses every core\n"
    "      --config <CONFIG>                              Config file; defaults to ~/.morvane/host/config.toml\n"
    "  -h, --help                                         Print help\n";

// Compared exactly, newline included, so a change of the program's version has to be made here as
// well or the version rows fail.
constexpr std::string_view VERSION = "morvane-hostd 0.1.51\n";

// A line that does not lead to a command. `text` is the whole output when `exact`,
// otherwise a part of the error message above the usage.
struct ExitCase {
    // What follows the program name. Both the in-process parser and the executable are given this
    // same list.
    Args args;
    int status;
    // The stream that must carry the text. The executable test also requires the other one to stay
    // empty.
    OutStream stream;
    // A view, not a copy: it has to point at text that lives as long as the table, which the
    // string literals and the constants above do.
    std::string_view text;
    // Rows for rejected lines leave this out and get false, so their text is searched for as a
    // fragment instead of compared whole.
    bool exact = false;
};

// Read by two tests, so a new row also costs one more start of the executable. Some rows pin the
// order of checks: `restore --env e --help --bogus` gives help, so neither the unknown option
// after it nor the missing `--target` is reported. Others pin where a value ends: after `--env`,
// the word `--config` counts as a missing value, while `-1` after `--max-dpods` is taken as a
// value and then refused as a number. `-0` is refused for a whole number, though `+7` is accepted.
const ExitCase EXIT_CASES[] = {
    // Help and version: standard output, status 0.
    {{"--help"}, 0, OutStream::Stdout, ROOT_HELP, true},
    {{"-h"}, 0, OutStream::Stdout, ROOT_HELP, true},
    {{"help"}, 0, OutStream::Stdout, ROOT_HELP, true},
    {{"--config", "x", "--help"}, 0, OutStream::Stdout, ROOT_HELP, true},
    {{"config", "--help"}, 0, OutStream::Stdout, CONFIG_HELP, true},
    {{"help", "config"}, 0, OutStream::Stdout, CONFIG_HELP, true},
    {{"restore", "-h"}, 0, OutStream::Stdout, RESTORE_HELP, true},
    {{"restore", "--env", "e", "--help", "--bogus"}, 0, OutStream::Stdout, RESTORE_HELP, true},
    {{"help", "restore"}, 0, OutStream::Stdout, RESTORE_HELP, true},
    {{"config", "set", "--help"}, 0, OutStream::Stdout, SET_HELP, true},
    {{"config", "help", "set"}, 0, OutStream::Stdout, SET_HELP, true},
    {{"help", "config", "set"}, 0, OutStream::Stdout, SET_HELP, true},
    {{"--version"}, 0, OutStream::Stdout, VERSION, true},
    {{"-V"}, 0, OutStream::Stdout, VERSION, true},
    // Nothing to do: the help, as an error.
    {{}, 2, OutStream::Stderr, ROOT_HELP, true},
    {{"config"}, 2, OutStream::Stderr, CONFIG_HELP, true},
    // Rejected lines: message and usage on standard error, status 2.
    {{"--config", "x"}, 2, OutStream::Stderr, "'morvane-hostd' requires a subcommand but one was not provided"},
    {{"config", "--config", "x"}, 2, OutStream::Stderr,
     "'morvane-hostd config' requires a subcommand but one was not provided"},
    {{"bogus"}, 2, OutStream::Stderr, "unrecognized subcommand 'bogus'"},
    {{"help", "bogus"}, 2, OutStream::Stderr, "unrecognized subcommand 'bogus'"},
    {{"config", "drop"}, 2, OutStream::Stderr, "unrecognized subcommand 'drop'"},
    {{"status", "extra"}, 2, OutStream::Stderr, "unexpected argument 'extra' found"},
    {{"run", "--", "x"}, 2, OutStream::Stderr, "unexpected argument 'x' found"},
    {{"run", "--bogus"}, 2, OutStream::Stderr, "unexpected argument '--bogus' found"},
    {{"run", "-x"}, 2, OutStream::Stderr, "unexpected argument '-x' found"},
    {{"run", "--version"}, 2, OutStream::Stderr, "unexpected argument '--version' found"},
    {{"--once", "run"}, 2, OutStream::Stderr, "unexpected argument '--once' found"},
    {{"config", "init", "--json"}, 2, OutStream::Stderr, "unexpected argument '--json' found"},
    {{"run", "--once=true"}, 2, OutStream::Stderr, "unexpected value 'true' for '--once' found"},
    {{"run", "--once", "--once"}, 2, OutStream::Stderr, "the argument '--once' cannot be used multiple times"},
    {{"--config", "a", "status", "--config", "b"}, 2, OutStream::Stderr,
     "the argument '--config <CONFIG>' cannot be used multiple times"},
    {{"backup"}, 2, OutStream::Stderr, "the following required arguments were not provided:\n  --env <ENV>"},
    {{"snapshots", "--config", "c"}, 2, OutStream::Stderr,
     "the following required arguments were not provided:\n  --env <ENV>"},
    {{"restore"}, 2, OutStream::Stderr,
     "the following required arguments were not provided:\n  --env <ENV>\n  --target <TARGET>"},
    {{"backup", "--env"}, 2, OutStream::Stderr, "a value is required for '--env <ENV>' but none was supplied"},
    {{"backup", "--env", "--config", "c"}, 2, OutStream::Stderr,
     "a value is required for '--env <ENV>' but none was supplied"},
    // `config set` with nothing to set would only rewrite the file and drop its comments.
    {{"config", "set"}, 2, OutStream::Stderr,
     "error: at least one setting to change is required:\n  --name <NAME>\n  --api-base <API_BASE>\n"},
    {{"config", "set", "--config", "c"}, 2, OutStream::Stderr,
     "  --builder-cargo-slots <BUILDER_CARGO_SLOTS>\n  --builder-jobs <BUILDER_JOBS>"},
    {{"config", "set", "--dpods"}, 2, OutStream::Stderr, "a value is required for '--dpods <DPODS>' but none was supplied"},
    {{"config", "set", "--dpods", "--force"}, 2, OutStream::Stderr,
     "a value is required for '--dpods <DPODS>' but none was supplied"},
    {{"config", "set", "--dpods", "yes"}, 2, OutStream::Stderr,
     "invalid value 'yes' for '--dpods <DPODS>'\n  [possible values: true, false]"},
    {{"config", "init", "--enabled=True"}, 2, OutStream::Stderr, "invalid value 'True' for '--enabled <ENABLED>'"},
    {{"config", "set", "--max-dpods", "-1"}, 2, OutStream::Stderr,
     "invalid value '-1' for '--max-dpods <MAX_DPODS>': expected a whole number from 0 to 4294967295"},
    {{"config", "set", "--max-dpods", "4294967296"}, 2, OutStream::Stderr,
     "invalid value '4294967296' for '--max-dpods <MAX_DPODS>'"},
    {{"config", "set", "--builder-jobs", "1.5"}, 2, OutStream::Stderr, "invalid value '1.5' for '--builder-jobs"},
    {{"config", "set", "--builder-cargo-slots="}, 2, OutStream::Stderr,
     "invalid value '' for '--builder-cargo-slots <BUILDER_CARGO_SLOTS>'"},
    {{"config", "set", "--memory-mib-per-dpod", "18446744073709551616"}, 2, OutStream::Stderr,
     "invalid value '18446744073709551616' for '--memory-mib-per-dpod <MEMORY_MIB_PER_DPOD>': expected a whole number "
     "from 0 to 18446744073709551615"},
    {{"config", "set", "--backup-interval-mins", "-0"}, 2, OutStream::Stderr,
     "invalid value '-0' for '--backup-interval-mins"},
    {{"config", "set", "--cpus-per-dpod", "two"}, 2, OutStream::Stderr,
     "invalid value 'two' for '--cpus-per-dpod <CPUS_PER_DPOD>': expected a number"},
    {{"config", "set", "--cpus-per-dpod", "+-1"}, 2, OutStream::Stderr, "invalid value '+-1'"},
    // Text options take only UTF-8; the message shows the bytes replaced.
    {{"backup", "--env", "e\xFF"}, 2, OutStream::Stderr,
     "invalid value 'e\xEF\xBF\xBD' for '--env <ENV>': not valid UTF-8"},
    {{"snapshots", "--env=\xC0\x80"}, 2, OutStream::Stderr, "for '--env <ENV>': not valid UTF-8"},
    {{"restore", "--env", "e", "--target", "t", "--snapshot", "\xFE"}, 2, OutStream::Stderr,
     "for '--snapshot <SNAPSHOT>': not valid UTF-8"},
    {{"config", "init", "--name", "mac\xFF"}, 2, OutStream::Stderr, "for '--name <NAME>': not valid UTF-8"},
    {{"config", "set", "--api-base", "https://\xFF"}, 2, OutStream::Stderr, "for '--api-base <API_BASE>': not valid UTF-8"},
    {{"config", "set", "--builder-repo-url", "\xED\xA0\x80"}, 2, OutStream::Stderr,
     "for '--builder-repo-url <BUILDER_REPO_URL>': not valid UTF-8"},
    {{"\xFF"}, 2, OutStream::Stderr, "unrecognized subcommand '\xEF\xBF\xBD'"},
    // An environment id names an environment: an empty one is refused by every command
    // that takes one, however it is written.
    {{"backup", "--env", ""}, 2, OutStream::Stderr, "invalid value '' for '--env <ENV>': an environment id cannot be empty"},
    {{"snapshots", "--env="}, 2, OutStream::Stderr,
     "invalid value '' for '--env <ENV>': an environment id cannot be empty"},
    {{"restore", "--target", "t", "--env", ""}, 2, OutStream::Stderr,
     "invalid value '' for '--env <ENV>': an environment id cannot be empty"},
};

// Checks one rendered text in either of two ways. An exact row must match completely. Other rows
// must have the shape of an error: an "error: " start, the fragment above the usage, and the
// closing hint about `--help`.
void expect_exit_text(const ExitCase& c, const std::string& text) {
    if (c.exact) {
        EXPECT_EQ(text, c.text) << joined(c.args);
    } else {
        // The usage is found by its blank line as well as its wording. Messages that list missing
        // options over several lines hold single newlines, so they are not cut short.
        const auto usage = text.find("\n\nUsage: morvane-hostd");
        // Returns from this helper alone; the calling test goes on with its next row. Without it,
        // a text lacking a usage would be searched whole below, because substr with npos as its
        // length takes everything.
        ASSERT_NE(usage, std::string::npos) << text;
        EXPECT_TRUE(text.starts_with("error: ")) << text;
        // Searching just the part above the usage matters for fragments like `--env <ENV>`, which
        // the usage line of `backup` contains too. A message that forgot to name the option would
        // otherwise pass.
        EXPECT_NE(text.substr(0, usage).find(c.text), std::string::npos) << joined(c.args) << "\n" << text;
        EXPECT_TRUE(text.ends_with("\n\nFor more information, try '--help'.\n")) << text;
    }
}

TEST(CommandLine, HelpVersionAndRejectedLinesEndTheProcess) {
    for (const auto& c : EXIT_CASES) {
        const auto outcome = parse(c.args);
        const ParseExit* exit = std::get_if<ParseExit>(&outcome);
        // Must stop the test, since the pointer is dereferenced next. The checks after it are
        // EXPECTs, so one row can report a wrong status, stream and text together.
        ASSERT_NE(exit, nullptr) << joined(c.args);
        EXPECT_EQ(exit->status, c.status) << joined(c.args);
        EXPECT_EQ(exit->stream, c.stream) << joined(c.args);
        expect_exit_text(c, exit->text);
    }
}

// The usage shown belongs to the deepest command recognized before the error. `config show x` has
// reached `show` and gets its usage, while in `config x` the word is no subcommand, so the usage
// of `config` itself is expected.
TEST(CommandLine, UsageLineNamesTheRequiredOptionsOfTheCommandReached) {
    const std::pair<Args, std::string_view> cases[] = {
        {{"backup", "--bogus"}, "\n\nUsage: morvane-hostd backup [OPTIONS] --env <ENV>\n"},
        {{"restore", "--env"}, "\n\nUsage: morvane-hostd restore [OPTIONS] --env <ENV> --target <TARGET>\n"},
        {{"config", "show", "x"}, "\n\nUsage: morvane-hostd config show [OPTIONS]\n"},
        {{"config", "set"}, "\n\nUsage: morvane-hostd config set [OPTIONS]\n"},
        {{"config", "x"}, "\n\nUsage: morvane-hostd config [OPTIONS] <COMMAND>\n"},
    };
    for (const auto& [args, usage] : cases) {
        const auto outcome = parse(args);
        ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome)) << joined(args);
        // The newline at the end of each pattern pins the end of the usage line: a further option
        // printed after `--env <ENV>` for `backup` would no longer match.
        EXPECT_NE(std::get<ParseExit>(outcome).text.find(usage), std::string::npos)
            << joined(args) << "\n" << std::get<ParseExit>(outcome).text;
    }
}

// Hands read_cli hand-made Matches, bypassing parse_args, which refuses such lines earlier and in
// other words: "unrecognized subcommand 'bogus'" there against "wasn't recognized" here. The first
// member holds the command words and the second the option values. With `env` present for
// `restore`, the missing `target` is what gets reported.
TEST(CommandLine, ReaderReportsWhatTheTreeAndItDisagreeOn) {
    const std::pair<Matches, std::string_view> cases[] = {
        {Matches{{}, {}}, "a subcommand is required but one was not provided"},
        {Matches{{"launch"}, {}}, "the subcommand 'launch' wasn't recognized"},
        {Matches{{"config", "drop"}, {}}, "the subcommand 'drop' wasn't recognized"},
        {Matches{{"backup"}, {}}, "the following required argument was not provided: env"},
        {Matches{{"restore"}, {{"env", "e"}}}, "the following required argument was not provided: target"},
    };
    for (const auto& [matches, message] : cases) {
        const auto read = read_cli(matches);
        // read_cli signals failure by returning a string in place of the command, and the next
        // line relies on that.
        ASSERT_TRUE(std::holds_alternative<std::string>(read)) << message;
        EXPECT_EQ(std::get<std::string>(read), message);
    }
}

// The same rows against the real executable: the status, the text on the chosen stream
// exactly as the parser renders it, and nothing on the other stream.
TEST(CommandLineExecutable, ExitRowsMatchTheParser) {
    // Each row is a start of the instrumented executable, mostly spent waiting on the
    // loader: a few run side by side.
    constexpr std::size_t ROWS = std::size(EXIT_CASES);
    // Sized in advance so that each thread writes to its own element. Nothing reallocates while
    // the threads run, no lock is needed, and the results end up in row order.
    std::vector<test::ExeRun> runs(ROWS);
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        // The threads hold references to `runs` and `next`, so both must outlive them. They make
        // no test assertions; results are judged on the main thread after the join.
        workers.emplace_back([&] {
            // The atomic increment returns the old value, so no row is handed out twice. Each
            // worker stops at the first index past the table, which leaves `next` at ROWS + 4 in
            // the end.
            for (std::size_t i = next++; i < ROWS; i = next++) runs[i] = test::run_hostd(EXIT_CASES[i].args);
        });
    }
    // Has to come before any read of `runs`: the join is what makes the workers' writes visible to
    // this thread.
    for (auto& w : workers) w.join();
    for (std::size_t i = 0; i < ROWS; ++i) {
        const auto& c = EXIT_CASES[i];
        const auto& run = runs[i];
        // Compares with the parser's full text rather than c.text, because many rows hold just a
        // fragment. If the parser accepted the line, std::get would throw and fail the test.
        const auto expected = std::get<ParseExit>(parse(c.args));
        EXPECT_EQ(run.status, c.status) << joined(c.args);
        // Picks the stream the row names and leaves the other for the emptiness check, so output
        // sent to both streams fails as well.
        const std::string& shown = c.stream == OutStream::Stdout ? run.out : run.err;
        const std::string& other = c.stream == OutStream::Stdout ? run.err : run.out;
        EXPECT_EQ(shown, expected.text) << joined(c.args);
        EXPECT_EQ(other, "") << joined(c.args);
    }
}

}  // namespace
}  // namespace morvane::host_core::cli
