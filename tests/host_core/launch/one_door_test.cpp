// Nothing in the daemon starts a process but its one door (host_core/launch): the sources
// are read for every call that starts one. The mechanism under the door (fork and exec,
// posix_spawn) lives in runtime/child.cpp alone, and only the door calls it.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace morvane::host_core::launch {
namespace {

namespace fs = std::filesystem;

// The text of C++ source with its comments, string and character literals blanked (kept
// as spaces, so that line numbers and columns stay), raw strings included.
std::string code_only(const std::string& text) {
    std::string out = text;
    std::size_t i = 0;
    const auto blank = [&](std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to && k < out.size(); ++k) {
            if (out[k] != '\n') out[k] = ' ';
        }
    };
    while (i < text.size()) {
        if (text.compare(i, 2, "//") == 0) {
            const auto end = text.find('\n', i);
            const auto to = end == std::string::npos ? text.size() : end;
            blank(i, to);
            i = to;
        } else if (text.compare(i, 2, "/*") == 0) {
            const auto end = text.find("*/", i + 2);
            const auto to = end == std::string::npos ? text.size() : end + 2;
            blank(i, to);
            i = to;
        } else if (text[i] == 'R' && i + 1 < text.size() && text[i + 1] == '"' &&
                   (i == 0 || !(std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '_'))) {
            const auto open = text.find('(', i + 2);
            if (open == std::string::npos) break;
            const std::string close = ")" + text.substr(i + 2, open - i - 2) + "\"";
            const auto end = text.find(close, open);
            const auto to = end == std::string::npos ? text.size() : end + close.size();
            blank(i, to);
            i = to;
        } else if (text[i] == '"' || text[i] == '\'') {
            const char quote = text[i];
            std::size_t k = i + 1;
            while (k < text.size() && text[k] != quote && text[k] != '\n') k += text[k] == '\\' ? 2 : 1;
            blank(i, k + 1);
            i = k + 1;
        } else {
            ++i;
        }
    }
    return out;
}

// Calls that start a process, by the C library or the kernel.
const std::regex STARTS_A_PROCESS(
    R"((^|[^\w.>])(fork|vfork|clone|clone3|execv|execve|execvp|execvpe|execl|execlp|execle|execveat|fexecve|)"
    R"(posix_spawn|posix_spawnp|system|popen)\s*\(|SYS_(fork|vfork|clone|clone3|execve|execveat)\b)");
// The runtime's mechanism, which only the door may call.
const std::regex CALLS_THE_MECHANISM(R"((^|[^\w.>])(start_process|process_output)\s*\()");

// "{file}:{line}: {line's code}" for each line of `file` whose code matches `pattern`.
std::vector<std::string> matches(const fs::path& file, const std::regex& pattern) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    std::istringstream code(code_only(text.str()));
    std::vector<std::string> found;
    std::string line;
    // Only a line that names one of the calls can hold one: the others are not matched.
    static const std::vector<std::string> NAMES{"fork", "exec", "spawn", "system", "popen", "clone", "SYS_", "process_output",
                                              "start_process"};
    const auto names_one = [&](const std::string& text) {
        return std::any_of(NAMES.begin(), NAMES.end(), [&](const auto& name) { return text.find(name) != std::string::npos; });
    };
    for (int n = 1; std::getline(code, line); ++n) {
        if (names_one(line) && std::regex_search(line, pattern)) {
            found.push_back(file.string() + ":" + std::to_string(n) + ": " + line);
        }
    }
    return found;
}

bool is_source(const fs::path& file) {
    static const std::set<std::string> kinds{".cpp", ".hpp", ".cc", ".h", ".c", ".ipp"};
    return kinds.contains(file.extension().string());
}

TEST(OneDoor, TheScanSeesCallsAndNothingElse) {
    struct Case {
        const char* code;
        bool starts;
    };
    const std::vector<Case> cases = {
        {"const pid_t pid = ::fork();", true},
        {"if (fork () == 0) {", true},
        {"::execve(path, argv, envp);", true},
        {"execvp(\"sh\", argv);", true},
        {"rc = ::posix_spawn(&pid, path, nullptr, nullptr, argv, envp);", true},
        {"std::system(\"rm -rf /\");", true},
        {"FILE* f = popen(cmd, \"r\");", true},
        {"syscall(SYS_clone3, &args, sizeof args);", true},
        {"// fork() and exec here would start a process", false},
        {"/* posix_spawn(...) */ int x = 0;", false},
        {"auto text = \"system(\";", false},
        {"auto raw = R\"(execve(x))\";", false},
        {"std::system_category();", false},
        {"error.system(x);", false},
        {"runtime::spawn(task, \"name\");", false},
        {"bool forked = true; executor(); execution(x);", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(std::regex_search(code_only(c.code), STARTS_A_PROCESS), c.starts) << c.code;
    }
}

// The embedded home relay program (docker/home_relay.py) runs inside the d-pod
// containers, not in the daemon: only the daemon's own C++ sources are read.
TEST(OneDoor, NoCodeButTheRuntimesMechanismStartsAProcessAndOnlyTheDoorCallsIt) {
    const fs::path src = fs::path(MORVANE_SOURCE_DIR) / "src";
    const fs::path mechanism = src / "runtime" / "child.cpp";
    const fs::path door = src / "host_core" / "launch";
    std::vector<std::string> starting, calling;
    std::size_t read = 0;
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
        if (!entry.is_regular_file() || !is_source(entry.path())) continue;
        ++read;
        const fs::path file = entry.path();
        if (file != mechanism) {
            for (auto& hit : matches(file, STARTS_A_PROCESS)) starting.push_back(std::move(hit));
        }
        const bool runtime_child = file.parent_path() == src / "runtime" && file.stem() == "child";
        if (!runtime_child && file.parent_path() != door) {
            for (auto& hit : matches(file, CALLS_THE_MECHANISM)) calling.push_back(std::move(hit));
        }
    }
    EXPECT_GT(read, 100u) << "the sources were not found under " << src;
    std::ostringstream shown;
    for (const auto& hit : starting) shown << hit << "\n";
    EXPECT_TRUE(starting.empty()) << "start a process through launch::start (host_core/launch/launch.hpp):\n"
                                  << shown.str();
    shown.str("");
    for (const auto& hit : calling) shown << hit << "\n";
    EXPECT_TRUE(calling.empty()) << "only host_core/launch starts the runtime's processes:\n" << shown.str();
    // The mechanism is where the scan says it is: it would find its calls.
    EXPECT_FALSE(matches(mechanism, STARTS_A_PROCESS).empty());
    EXPECT_FALSE(matches(door / "launch.cpp", CALLS_THE_MECHANISM).empty());
}

}  // namespace
}  // namespace morvane::host_core::launch
