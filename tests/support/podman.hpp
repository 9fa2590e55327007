#pragma once
// A private podman serving the Docker Engine API, for tests that need a real engine.
// The first use in a test process starts one (tests/e2e/podman_service.sh, about two
// seconds), removed when the process exits; ctest runs each test in a process of its own,
// so tests never share an engine and run side by side. Its storage, networks, locks and
// socket live in a temporary directory of its own, and it holds the image TEST_IMAGE: a
// static busybox whose `python3` stays up.

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace morvane::test {

class PodmanEngine {
public:
    static constexpr std::string_view TEST_IMAGE = "localhost/morvane-dpod-test:1";

    static PodmanEngine& shared() {
        static PodmanEngine engine;
        return engine;
    }

    std::string socket() const { return (dir_ / "podman.sock").string(); }
    std::string url() const { return "unix://" + socket(); }

    // Runs `podman <args>` as a client of this engine; gives its standard output.
    // Throws when podman fails, so a broken set-up fails the test at the right line.
    // A failure for an interface that went away (see lost_interface) is tried again.
    std::string podman(std::string_view args) const {
        for (int attempt = 1;; ++attempt) {
            auto out = run("podman --url '" + url() + "' " + std::string(args) + " 2>&1");
            if (out.status == 0) return out.text;
            if (attempt == 3 || !lost_interface(out.text))
                throw std::runtime_error("podman " + std::string(args) + ": " + out.text);
        }
    }

    // Whether an engine's error says that a host interface went away while it listed them.
    // An engine picks a new network's subnet by listing the host's interfaces and their
    // addresses, and the engines of tests running beside each other share the host's
    // interfaces: one that another test's engine removes in between fails the listing.
    // Nothing of what was asked was wrong, and the same request succeeds when made again.
    static bool lost_interface(std::string_view error) {
        return error.find("no such network interface") != std::string_view::npos;
    }

    // Same, or nothing when podman fails (an object that does not exist).
    std::optional<std::string> try_podman(std::string_view args) const {
        auto out = run("podman --url '" + url() + "' " + std::string(args) + " 2>/dev/null");
        if (out.status != 0) return std::nullopt;
        return out.text;
    }

    // Same, but tolerates failure (clean-up of objects that may be gone).
    void podman_quiet(std::string_view args) const {
        run("podman --url '" + url() + "' " + std::string(args) + " >/dev/null 2>&1");
    }

    PodmanEngine(const PodmanEngine&) = delete;
    PodmanEngine& operator=(const PodmanEngine&) = delete;

private:
    struct Output {
        int status;
        std::string text;
    };

    static Output run(const std::string& command) {
        Output out{-1, {}};
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe) return out;
        std::array<char, 4096> buffer{};
        std::size_t n = 0;
        while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.text.append(buffer.data(), n);
        out.status = ::pclose(pipe);
        return out;
    }

    static std::string script() { return std::string(MORVANE_SOURCE_DIR) + "/tests/e2e/podman_service.sh"; }

    PodmanEngine() {
        std::string templ = (std::filesystem::temp_directory_path() / "morvane-podman.XXXXXX").string();
        if (!::mkdtemp(templ.data())) throw std::runtime_error("make podman directory");
        dir_ = templ;
        auto out = run("'" + script() + "' start '" + dir_.string() + "' 2>&1");
        if (out.status != 0) {
            run("'" + script() + "' stop '" + dir_.string() + "' >/dev/null 2>&1");
            throw std::runtime_error("start podman: " + out.text);
        }
    }

    ~PodmanEngine() {
        run("'" + script() + "' stop '" + dir_.string() + "' >/dev/null 2>&1");
    }

    std::filesystem::path dir_;
};

}  // namespace morvane::test
