#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "control_plane/control_plane.hpp"
#include "host_core/run/daemon.hpp"
#include "host_core/services/self_update.hpp"
#include "runtime/runtime.hpp"

namespace morvane::host_core::run {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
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

TEST_F(SelfUpdate, ExecutablesInBundlesOrBuildTreesAreNotReplaced) {
    EXPECT_TRUE(services::self_update::replaceable("/usr/local/bin/morvane-hostd"));
    EXPECT_FALSE(services::self_update::replaceable("/Applications/Morvane.app/Contents/MacOS/morvane-hostd"));
    EXPECT_FALSE(services::self_update::replaceable("/src/morvane/target/release/morvane-hostd"));
}

TEST_F(SelfUpdate, InstallReplacesTheExecutableThroughAHiddenSibling) {
    std::ofstream(staged) << "new build";
    ASSERT_TRUE(services::self_update::install(exe, staged).has_value());
    EXPECT_EQ(read_file(exe), "new build");
    EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    EXPECT_FALSE(fs::exists(exe.parent_path() / ".morvane-hostd.update"));

    auto missing = services::self_update::install(exe, dir / "nothing");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().display().starts_with("copy the new morvane-hostd (")) << missing.error().display();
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
    std::ofstream(staged) << "new build";
    EXPECT_FALSE(runtime::block_on((*d)->apply_pending_update())) << "the builder is busy";
    EXPECT_EQ(read_file(exe), "old build");
    builder->idle = true;
    EXPECT_TRUE(runtime::block_on((*d)->apply_pending_update())) << "kept pending, installed once quiet";
    EXPECT_EQ(read_file(exe), "new build");
    EXPECT_EQ(builder->shutdowns, 1);
}

}  // namespace
}  // namespace morvane::host_core::run
