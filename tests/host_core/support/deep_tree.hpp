#pragma once
// Chains of directories deeper than any path a system call takes: made, read and removed
// one level at a time through descriptors, a few at a time whatever the depth.

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>

namespace morvane::test {

// Where deep trees are best made: a file system in memory when there is one, since
// removing ten thousand directories from a disk can take half a minute; else the
// temporary directory.
std::filesystem::path deep_tree_base();

// Makes a chain of `depth` directories named `link` in `dir`, with `files` (name and
// content) in the deepest.
void make_chain(const std::filesystem::path& dir, std::size_t depth, const std::map<std::string, std::string>& files,
                const std::string& link = "d");
void make_chain(int dir, std::size_t depth, const std::map<std::string, std::string>& files,
                const std::string& link = "d");

// A chain as found: how deep the directories named `link` go (a directory that holds
// only `link` leads on), and what the directory where it ends holds, each entry as its
// content or "directory".
struct Chain {
    std::size_t depth = 0;
    std::map<std::string, std::string> end;
    bool operator==(const Chain&) const = default;
};
Chain read_chain(const std::filesystem::path& dir, const std::string& link = "d");
Chain read_chain(int dir, const std::string& link = "d");

// The directory where the chain in `dir` ends, open (close-on-exec).
int open_chain_end(const std::filesystem::path& dir, const std::string& link = "d");

// Removes the chain in `dir` and what it holds.
void remove_chain(const std::filesystem::path& dir, const std::string& link = "d");

}  // namespace morvane::test
