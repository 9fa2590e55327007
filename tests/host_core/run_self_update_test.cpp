#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "control_plane/control_plane.hpp"
#include "host_core/run/daemon.hpp"
#include "host_core/services/self_update.hpp"
#include "runtime/runtime.hpp"
#include "host_core/support/builder_support.hpp"

namespace morvane::host_core::run {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// A small program of this platform, as a build would stage it.
std::string native_program() {
    static const std::string bytes = read_file("/bin/true");
    return bytes;
}

struct SelfUpdate : ::testing::Test {
    fs::path dir = fs::temp_directory_path() / ("morvane-update-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::path exe = dir / "bin" / "morvane-hostd";
    fs::path staged = dir / "staged" / "morvane-hostd";

    void SetUp() override {
        fs::create_directories(exe.parent_path());
        fs::create_directories(staged.parent_path());
        std::ofstream(exe) << "old build";
        std::ofstream(dir / "token") << "k";
    }
    void TearDown() override { fs::remove_all(dir); }
};

TEST_F(SelfUpdate, StagedFileIsOfferedOncePerChangeAndOnlyWhenItDiffers) {
    services::UpdateCheck check;
    EXPECT_EQ(check.pending(exe, staged), std::nullopt) << "nothing staged";
    std::ofstream(staged) << "";
    EXPECT_EQ(check.pending(exe, staged), std::nullopt) << "empty";
    std::ofstream(staged) << "old build";
    EXPECT_EQ(check.pending(exe, staged), std::nullopt) << "same bytes";
    std::ofstream(staged) << "new build, longer";
    EXPECT_EQ(check.pending(exe, staged), staged);
    EXPECT_EQ(check.pending(exe, staged), std::nullopt) << "already seen";
}

TEST_F(SelfUpdate, AnyByteOfALargeStagedFileCounts) {
    std::string build(200 * 1024 + 7, 'x');
    write_bytes(exe, build);
    write_bytes(staged, build);
    services::UpdateCheck check;
    EXPECT_EQ(check.pending(exe, staged), std::nullopt) << "identical over several pieces";
    build.back() = 'y';
    write_bytes(staged, build);
    fs::last_write_time(staged, fs::last_write_time(staged) + std::chrono::seconds(1));
    EXPECT_EQ(check.pending(exe, staged), staged) << "the last byte differs";
    build.pop_back();
    write_bytes(staged, std::string(build.size(), 'x'));
    EXPECT_EQ(check.pending(exe, staged), staged) << "one byte shorter";
}

TEST_F(SelfUpdate, ExecutablesInBundlesOrBuildTreesAreNotReplaced) {
    EXPECT_TRUE(services::self_update::replaceable("/usr/local/bin/morvane-hostd"));
    EXPECT_FALSE(services::self_update::replaceable("/Applications/Morvane.app/Contents/MacOS/morvane-hostd"));
    EXPECT_FALSE(services::self_update::replaceable("/src/morvane/target/release/morvane-hostd"));
}

TEST_F(SelfUpdate, InstallReplacesTheExecutableThroughAHiddenSiblingAndKeepsThePreviousOne) {
    write_bytes(staged, native_program());
    ASSERT_TRUE(services::self_update::install(exe, staged).has_value());
    EXPECT_EQ(read_file(exe), native_program());
    EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    EXPECT_FALSE(fs::exists(exe.parent_path() / ".morvane-hostd.update"));
    EXPECT_EQ(read_file(exe.parent_path() / "morvane-hostd.previous"), "old build");

    // A second update keeps only the executable it replaced.
    auto newer = native_program() + "trailing bytes";
    write_bytes(staged, newer);
    ASSERT_TRUE(services::self_update::install(exe, staged).has_value());
    EXPECT_EQ(read_file(exe), newer);
    EXPECT_EQ(read_file(exe.parent_path() / "morvane-hostd.previous"), native_program());

    auto missing = services::self_update::install(exe, dir / "nothing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().display().starts_with("copy the new morvane-hostd (")) << missing.error().display();
}

// Byte offsets in an ELF header: e_ident[EI_CLASS], e_ident[EI_DATA], e_type, e_machine.
constexpr std::size_t ELF_CLASS = 4, ELF_DATA = 5, ELF_TYPE = 16, ELF_MACHINE = 18;

TEST_F(SelfUpdate, OnlyAProgramOfThisPlatformIsInstalled) {
    struct Case {
        const char* what;
        std::function<std::string(std::string)> staged;
    };
    const std::vector<Case> refused{
        {"a shell script", [](std::string) { return std::string("#!/bin/sh\necho hello\n"); }},
        {"a truncated header", [](std::string elf) { return elf.substr(0, 10); }},
        {"another byte order", [](std::string elf) { elf[ELF_DATA] = elf[ELF_DATA] == 1 ? 2 : 1; return elf; }},
        {"another word size", [](std::string elf) { elf[ELF_CLASS] = elf[ELF_CLASS] == 2 ? 1 : 2; return elf; }},
        {"another machine", [](std::string elf) { elf[ELF_MACHINE] = static_cast<char>(elf[ELF_MACHINE] ^ 0x7f); return elf; }},
        {"an object file", [](std::string elf) { elf[ELF_TYPE] = 1; elf[ELF_TYPE + 1] = 0; return elf; }},
        {"a core file", [](std::string elf) { elf[ELF_TYPE] = 4; elf[ELF_TYPE + 1] = 0; return elf; }},
    };
    for (const auto& c : refused) {
        write_bytes(staged, c.staged(native_program()));
        auto installed = services::self_update::install(exe, staged);
        ASSERT_FALSE(installed.has_value()) << c.what;
        EXPECT_TRUE(installed.error().display().starts_with("the new morvane-hostd is not an executable of this platform"))
            << c.what << ": " << installed.error().display();
        EXPECT_EQ(read_file(exe), "old build") << c.what;
        EXPECT_FALSE(fs::exists(exe.parent_path() / "morvane-hostd.previous")) << c.what;
    }
    EXPECT_TRUE(services::self_update::native_executable("/bin/true"));
}

// A supervisor that only answers the self-update questions.
struct IdleBuilder final : services::BuilderSupervisor {
    fs::path staged;
    bool idle = true;
    int shutdowns = 0;
    Task<services::BuilderStatus> reconcile(const services::BuilderInputs&) override { co_return services::BuilderStatus{}; }
    fs::path staged_hostd() const override { return staged; }
    Task<bool> quiescent() override { co_return idle; }
    Task<void> shutdown() override {
        ++shutdowns;
        co_return;
    }
};

TEST_F(SelfUpdate, RunLoopInstallsAStagedBuildOnceTheBuilderIsQuiet) {
    auto cp = control_plane::ControlPlane::start({.api_key = "k"});
    ASSERT_TRUE(cp.has_value());
    IdleBuilder* builder = nullptr;
    auto s = Services::standard();
    s.current_exe = [this] { return std::optional<fs::path>(exe); };
    s.make_builder = [&](config::BuilderConfig, fs::path) {
        auto b = std::make_unique<IdleBuilder>();
        b->staged = staged;
        b->idle = false;
        builder = b.get();
        return std::unique_ptr<services::BuilderSupervisor>(std::move(b));
    };
    config::HostConfig c;
    c.api_base = (*cp)->base_url();
    c.roles = {};
    c.token_file = dir / "token";
    c.data_dir = dir / "data";
    auto d = runtime::block_on(Daemon::create(c, dir / "config.toml", s));
    ASSERT_TRUE(d.has_value()) << d.error().display();

    EXPECT_FALSE(runtime::block_on((*d)->apply_pending_update())) << "nothing staged";
    write_bytes(staged, native_program());
    EXPECT_FALSE(runtime::block_on((*d)->apply_pending_update())) << "the builder is busy";
    EXPECT_EQ(read_file(exe), "old build");
    builder->idle = true;
    EXPECT_TRUE(runtime::block_on((*d)->apply_pending_update())) << "kept pending, installed once quiet";
    EXPECT_EQ(read_file(exe), native_program());
    EXPECT_EQ(builder->shutdowns, 1);
}

// A daemon on a builder-only host whose supervisor is an IdleBuilder staging at `staged`.
struct QuietHost {
    std::unique_ptr<control_plane::ControlPlane> cp;
    IdleBuilder* builder = nullptr;
    std::unique_ptr<Daemon> daemon;
};

QuietHost quiet_host(const SelfUpdate& t, bool auto_update) {
    QuietHost host;
    auto cp = control_plane::ControlPlane::start({.api_key = "k"});
    EXPECT_TRUE(cp.has_value());
    host.cp = std::move(*cp);
    auto s = Services::standard();
    s.current_exe = [exe = t.exe] { return std::optional<fs::path>(exe); };
    s.make_builder = [&host, staged = t.staged](config::BuilderConfig, fs::path) {
        auto b = std::make_unique<IdleBuilder>();
        b->staged = staged;
        host.builder = b.get();
        return std::unique_ptr<services::BuilderSupervisor>(std::move(b));
    };
    config::HostConfig c;
    c.api_base = host.cp->base_url();
    c.roles = {};
    c.token_file = t.dir / "token";
    c.data_dir = t.dir / "data";
    c.auto_update = auto_update;
    auto d = runtime::block_on(Daemon::create(c, t.dir / "config.toml", s));
    EXPECT_TRUE(d.has_value()) << d.error().display();
    host.daemon = std::move(*d);
    return host;
}

TEST_F(SelfUpdate, AStagedFileThatFailsToInstallIsNotTriedAgainUntilItChanges) {
    builder::testing::LogCapture logs;
    auto host = quiet_host(*this, true);
    write_bytes(staged, "#!/bin/sh\necho not a program\n");
    EXPECT_FALSE(runtime::block_on(host.daemon->apply_pending_update()));
    EXPECT_FALSE(runtime::block_on(host.daemon->apply_pending_update()));
    EXPECT_EQ(logs.named("a newer morvane-hostd is staged; waiting for idle").size(), 1u);
    const auto failed = logs.named("self-update failed; keeping the running daemon");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(failed[0]["error"].get<std::string>().starts_with(
        "the new morvane-hostd is not an executable of this platform"))
        << failed[0].dump();
    EXPECT_EQ(failed[0]["target"], "morvane_host_core::run");
    EXPECT_EQ(read_file(exe), "old build");
    EXPECT_EQ(host.builder->shutdowns, 0);

    write_bytes(staged, native_program());
    EXPECT_TRUE(runtime::block_on(host.daemon->apply_pending_update()));
    EXPECT_EQ(read_file(exe), native_program());
    EXPECT_EQ(logs.named("a newer morvane-hostd is staged; waiting for idle").size(), 2u);
    EXPECT_EQ(host.builder->shutdowns, 1);
}

TEST_F(SelfUpdate, ARunningContainerActionOrAutoUpdateOffHoldsTheUpdateBack) {
    write_bytes(staged, native_program());
    auto off = quiet_host(*this, false);
    EXPECT_FALSE(runtime::block_on(off.daemon->apply_pending_update()));
    EXPECT_EQ(read_file(exe), "old build");

    auto host = quiet_host(*this, true);
    runtime::block_on([](SharedState& shared) -> Task<void> {
        auto state = co_await shared.state.lock();
        state->run = ActionRun{.applying = {"start agent"}, .errors = {}, .done = false};
    }(*host.daemon->state()));
    EXPECT_FALSE(runtime::block_on(host.daemon->apply_pending_update()));
    EXPECT_EQ(read_file(exe), "old build");
    runtime::block_on([](SharedState& shared) -> Task<void> {
        auto state = co_await shared.state.lock();
        SharedState::finish_run(*state, {});
    }(*host.daemon->state()));
    EXPECT_TRUE(runtime::block_on(host.daemon->apply_pending_update()));
    EXPECT_EQ(read_file(exe), native_program());
}

}  // namespace
}  // namespace morvane::host_core::run
