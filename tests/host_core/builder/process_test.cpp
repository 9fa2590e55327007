// The builder's children and the daemon's descriptors.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "host_core/builder/process.hpp"
#include "host_core/support/builder_support.hpp"

namespace morvane::host_core::builder {
namespace {
namespace fs = std::filesystem;
using testing::TempDir;

TEST(BuilderChild, GetsItsStreamsAndItsProgramButNoOtherDescriptorOfTheDaemons) {
    // A pipe opened without close-on-exec, as a library might: the daemon's end of
    // something the child must not reach. Numbered above the program's descriptor.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const int leaked = ::fcntl(ends[1], F_DUPFD, 40);
    ASSERT_GE(leaked, 40);
    ::close(ends[1]);
    ASSERT_EQ(::fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);

    TempDir dir;
    for (const bool by_descriptor : {false, true}) {
        SCOPED_TRACE(by_descriptor ? "started from its open program" : "started by its path");
        const fs::path out = dir / (by_descriptor ? "by-descriptor" : "by-path");
        const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(out_fd, 0);
        const UniqueFd out_file(out_fd);
        const UniqueFd program(::open("/bin/sh", O_RDONLY | O_CLOEXEC));
        Command command;
        command.program = "/bin/sh";
        command.args = {"-c", fmt::format("ls /proc/$$/fd; echo leaked > /proc/$$/fd/{}", leaked)};
        command.out = Stdio::file(out_file);
        if (by_descriptor) command.program_fd = program.get();
        auto child = Child::spawn(command);
        ASSERT_TRUE(child) << child.error().message();
        auto status = testing::run_task(child->wait());
        ASSERT_TRUE(status);
        EXPECT_FALSE(status->success()) << "the redirection to the daemon's descriptor fails";

        // The shell's own descriptors: its three streams, and the program it runs from.
        std::string listed = testing::read_file(out);
        std::string expected = by_descriptor ? "0\n1\n2\n3\n" : "0\n1\n2\n";
        EXPECT_EQ(listed, expected);
        char byte = 0;
        EXPECT_EQ(::read(ends[0], &byte, 1), -1) << "the child wrote to the daemon's pipe";
    }
    ::close(ends[0]);
    ::close(leaked);
}

}  // namespace
}  // namespace morvane::host_core::builder
