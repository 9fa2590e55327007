// The `config` commands as a new user runs them: the real executable in a fresh HOME.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_core/support/builder_support.hpp"
#include "support/ends_with_test.hpp"

extern char** environ;

namespace morvane::e2e {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// A fresh HOME with the executable run inside it: HOSTNAME fixed, no API key, no log settings.
class FreshHome {
public:
    FreshHome() {
        std::string pattern = (fs::temp_directory_path() / "morvane-e2e-config-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
        fs::create_directories(root_ / "home");
    }
    ~FreshHome() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    fs::path home() const { return root_ / "home"; }
    fs::path config() const { return home() / ".morvane" / "host" / "config.toml"; }
    fs::path scratch() const { return root_; }

    // Where standard output goes: a file; a pipe whose reader has already closed it, as
    // after `| head`; /dev/full, as a full disk.
    enum class Out { file, reader_gone, full };

    // Runs in the scratch directory unless told where.
    Outcome run(const std::vector<std::string>& args, const fs::path& cwd = {}, Out to = Out::file) const {
        const char* exe = std::getenv("MORVANE_HOSTD_EXE");
        EXPECT_NE(exe, nullptr) << "MORVANE_HOSTD_EXE is not set";
        if (!exe) return {};
        const fs::path out = root_ / "stdout", err = root_ / "stderr";

        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('='));
            if (name == "HOME" || name == "HOSTNAME" || name == "COMPUTERNAME" || name == "MORVANE_API_KEY" ||
                name == "LOG_FORMAT" || name == "RUST_LOG")
                continue;
            env_text.push_back(entry);
        }
        env_text.push_back("HOME=" + home().string());
        env_text.push_back("HOSTNAME=Studio.local");
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_text{exe};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);

        const pid_t test = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            morvane::test::end_with_test(test);
            const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0);
            ::dup2(o, 1);
            if (int ends[2]; to == Out::reader_gone && ::pipe(ends) == 0) {
                ::close(ends[0]);
                ::dup2(ends[1], 1);
            }
            if (to == Out::full) ::dup2(::open("/dev/full", O_WRONLY), 1);
            ::dup2(e, 2);
            if (::chdir(cwd.empty() ? root_.c_str() : cwd.c_str()) != 0) ::_exit(126);
            ::execve(exe, argv.data(), envp.data());
            ::_exit(127);
        }
        Outcome result;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                ADD_FAILURE() << "morvane-hostd did not finish within 30 s";
                return result;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        result.out = read_file(out);
        result.err = read_file(err);
        return result;
    }

private:
    fs::path root_;
};

// What `config set` adds when it changed a file a daemon may be running from.
const std::string RUNNING_RUN = "a `morvane-hostd run` already running keeps its settings until it is restarted\n";

