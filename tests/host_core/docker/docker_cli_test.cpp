// Finding the docker program and the surroundings it runs in.

#include <gtest/gtest.h>

#include <fstream>

#include "host_core/docker/docker_cli.hpp"
#include "host_core/support/builder_support.hpp"

namespace morvane::host_core::docker {
namespace {

namespace fs = std::filesystem;
using TempDir = builder::testing::TempDir;

// The search list is built in a fixed order: PATH entries as written, then the docker under the
// home directory, then the usual list as given. The vector comparison pins that order as well as
// the contents.
TEST(DockerCli, SearchesAbsolutePathEntriesThenHomeThenTheUsualPlaces) {
    CliEnv env;
    // Splitting at the colons gives "", "bin", "/a", "" and "/b/". The two empty entries and the
    // relative "bin" are dropped, and the trailing slash of "/b/" must not show up as a doubled
    // separator in "/b/docker".
    env.path = ":bin:/a::/b/";
    env.home = "/home/u";
    env.usual = {"/usr/local/bin/docker", "/usr/bin/docker"};
    EXPECT_EQ(cli_candidates(env), (std::vector<fs::path>{"/a/docker", "/b/docker", "/home/u/.docker/bin/docker",
                                                          "/usr/local/bin/docker", "/usr/bin/docker"}));
    // With both settings unset the list shrinks to the usual places, so neither PATH nor home is
    // filled in from the test process's own environment.
    env.path.reset();
    env.home.reset();
    EXPECT_EQ(cli_candidates(env), (std::vector<fs::path>{"/usr/local/bin/docker", "/usr/bin/docker"}));
}

// Where the search ends: the real path of the program it takes.
std::optional<fs::path> found(const CliEnv& env) {
    // An unsuccessful search becomes nullopt, so the tests can compare hit and miss alike with one
    // EXPECT_EQ.
    auto search = docker_cli(env);
    if (!search.found) return std::nullopt;
    return search.found->path();
}

TEST(DockerCli, TakesTheFirstExecutableRegularFileFollowingLinks) {
    TempDir dir;
    fs::create_directories(dir / "empty");
    fs::create_directories(dir / "dir/docker");  // a directory of that name is no program
    fs::create_directories(dir / "linked");
    fs::create_directories(dir / "plain");
    fs::create_directories(dir / "unrunnable");
    // The temporary stream is destroyed at the end of the statement, which closes the file before
    // its permissions are set and the search looks at it.
    std::ofstream(dir / "plain/docker") << "#!/bin/sh\n";
    fs::permissions(dir / "plain/docker", fs::perms(0755));
    // A file made by a stream gets no execute permission, and none is added here, so this docker
    // must be passed over.
    std::ofstream(dir / "unrunnable/docker") << "#!/bin/sh\n";
    fs::create_symlink(dir / "plain/docker", dir / "linked/docker");
    fs::create_directories(dir / "dangling");
    fs::create_symlink(dir / "nowhere", dir / "dangling/docker");

    CliEnv env;
    env.usual = {};
    // The unusable entries come first, so reaching the expected result means stepping over a
    // directory without a docker, a directory named docker, a dangling link and a file that cannot
    // be run.
    env.path = (dir / "empty").string() + ":" + (dir / "dir").string() + ":" + (dir / "dangling").string() + ":" +
               (dir / "unrunnable").string() + ":" + (dir / "linked").string() + ":" + (dir / "plain").string();
    EXPECT_EQ(found(env), dir / "plain/docker") << "a link is taken for what it leads to";

    env.path = (dir / "empty").string();
    EXPECT_EQ(found(env), std::nullopt);
    // A home directory adds dir/.docker/bin/docker as a candidate, which does not exist here, so
    // the result stays empty.
    env.home = dir.path();
    EXPECT_EQ(found(env), std::nullopt);
    // Entries of the usual list are paths of the program itself, unlike PATH entries, which are
    // directories.
    env.usual = {dir / "plain/docker"};
    EXPECT_EQ(found(env), dir / "plain/docker");

    // A relative entry is never searched, even when the working directory holds a docker.
    const auto cwd = fs::current_path();
    // The working directory belongs to the whole process, so it must be put back before the test
    // ends. The check in between is an EXPECT, which carries on to the restoring line after a
    // failure.
    fs::current_path(dir / "plain");
    env.path = ".:plain:";
    env.usual = {};
    env.home.reset();
    EXPECT_EQ(found(env), std::nullopt);
    fs::current_path(cwd);
}

TEST(DockerCli, PathOfTheProgramLeadsWithItsOwnDirectory) {
    struct Case {
        fs::path program;
        std::optional<std::string> home;
        std::optional<std::string> path;
        // Empty when no PATH can be built: a colon separates entries, so a program directory or
        // home that contains one cannot be written as a single entry.
        std::string expected;
    };
    // In the first case "/x:rel::/y" contributes just /x and /y, after the fixed directories. The
    // second keeps /usr/bin twice, since repeats are not removed. The third has a bare program
    // name, so no directory leads the list.
    const std::vector<Case> cases = {
        {"/opt/d/docker", "/home/u", "/x:rel::/y",
         "/opt/d:/home/u/.docker/bin:/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin:/x:/y"},
        {"/usr/bin/docker", std::nullopt, std::nullopt, "/usr/bin:/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin"},
        {"docker", std::nullopt, "/z", "/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin:/z"},
        {"/odd:dir/docker", std::nullopt, "/z", ""},
        {"/opt/d/docker", "/home/u:v", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        CliEnv env;
        env.path = c.path;
        if (c.home) env.home = *c.home;
        EXPECT_EQ(cli_path(c.program, env), c.expected) << c.program;
    }
}

TEST(DockerCli, ArgumentsNameTheEngineAndEndOptionsBeforeTheImage) {
    EXPECT_EQ(cli_pull_args("/run/podman.sock", "linux/amd64", "reg.example/app:1"),
              (std::vector<std::string>{"-H", "unix:///run/podman.sock", "pull", "--quiet", "--platform=linux/amd64", "--",
                                        "reg.example/app:1"}));
}

}  // namespace
}  // namespace morvane::host_core::docker
