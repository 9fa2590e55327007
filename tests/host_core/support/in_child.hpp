#pragma once
// Work done in a child process of its own, for what the test process itself may not do or
// keep: mounts in a mount namespace of the child's own (which end with it), limits of its
// own. The child reports a text; assertions stay in the test.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace morvane::test {

// Runs `work` in a forked child and gives the text it returns.
std::string in_child(const std::function<std::string()>& work);

// Enters a mount namespace of the calling process's own whose mounts propagate nowhere.
// Empty when done, else why not (in a process of a single thread only).
std::string private_mounts();

// Runs `work` in a child in whose own mount namespace `where` is a tmpfs of `size` bytes.
// A child that cannot make it reports "skip: " and why.
std::string on_small_tmpfs(const std::filesystem::path& where, std::size_t size,
                           const std::function<std::string()>& work);

}  // namespace morvane::test