TEST(ConfigCommands, InitShowAndReplaceInAFreshHome) {
    FreshHome h;
    const std::string path = h.config().string();

    auto r = h.run({"config", "init"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "wrote " + path + " for host \"studio\"\n");
    EXPECT_EQ(r.err, "");
    const std::string written = read_file(h.config());
    EXPECT_TRUE(written.starts_with("api_base = \"")) << written;
    EXPECT_NE(written.find("\nname = \"studio\"\n"), std::string::npos) << written;

    r = h.run({"config", "init", "--max-dpods", "9"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "morvane-hostd: " + path + " exists; pass --force to replace it\n");
    EXPECT_EQ(read_file(h.config()), written);

    r = h.run({"config", "init", "--force", "--name", "  Web \"Host\" "});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "wrote " + path + " for host \"web \\\"host\\\"\", starting from the defaults (`config set` "
                     "changes only the settings it is given)\n");

    r = h.run({"config", "show"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, read_file(h.config()));  // as produced, no line break added
    EXPECT_NE(r.out.find("name = \"web \\\"host\\\"\"\n"), std::string::npos) << r.out;

    r = h.run({"config", "show", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("{\n  \"api_base\": ")) << r.out;
    EXPECT_TRUE(r.out.ends_with("  \"auto_update\": true\n}\n")) << r.out;
    EXPECT_NE(r.out.find("  \"name\": \"web \\\"host\\\"\",\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  \"data_dir\": null,\n"), std::string::npos) << r.out;
}

TEST(ConfigCommands, SetCreatesAMissingFileAndARejectedValueLeavesItUntouched) {
    FreshHome h;
    const fs::path path = h.scratch() / "elsewhere" / "host.toml";

    auto r = h.run({"--config", path.string(), "config", "set", "--name", "Alpha", "--builder-cargo-slots", "40"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "wrote new file " + path.string() +
                         "\nbuilder.cargo_slots 40 was lowered to 12, the most allowed (1 to 12)\n");
    const std::string written = read_file(path);
    EXPECT_NE(written.find("\nname = \"alpha\"\n"), std::string::npos) << written;
    EXPECT_NE(written.find("\ncargo_slots = 12\n"), std::string::npos) << written;
    EXPECT_FALSE(fs::exists(h.config())) << "only the named file is written";

    const std::pair<const char*, std::string> refused[] = {
        {"-1", "cpus_per_dpod must be a non-negative number"},
        {"inf", "cpus_per_dpod must be a finite number of CPUs, not inf; 0 removes the cap"},
    };
    for (const auto& [cpus, refusal] : refused) {
        r = h.run({"config", "set", std::string("--cpus-per-dpod=") + cpus, "--config", path.string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "morvane-hostd: " + refusal + "\n");
        EXPECT_EQ(read_file(path), written);
    }

    r = h.run({"config", "set", "--dpods", "false", "--builder-jobs", "3", "--config", path.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    r = h.run({"config", "show", "--config", path.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nroles = []\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\njobs = 3\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nname = \"alpha\"\n"), std::string::npos) << r.out;
}

// The log lines (JSON, standard output) a command wrote before what it printed.
std::vector<nlohmann::json> log_lines(const std::string& out) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line) && line.starts_with("{\"timestamp\":");)
        lines.push_back(nlohmann::json::parse(line));
    return lines;
}

// A value outside its range is saved as the nearest one allowed, and the command says so;
// `config set` with nothing to set is a usage error that leaves the file (and its
// comments) as it was.
TEST(ConfigCommands, AValueOutsideItsRangeIsSavedClampedAndSaidSoAndASetWithoutSettingsIsRefused) {
    FreshHome h;
    auto r = h.run({"config", "init", "--backup-interval-mins", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string raised =
        "backup_interval_mins 1 was raised to 15, the least allowed (15 to 10080 minutes; 0 turns backups off)\n";
    EXPECT_TRUE(r.out.starts_with("wrote " + h.config().string() + " for host ")) << r.out;
    EXPECT_TRUE(r.out.ends_with("\n" + raised)) << r.out;
    struct Case {
        const char* key;
        const char* value;
        const char* saved;
        std::string note;
    };
    const Case cases[] = {
        {"backup_interval_mins", "1", "15", raised},
        {"backup_interval_mins", "20000", "10080",
         "backup_interval_mins 20000 was lowered to 10080, the most allowed (15 to 10080 minutes; 0 turns backups "
         "off)\n"},
        {"backup_interval_mins", "0", "0", ""},
        {"backup_interval_mins", "15", "15", ""},
        {"interval_secs", "1", "5", "interval_secs 1 was raised to 5, the least allowed (5 to 300 seconds)\n"},
        {"interval_secs", "301", "300", "interval_secs 301 was lowered to 300, the most allowed (5 to 300 seconds)\n"},
        {"interval_secs", "60", "60", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.value);
        std::string option = std::string("--") + c.key;
        std::replace(option.begin(), option.end(), '_', '-');
        r = h.run({"config", "set", option, c.value});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "updated " + h.config().string() + "\n" + c.note + RUNNING_RUN);
        EXPECT_NE(read_file(h.config()).find("\n" + std::string(c.key) + " = " + c.saved + "\n"), std::string::npos)
            << read_file(h.config());
    }

    // An empty name is replaced by the host's, and a value out of range in a hand-edited
    // file is said too when `config set` saves it again.
    r = h.run({"config", "set", "--name", " "});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "updated " + h.config().string() + "\nname \" \" is empty; the host's name \"studio\" is used\n" +
                         RUNNING_RUN);
    std::string edited = read_file(h.config());
    edited.replace(edited.find("\ncargo_slots = "), 1, "\ncargo_slots = 0\n#");
    std::ofstream(h.config(), std::ios::trunc) << edited;
    r = h.run({"config", "set", "--max-dpods", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto logged = log_lines(r.out);
    ASSERT_EQ(logged.size(), 1u) << r.out;
    EXPECT_EQ(logged[0]["message"], "a value outside its range is used as the nearest allowed");
    EXPECT_EQ(logged[0]["key"], "builder.cargo_slots");
    EXPECT_EQ(logged[0]["value"], 0);
    EXPECT_EQ(logged[0]["used"], 1);
    EXPECT_EQ(logged[0]["range"], "1 to 12");
    EXPECT_NE(read_file(h.config()).find("\ncargo_slots = 1\n"), std::string::npos) << read_file(h.config());

    const std::string kept = "# my host\n" + read_file(h.config());
    std::ofstream(h.config(), std::ios::trunc) << kept;
    r = h.run({"config", "set"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("error: at least one setting to change is required:\n  --name <NAME>\n")) << r.err;
    EXPECT_EQ(read_file(h.config()), kept);
}

// A reader that closed the pipe early (`config show | head`) ends the command quietly: no
// message, status 0, and what it was to do is done.
TEST(ConfigCommands, AClosedStandardOutputEndsTheCommandQuietly) {
    FreshHome h;
    ASSERT_EQ(h.run({"config", "init"}).status, 0);
    const std::vector<std::string> commands[] = {
        {"config", "show"},
        {"config", "show", "--json"},
        {"config", "set", "--max-dpods", "3"},
        {"--help"},
        {"--version"},
        {"help", "config"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args.back());
        const auto r = h.run(args, {}, FreshHome::Out::reader_gone);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // A full disk is no reader's choice: the command says it could not write.
        const auto full = h.run(args, {}, FreshHome::Out::full);
        EXPECT_EQ(full.status, 1);
        EXPECT_TRUE(full.err.starts_with("morvane-hostd: write to standard output (No space left on device"))
            << full.err;
    }
    EXPECT_NE(read_file(h.config()).find("\nmax_dpods = 3\n"), std::string::npos) << read_file(h.config());
    // What went wrong before the output still says so.
    const auto r =
        h.run({"--config", (h.scratch() / "none.toml").string(), "config", "show"}, {}, FreshHome::Out::reader_gone);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("morvane-hostd: read host config ")) << r.err;
}

TEST(ConfigCommands, ShowWithoutAFileOrWithABadOneFails) {
    FreshHome h;
    auto r = h.run({"config", "show"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "morvane-hostd: read host config " + h.config().string() +
                         " (No such file or directory); write one with `morvane-hostd config init`\n");

    fs::create_directories(h.config().parent_path());
    std::ofstream(h.config()) << "interval_secs = 1\nmax_dpods = \"many\"\n";
    r = h.run({"config", "show", "--json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "morvane-hostd: parse host config " + h.config().string() +
                  " (TOML parse error at line 2, column 13\n"
                  "  |\n"
                  "2 | max_dpods = \"many\"\n"
                  "  |             ^^^^^^\n"
                  "invalid type: string \"many\", expected u32)\n");

    // A file that loads is shown normalised, not as written.
    std::ofstream(h.config()) << "# mine\nname = \"  LOUD  \"\ninterval_secs = 1\nextra = true\n";
    r = h.run({"config", "show"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\nname = \"loud\"\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\ninterval_secs = 5\n"), std::string::npos) << r.out;
    const std::string shown = r.out.substr(r.out.find("api_base = "));
    EXPECT_EQ(shown.find("mine"), std::string::npos);
    EXPECT_EQ(shown.find("extra"), std::string::npos);
}

// A misspelled key changes nothing, so every command that reads the file says so, naming
// the key and the file; a flood of them is named up to a point and then counted. `config
// show` prints nothing but the document, so that its output can be saved as the file.
TEST(ConfigCommands, AKeyThatNamesNoSettingIsNamedInAWarning) {
    FreshHome h;
    const fs::path path = h.scratch() / "host.toml";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"run", "--once"},
                                                  std::vector<std::string>{"config", "set", "--max-dpods", "4"}}) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        std::ofstream(path) << "max_dpod = 3\nmax_dpods = 1\n[builder]\nprot = 9000\n";
        std::vector<std::string> line = {"--config", path.string()};
        line.insert(line.end(), args.begin(), args.end());
        const auto r = h.run(line);
        const auto logged = log_lines(r.out);
        ASSERT_GE(logged.size(), 2u) << r.out << r.err;
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(logged[i]["level"], "WARN");
            EXPECT_EQ(logged[i]["message"], "ignoring a key that names no setting");
            EXPECT_EQ(logged[i]["key"], i == 0 ? "max_dpod" : "builder.prot");
            EXPECT_EQ(logged[i]["file"], path.string());
        }
    }
    EXPECT_EQ(read_file(path).find("prot"), std::string::npos) << "config set keeps only the settings";
    EXPECT_NE(read_file(path).find("\nmax_dpods = 4\n"), std::string::npos);

    std::string many;
    for (int i = 0; i < 15; ++i) many += "k" + std::to_string(i) + " = " + std::to_string(i) + "\n";
    std::ofstream(path) << many;
    const auto shown = h.run({"--config", path.string(), "config", "show"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_TRUE(shown.out.starts_with("api_base = \"")) << shown.out;
    EXPECT_EQ(shown.out.find("names no setting"), std::string::npos) << shown.out;
    // Saved and read back, what it printed is the same configuration.
    const fs::path saved = h.scratch() / "saved.toml";
    std::ofstream(saved) << shown.out;
    const auto again = h.run({"--config", saved.string(), "config", "show"});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, shown.out);

    const auto r = h.run({"--config", path.string(), "config", "set", "--max-dpods", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto logged = log_lines(r.out);
    ASSERT_EQ(logged.size(), 11u) << r.out;
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(logged[i]["key"], "k" + std::to_string(i));
    EXPECT_EQ(logged[10]["message"], "ignoring more keys that name no setting");
    EXPECT_EQ(logged[10]["count"], 5);
    EXPECT_EQ(logged[10]["file"], path.string());

    // A program reads what `config show --json` prints: nothing but the JSON document.
    const auto json = h.run({"--config", path.string(), "config", "show", "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_TRUE(nlohmann::json::accept(json.out)) << json.out;
}

// `api_base` is where the API key goes: only an http or https URL naming a host is taken,
// from the command line or from the file, and the refusal names the key and the file.
TEST(ConfigCommands, AnApiBaseThatIsNoHttpUrlIsRefusedNamingTheKeyAndTheFile) {
    FreshHome h;
    const std::string path = h.config().string();
    auto refusal = [&](const std::string& quoted) {
        return "morvane-hostd: " + path + ": api_base must be an http or https URL, not " + quoted + "\n";
    };
    auto r = h.run({"config", "init", "--api-base", "ftp://x"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, refusal("\"ftp://x\""));
    EXPECT_FALSE(fs::exists(h.config()));
    r = h.run({"config", "init", "--api-base", "http://h:99999"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, refusal("\"http://h:99999\" (the port is not a number from 1 to 65535)"));
    EXPECT_FALSE(fs::exists(h.config()));
    r = h.run({"config", "init", "--api-base", "https://cp.example"});
    ASSERT_EQ(r.status, 0) << r.err;

    struct Row {
        std::string value;
        bool taken;
        std::string why = {};    // what the refusal adds
        std::string shown = {};  // how the refusal quotes the value, when not as it is
    };
    const std::string host_fault = " (the host is not a name or an IP address)";
    const std::vector<Row> rows = {
        {"ftp://x", false},
        {"not a url", false},
        {"http://", false, " (it names no host)"},
        {"https:///path", false, " (it names no host)"},
        {"http://host name", false},
        {"file:///etc/passwd", false},
        {"", false},
        {"http://h:abc", false, " (the port is not a number from 1 to 65535)"},
        {"http://h:99999", false, " (the port is not a number from 1 to 65535)"},
        {"http://h:0", false, " (the port is not a number from 1 to 65535)"},
        {"http://h:", false, " (the port is not a number from 1 to 65535)"},
        {"http://[::1", false, " (the IPv6 address has no closing ']')"},
        {"http://[::1]x/", false, " (the IPv6 address is followed by more than a port)"},
        {"http://[zz]/", false, " (the IPv6 address is not one)"},
        {"http://[]/", false, " (the IPv6 address is not one)"},
        {"http://[fe80::1%eth0]/", false, " (the IPv6 address is not one)"},
        {"http://[fe80::1%25eth0]:8080/", true},
        {"http://:80", false, " (it names no host)"},
        {"http://user@:80/", false, " (it names no host)", R"("http://…@:80/")"},
        {"http://user:secret@:80/", false, " (it names no host)", R"("http://…@:80/")"},
        {"https://cp.example/base#part", false, " (a fragment would swallow the calls' paths)"},
        {"https://cp.example/?v=1", false, " (a query would swallow the calls' paths)"},
        {"http://127.0.0.1:8080", true},
        {"http://[::1]:65535/cp", true},
        {"HTTPS://Cp.Example/base/", true},
        // Hosts libcurl would refuse at every call, and names no resolver takes.
        {"http://h\xc2\x9b" "2J", false, " (it is not all ASCII)", R"("http://h\u{9b}2J")"},
        {"http://\xc3\xa9.example", false, " (it is not all ASCII)"},
        {"http://h%00x", false, host_fault},
        {"http://h\\x", false, host_fault, R"("http://h\\x")"},
        {"http://h;x", false, host_fault},
        {"http://h,x", false, host_fault},
        {"http://h%", false, host_fault},
        {"http://-h", false, host_fault},
        {"http://h..", false, host_fault},
        {"http://.h", false, host_fault},
        {"http://a.-b/", false, host_fault},
        {"http://h./", true},
        {"http://my-host.example:8080/cp", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        const std::string before = read_file(h.config());
        r = h.run({"config", "set", "--api-base", row.value});
        if (row.taken) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "updated " + path + "\n" + RUNNING_RUN);
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, refusal((row.shown.empty() ? "\"" + row.value + "\"" : row.shown) + row.why));
        EXPECT_EQ(read_file(h.config()), before);
    }

    // In the file: refused by the commands that read it, mended by `config set`.
    std::ofstream(h.config()) << "api_base = \"not a url\"\n";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"config", "show"},
                                                  std::vector<std::string>{"run", "--once"},
                                                  std::vector<std::string>{"snapshots", "--env", "env-1"}}) {
        SCOPED_TRACE(args[0]);
        r = h.run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, refusal("\"not a url\""));
    }
    // A C1 CSI written into the file by hand is refused, and the refusal shows it escaped.
    std::ofstream(h.config()) << "api_base = \"http://h\\u009b2J\"\n";
    r = h.run({"config", "show"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refusal(R"("http://h\u{9b}2J" (it is not all ASCII))"));
    r = h.run({"config", "set", "--api-base", "https://cp.example"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = h.run({"config", "show"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("api_base = \"https://cp.example\"\n")) << r.out;
}

// A user name or password in `api_base` would be kept in a file others may read: it is
// refused, on the command line and in the file, naming the token file as the place for the
// key, and never shown.
TEST(ConfigCommands, AnApiBaseWithAUserNameOrPasswordIsRefusedNamingTheTokenFile) {
    FreshHome h;
    const std::string path = h.config().string();
    ASSERT_EQ(h.run({"config", "init", "--api-base", "https://cp.example"}).status, 0);
    const auto refusal = [&](const std::string& shown, const std::string& token) {
        return "morvane-hostd: " + path + ": api_base \"" + shown +
               "\" holds a user name or password, which whoever may read the file would see: the owner's API key goes "
               "in the token file " +
               token + " (or in MORVANE_API_KEY), and api_base names the control plane alone\n";
    };
    const std::string token = (h.home() / ".morvane" / "host" / "token").string();
    const std::pair<std::string, std::string> rows[] = {
        {"http://user:secret@cp.example/base", "http://…@cp.example/base"},
        {"https://secret@cp.example:8443", "https://…@cp.example:8443"},
    };
    const std::string before = read_file(h.config());
    for (const auto& [value, shown] : rows) {
        SCOPED_TRACE(value);
        for (const char* command : {"init", "set"}) {
            auto r = command == std::string("init") ? h.run({"config", "init", "--force", "--api-base", value})
                                                    : h.run({"config", "set", "--api-base", value});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, refusal(shown, token));
            EXPECT_EQ(read_file(h.config()), before);
        }
    }
    // In the file, with a token file of its own: refused by the commands that read it, mended
    // by `config set`.
    std::ofstream(h.config()) << "api_base = \"http://user:secret@cp.example\"\ntoken_file = \"/etc/cp-token\"\n";
    auto r = h.run({"config", "show"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refusal("http://…@cp.example", "/etc/cp-token"));
    r = h.run({"config", "set", "--api-base", "http://cp.example"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(h.config()).find("secret"), std::string::npos) << read_file(h.config());
}

// `config init --force` starts from the defaults, not from the file it replaces: it says
// so, and names each setting it put back to its default that the file held otherwise.
TEST(ConfigCommands, InitForceStartsFromTheDefaultsAndNamesWhatItPutBack) {
    FreshHome h;
    const std::string path = h.config().string();
    auto r = h.run({"config", "init", "--api-base", "http://127.0.0.1:8080", "--builder-allowed", "false",
                    "--max-dpods", "3", "--data-dir", "/srv/pods"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string start = "wrote " + path + " for host \"studio\", starting from the defaults (`config set` "
                              "changes only the settings it is given)\n";
    r = h.run({"config", "init", "--force", "--name", "studio", "--max-dpods", "4"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto shown = h.run({"config", "show", "--json"});
    const std::string api_base = nlohmann::json::parse(shown.out)["api_base"];
    EXPECT_EQ(r.out, start + "api_base is back to its default: \"" + api_base +
                         "\" (was \"http://127.0.0.1:8080\")\ndata_dir is back to its default: unset (was "
                         "\"/srv/pods\")\nbuilder.allowed is back to its default: true (was false)\n");
    // Nothing differed this time.
    r = h.run({"config", "init", "--force", "--max-dpods", "4"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, start);
    // A file that does not read is replaced all the same, with nothing to compare.
    std::ofstream(h.config()) << "max_dpods = \n";
    r = h.run({"config", "init", "--force"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, start);
}

// A role name that is not a role is kept and sent, but named in a warning: a misspelled
// "dpod" would otherwise stop d-pods without a word.
TEST(ConfigCommands, ARoleNameThatIsNotARoleIsNamedInAWarning) {
    FreshHome h;
    const fs::path path = h.scratch() / "host.toml";
    std::ofstream(path) << "roles = [\"dpdo\", \"dpod\", \"builder\", \"x\"]\n";
    const auto r = h.run({"--config", path.string(), "config", "set", "--max-dpods", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto logged = log_lines(r.out);
    ASSERT_EQ(logged.size(), 2u) << r.out;
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(logged[i]["level"], "WARN");
        EXPECT_EQ(logged[i]["message"], "roles holds a name that is not a role");
        EXPECT_EQ(logged[i]["role"], i == 0 ? "dpdo" : "x");
        EXPECT_EQ(logged[i]["known"], "dpod, builder");
        EXPECT_EQ(logged[i]["file"], path.string());
    }
    EXPECT_NE(read_file(path).find("\"dpdo\""), std::string::npos) << read_file(path);
    const auto shown = h.run({"--config", path.string(), "config", "show"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out.find("not a role"), std::string::npos) << shown.out;
}

// Where a new user's first tries go wrong, the message says what is there.
TEST(ConfigCommands, InitOntoADirectorySaysItIsOne) {
    FreshHome h;
    const fs::path dir = h.scratch() / "a-directory";
    fs::create_directories(dir);
    for (const bool force : {false, true}) {
        SCOPED_TRACE(force);
        std::vector<std::string> args = {"--config", dir.string(), "config", "init"};
        if (force) args.push_back("--force");
        const auto r = h.run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "morvane-hostd: " + dir.string() + " is a directory, not a configuration file\n");
        EXPECT_TRUE(fs::is_directory(dir));
    }
}

TEST(ConfigCommands, ARelativeWorkDirInTheFileIsShownAndSavedAsWritten) {
    FreshHome h;
    const fs::path dir = h.config().parent_path();
    fs::create_directories(dir);
    std::ofstream(h.config()) << "data_dir = \"d\"\n[builder]\nwork_dir = \"handrel\"\n";
    const std::string as_written = "\nwork_dir = \"handrel\"\n";

    for (const fs::path& cwd : {fs::path("/"), fs::path("/tmp"), dir}) {
        const auto r = h.run({"config", "show"}, cwd);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(as_written), std::string::npos) << "from " << cwd << ":\n" << r.out;
    }
    auto r = h.run({"config", "set", "--max-dpods", "3"}, "/tmp");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string saved = read_file(h.config());
    EXPECT_NE(saved.find(as_written), std::string::npos) << saved;
    EXPECT_NE(saved.find("\ndata_dir = \"d\"\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\nmax_dpods = 3\n"), std::string::npos) << saved;

    // A path typed on the command line means where it was typed.
    r = h.run({"config", "set", "--builder-work-dir", "typed"}, "/tmp");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(read_file(h.config()).find("\nwork_dir = \"/tmp/typed\"\n"), std::string::npos) << read_file(h.config());
}

// A name in the file with the C1 CSI, a right-to-left override and a line separator:
// `config show` prints none of them raw, in either form, and what it prints is still the
// same document, naming the same host.
TEST(ConfigCommands, ShowEscapesCharactersATerminalWouldActOn) {
    FreshHome h;
    fs::create_directories(h.config().parent_path());
    const std::string name = "box\xc2\x9b" "2j\xe2\x80\xae" "xe.\xe2\x80\xa8" "end";
    std::ofstream(h.config()) << "name = \"" << name << "\"\n";
    const auto toml = h.run({"config", "show"});
    ASSERT_EQ(toml.status, 0) << toml.err;
    EXPECT_NE(toml.out.find("name = \"box\\u009b2j\\u202exe.\\u2028end\"\n"), std::string::npos) << toml.out;
    const auto json = h.run({"config", "show", "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(nlohmann::json::parse(json.out)["name"], name);
    for (const std::string* shown : {&toml.out, &json.out}) {
        for (const char* raw : {"\xc2\x9b", "\xe2\x80\xae", "\xe2\x80\xa8"}) {
            EXPECT_EQ(shown->find(raw), std::string::npos) << *shown;
        }
    }
    // Saved as printed, it reads back as the same configuration.
    const fs::path saved = h.scratch() / "saved.toml";
    std::ofstream(saved) << toml.out;
    const auto again = h.run({"--config", saved.string(), "config", "show"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, toml.out);
}

TEST(ConfigCommands, AKeyDefinedTwiceAtTheEndOfAMebibyteIsReportedAtOnce) {
    FreshHome h;
    fs::create_directories(h.config().parent_path());
    std::string text;
    std::size_t lines = 0;
    for (; text.size() < 1024 * 1024 - 32; ++lines) text += "k" + std::to_string(lines) + " = 1\n";
    text += "k0 = 2\n";
    ASSERT_LE(text.size(), 1024u * 1024u);
    std::ofstream(h.config()) << text;
    const std::string line = std::to_string(lines + 1);
    const std::string gutter(line.size() + 1, ' ');
    const std::string refused = "morvane-hostd: parse host config " + h.config().string() +
                                " (TOML parse error at line " + line + ", column 6\n" + gutter + "|\n" + line +
                                " | k0 = 2\n" + gutter + "|      ^\n" + "duplicate key `k0` in document root)\n";

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"config", "show"}, std::vector<std::string>{"run", "--once"}}) {
        const auto r = h.run(args);  // within the harness's 30 s; minutes before
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.err, refused) << args[0];
    }
}

TEST(ConfigCommands, SetAndInitChangeALinkedFileWhereItIsKept) {
    FreshHome h;
    const fs::path kept = h.scratch() / "dotfiles" / "host.toml";
    fs::create_directories(kept.parent_path());
    fs::create_directories(h.config().parent_path());
    std::ofstream(kept) << "name = \"kept\"\nmax_dpods = 1\n";
    fs::create_symlink("../../../dotfiles/host.toml", h.config());

    auto r = h.run({"config", "set", "--max-dpods", "4"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(h.config()));
    EXPECT_NE(read_file(kept).find("\nname = \"kept\"\nenabled = true\nmax_dpods = 4\n"), std::string::npos)
        << read_file(kept);
    r = h.run({"config", "show"});
    EXPECT_NE(r.out.find("\nmax_dpods = 4\n"), std::string::npos) << r.out;

    r = h.run({"config", "init", "--max-dpods", "5"});
    EXPECT_EQ(r.err, "morvane-hostd: " + h.config().string() + " exists; pass --force to replace it\n");
    r = h.run({"config", "init", "--force", "--max-dpods", "5"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(h.config()));
    EXPECT_NE(read_file(kept).find("\nname = \"studio\"\nenabled = true\nmax_dpods = 5\n"), std::string::npos)
        << read_file(kept);
    EXPECT_EQ(std::distance(fs::directory_iterator(kept.parent_path()), fs::directory_iterator()), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(h.config().parent_path()), fs::directory_iterator()), 1);

    // A link to a file that is not there: refused by name, nothing made.
    fs::remove(kept);
    const std::string dangling = "morvane-hostd: write through the link " + h.config().string() + " (" +
                                 fs::canonical(h.scratch()).string() + "/dotfiles/host.toml does not exist)\n";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"config", "init"},
                                                  std::vector<std::string>{"config", "set", "--max-dpods", "6"}}) {
        r = h.run(args);
        EXPECT_EQ(r.status, 1) << args[1];
        EXPECT_EQ(r.err, dangling) << args[1];
    }
    EXPECT_TRUE(fs::is_empty(kept.parent_path()));
    EXPECT_TRUE(fs::is_symlink(h.config()));
}

// The operator made their file private to themselves and one group (it may hold credentials
// in a URL) and works under umask 077: both commands that rewrite it keep its mode and
// group, on the file itself and through a link to where they keep it.
TEST(ConfigCommands, SetAndInitForceKeepTheFilesModeAndGroup) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file another group";
    constexpr gid_t OTHER_GROUP = 65534;
    FreshHome h;
    const fs::path kept = h.scratch() / "dotfiles" / "host.toml";
    fs::create_directories(kept.parent_path());
    std::ofstream(kept) << "name = \"kept\"\n";
    ASSERT_EQ(::chown(kept.c_str(), ::geteuid(), OTHER_GROUP), 0);
    ASSERT_EQ(::chmod(kept.c_str(), 0640), 0);
    const fs::path link = h.scratch() / "linked.toml";
    fs::create_symlink(kept, link);

    struct Umask {
        mode_t old = ::umask(077);
        ~Umask() { ::umask(old); }
    } strict;
    int dpods = 2;
    for (const fs::path& named : {kept, link}) {
        for (const std::vector<std::string>& command :
             {std::vector<std::string>{"config", "set", "--max-dpods"}, {"config", "init", "--force", "--max-dpods"}}) {
            std::vector<std::string> args{"--config", named.string()};
            args.insert(args.end(), command.begin(), command.end());
            args.push_back(std::to_string(++dpods));
            SCOPED_TRACE(named.string() + " " + command[1]);
            const auto r = h.run(args);
            ASSERT_EQ(r.status, 0) << r.err;
            struct stat st {};
            ASSERT_EQ(::lstat(kept.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0640u);
            EXPECT_EQ(st.st_uid, ::geteuid());
            EXPECT_EQ(st.st_gid, OTHER_GROUP);
            EXPECT_NE(read_file(kept).find("\nmax_dpods = " + std::to_string(dpods) + "\n"), std::string::npos)
                << read_file(kept);
        }
    }
    EXPECT_TRUE(fs::is_symlink(link));
}

TEST(ConfigCommands, AKeyOfFiftyThousandPartsIsRefusedWithoutTouchingTheFile) {
    FreshHome h;
    fs::create_directories(h.config().parent_path());
    std::string key = "a";
    for (int i = 1; i < 50'000; ++i) key += ".a";
    std::ofstream(h.config()) << "name = \"deep\"\n" << key << " = 1\n";
    const std::string written = read_file(h.config());
    const std::string refused = "morvane-hostd: parse host config " + h.config().string() +
                                " (TOML parse error at line 2, column 1\n  |\n2 | " + key.substr(0, 80) +
                                " \u2026\n  | ^\ndotted key with more than 64 parts)\n";

    for (const std::vector<std::string>& args : {std::vector<std::string>{"config", "show"},
                                                  std::vector<std::string>{"config", "set", "--builder-jobs", "2"}}) {
        const auto r = h.run(args);
        EXPECT_EQ(r.status, 1) << args[1];
        EXPECT_EQ(r.out, "") << args[1];
        EXPECT_EQ(r.err, refused) << args[1];
    }
    EXPECT_EQ(read_file(h.config()), written);
}

}  // namespace
}  // namespace morvane::e2e

namespace morvane::e2e {
namespace {

// A builder.work_dir given to `config init` or `config set` below a place the daemon will
// refuse to work in is saved as given, and the command warns, naming the place and where a
// work directory may lie; one in a sound place is taken without a word.
TEST(ConfigCommands, AWorkDirThatTheBuilderWillRefuseIsNamedInAWarning) {
    FreshHome h;
    // Below the build tree, whose directories others cannot write, unlike the system's
    // temporary directory.
    const morvane::host_core::builder::testing::TempDir places;
    const fs::path open_to_all = places / "open";
    fs::create_directories(open_to_all);
    fs::permissions(open_to_all, fs::perms::all);
    struct Case {
        fs::path work_dir;
        std::optional<fs::path> refused;  // the place named
        std::string mode;
    };
    const Case cases[] = {
        {"/tmp/morvane-never-made/work", fs::path("/tmp"), "1777"},
        {open_to_all / "work", open_to_all, "0777"},
        {places / "sound" / "work", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        for (const char* command : {"init", "set"}) {
            SCOPED_TRACE(c.work_dir.string() + " " + command);
            std::vector<std::string> args = {"config", command, "--builder-work-dir", c.work_dir.string()};
            if (std::string_view(command) == "init") args.push_back("--force");
            const auto r = h.run(args);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(read_file(h.config()).find(c.work_dir.string()), std::string::npos);
            const std::string warning =
                c.refused ? fmt::format("warning: the home builder will refuse builder.work_dir {}: unsafe builder "
                                        "directory {} (writable by group or others (mode {})); a work directory must "
                                        "lie below directories of root or of the daemon's user that group and others "
                                        "cannot write, sticky or not, so none below /tmp, /var/tmp or /dev/shm\n",
                                        c.work_dir.string(), c.refused->string(), c.mode)
                          : "";
            if (c.refused) {
                EXPECT_NE(r.out.find(warning), std::string::npos) << r.out;
            } else {
                EXPECT_EQ(r.out.find("warning:"), std::string::npos) << r.out;
            }
        }
    }
    EXPECT_FALSE(fs::exists("/tmp/morvane-never-made"));
}

}  // namespace
}  // namespace morvane::e2e
