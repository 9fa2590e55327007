/*
 * Reads a commit and the trees below it from `git cat-file` output, then holds a checkout to the
 * files they name. The reading goes in rounds: an optional `hint`, then `wanted` for the ids to
 * ask for and `take` for the answer, repeated until `wanted` is empty, when the file list is
 * complete and sorted by path. Objects are hashed again as they arrive, and the walk from the
 * commit downwards uses only those that match their id. `check_commit_files` compares that list
 * with the entries noted after the checkout, rehashes the files on disk and can copy the same
 * bytes to another directory as it reads them.
 */
#include "host_core/builder/tree/commit_files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <memory>
#include <optional>
#include <set>

#include "host_core/builder/process.hpp"
#include "host_core/builder/tree/git_dir.hpp"
#include "host_core/os_error.hpp"
#include "host_core/path_text.hpp"
#include "text/text.hpp"

namespace morvane::host_core::builder {
namespace fs = std::filesystem;
namespace {

// The hex length of a SHA-1 id. An id of another length is taken as SHA-256, whose ids have 64
// digits.
constexpr std::size_t SHA1_DIGITS = 40;
// The modes git writes in tree entries, in octal. A submodule's entry names a commit and not a
// blob, so its id is not compared with anything on disk.
constexpr std::uint32_t TREE = 0040000;
constexpr std::uint32_t FILE = 0100644;
constexpr std::uint32_t EXECUTABLE = 0100755;
constexpr std::uint32_t LINK = 0120000;
constexpr std::uint32_t SUBMODULE = 0160000;

// Lower case, because the result is compared as text with the ids git prints. Each byte gives its
// high half first, so 0xa5 becomes "a5".
std::string hex_of(std::string_view raw) {
    constexpr std::string_view DIGITS = "0123456789abcdef";
    std::string hex;
    hex.reserve(raw.size() * 2);
    for (const char c : raw) {
        // A plain char may be negative, and its shifted value would then index outside DIGITS.
        const auto byte = static_cast<unsigned char>(c);
        hex += DIGITS[byte >> 4];
        hex += DIGITS[byte & 0xf];
    }
    return hex;
}

// The hash git names objects by, fed piece by piece: SHA-1 or SHA-256 as `like`'s length says.
class ObjectHash {
public:
    // git puts the size before the content it hashes, so the size must be known before the first
    // byte is fed. A caller hashing a file has to check afterwards that it read just that many
    // bytes.
    ObjectHash(std::string_view like, std::string_view type, std::uint64_t size) {
        EVP_DigestInit_ex(context_.get(), like.size() == SHA1_DIGITS ? EVP_sha1() : EVP_sha256(), nullptr);
        const std::string header = fmt::format("{} {}", type, size);
        // The extra byte is the string's terminating NUL, which git hashes too: five bytes of a
        // blob are hashed as "blob 5", NUL, then the content.
        update(std::string_view(header.c_str(), header.size() + 1));
    }
    void update(std::string_view bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }
    // Finishes the digest, so it is called once and nothing is fed after it.
    std::string hex() {
        std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
        unsigned int length = 0;
        EVP_DigestFinal_ex(context_.get(), digest.data(), &length);
        return hex_of(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

// The top tree's path is empty. Its names get no leading slash, so that they equal the paths in
// the noted entries.
std::string joined_path(std::string_view dir, std::string_view name) {
    return dir.empty() ? std::string(name) : fmt::format("{}/{}", dir, name);
}

// A name git writes into a work tree as it stands: git refuses to check out any other.
bool plain_name(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) return false;
    // Compared without regard to case: on a file system that ignores it, ".GIT" would be the git
    // directory itself. The other names refused above would lead out of the directory or stay in
    // it.
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower != ".git";
}

// How a tree entry's mode text is checked out: a regular file as git writes it, with or
// without its executable bits; nothing for a mode git does not know.
std::optional<std::uint32_t> checked_out_mode(std::string_view text) {
    // The whole text must be octal digits: "100644" passes, while "100644x" or an empty text gives
    // nothing.
    std::uint32_t mode = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), mode, 8);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    switch (mode & 0170000) {
        // Only the owner's executable bit decides, so 100664 is taken as 100644 and 100775 as
        // 100755.
        case 0100000: return (mode & 0100) ? EXECUTABLE : FILE;
        case TREE:
        case LINK:
        case SUBMODULE: return mode;
        default: return std::nullopt;
    }
}

}  // namespace

// `like` lends only its length, which picks the hash; its digits play no part in the result.
std::string git_object_id(std::string_view like, std::string_view type, std::string_view content) {
    ObjectHash hash(like, type, content.size());
    hash.update(content);
    return hash.hex();
}

CommitRead::CommitRead(std::string commit, fs::path checkout)
    : commit_(std::move(commit)), checkout_(std::move(checkout)) {
    // The first round asks for the commit, and `walk` relies on its answer being there.
    wanted_.push_back(commit_);
}

// Saves rounds by asking at once for trees a listing names, where the walk alone would learn of
// them one level at a time. The listing is not relied on: a tree it leaves out is asked for later,
// and one it names wrongly is read but not used unless the walk reaches its id.
void CommitRead::hint(std::string_view listing) {
    // "{mode} {type} {id}\t{path}\0" an entry.
    std::set<std::string_view> trees;
    while (!listing.empty()) {
        const std::string_view entry = listing.substr(0, listing.find('\0'));
        // The last entry may lack its NUL, so the step is limited to what is left.
        listing.remove_prefix(std::min(listing.size(), entry.size() + 1));
        // Only the text before the tab is searched, since a path may itself contain " tree ".
        const std::string_view fields = entry.substr(0, entry.find('\t'));
        const auto type = fields.find(" tree ");
        if (type != std::string_view::npos) trees.insert(fields.substr(type + 6));
    }
    for (const auto id : trees) {
        // An id goes to git as a line of its own, so one that is not of the commit's length and
        // form is dropped here.
        if (id.size() == commit_.size() && object_id(id)) wanted_.emplace_back(id);
    }
}

std::string CommitRead::wanted() const {
    std::string ids;
    for (const auto& id : wanted_) ids += id + '\n';
    return ids;
}

// Expects one answer for each id of the last `wanted`, in the same order. Output that is cut
// short, out of order or longer than asked for fails as a whole; an object that is missing or
// hashes wrongly is only recorded, because a hinted one may not be needed.
Status CommitRead::take(std::string_view batch) {
    const auto not_gits = [&](std::string_view how) {
        return schema_error::fail(fmt::format("the output of git cat-file for {} {}", path_text(checkout_), how));
    };
    for (const auto& id : wanted_) {
        // "{id} {type} {size}\n{content}\n" an object, "{id} missing\n" for one not there.
        const auto line_end = batch.find('\n');
        if (line_end == std::string_view::npos) return not_gits("ends early");
        const std::string_view header = batch.substr(0, line_end);
        batch.remove_prefix(line_end + 1);
        if (header == id + " missing") {
            missing_.insert(id);
            continue;
        }
        const auto first = header.find(' ');
        // With no first space the search starts at the end and finds nothing, leaving the size
        // text empty, which is refused below before `first` and `second` are used to cut out the
        // type.
        const auto second = header.find(' ', first == std::string_view::npos ? first : first + 1);
        std::uint64_t size = 0;
        const std::string_view size_text = second == std::string_view::npos ? "" : header.substr(second + 1);
        const auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size);
        if (header.substr(0, first) != id || size_text.empty() || ec != std::errc() ||
            end != size_text.data() + size_text.size()) {
            return not_gits("is not git's");
        }
        // The content needs one byte more for its newline: size 5 takes at least 6 bytes.
        // Comparing this way round avoids adding 1 to a size that may be the largest number.
        if (batch.size() <= size || batch[size] != '\n') return not_gits("ends early");
        const std::string_view content = batch.substr(0, size);
        batch.remove_prefix(size + 1);
        const std::string_view type = header.substr(first + 1, second - first - 1);
        // The hash covers type, size and content, so a changed type is caught as well as changed
        // bytes.
        if (auto hash = git_object_id(id, type, content); hash != id) {
            wrong_[id] = std::move(hash);
        } else {
            read_[id] = Read{std::string(type), std::string(content)};
        }
    }
    if (!batch.empty()) return not_gits("is not git's");
    return walk();
}

// Goes as deep as the objects read so far allow and leaves the ids of the trees it still lacks in
// `wanted_`. Every id asked for ends up read, missing or wrong, so a later round does not ask for
// it again.
Status CommitRead::walk() {
    const auto place = [&](const std::string& id, const std::string* path) {
        if (!path) return fmt::format("commit {}", id);
        if (path->empty()) return fmt::format("the top tree ({})", id);
        return fmt::format("the tree of {} ({})", *path, id);
    };
    // The object the walk needs as `type`, taken; nothing when it is yet to be read.
    const auto needed = [&](const std::string& id, const std::string* path,
                            std::string_view type) -> Result<const Read*> {
        const auto wrong = [&](std::string_view what) {
            return schema_error::fail(fmt::format("{} read from {} {}", place(id, path), path_text(checkout_), what));
        };
        if (const auto other = wrong_.find(id); other != wrong_.end()) {
            return wrong(fmt::format("hashes to {}: the object stored under its id is another", other->second));
        }
        if (missing_.contains(id)) return wrong("is missing");
        const auto found = read_.find(id);
        // Not an error: the tree was not asked for yet, and the caller puts it off to the next
        // round.
        if (found == read_.end()) return nullptr;
        if (found->second.type != type) return wrong(fmt::format("is a {}, not a {}", found->second.type, type));
        return &found->second;
    };
    if (!commit_taken_) {
        auto commit = needed(commit_, nullptr, "commit");
        if (!commit) return std::unexpected(std::move(commit.error()));
        // Always in the first run's output, read or not.
        if (!*commit)
            return schema_error::fail(
                fmt::format("{} was not read from {}", place(commit_, nullptr), path_text(checkout_)));
        const std::string_view content = (*commit)->content;
        const std::string_view prefix = "tree ";
        // A commit starts with "tree ", the tree's id and a newline: 46 bytes with SHA-1, 70 with
        // SHA-256. The tree's id must be as long as the commit's.
        const std::string_view tree = content.substr(0, std::min(content.size(), prefix.size() + commit_.size() + 1));
        if (tree.size() != prefix.size() + commit_.size() + 1 || !tree.starts_with(prefix) || !tree.ends_with('\n')) {
            return schema_error::fail(
                fmt::format("{} read from {} names no tree", place(commit_, nullptr), path_text(checkout_)));
        }
        pending_.emplace_back(std::string(tree.substr(prefix.size(), commit_.size())), "");
        // Later rounds start from `pending_`; taking the commit again would walk the whole tree a
        // second time.
        commit_taken_ = true;
    }
    std::vector<std::pair<std::string, std::string>> later;
    while (!pending_.empty()) {
        // Moved out before the pop, as `take_tree` adds the subtrees it finds to this same list
        // and may move its storage.
        auto [id, path] = std::move(pending_.back());
        pending_.pop_back();
        auto tree = needed(id, &path, "tree");
        if (!tree) return std::unexpected(std::move(tree.error()));
        if (!*tree) {
            later.emplace_back(std::move(id), std::move(path));
            continue;
        }
        if (auto entries = take_tree(path, (*tree)->content); !entries) {
            return schema_error::fail(
                fmt::format("{} read from {} {}", place(id, &path), path_text(checkout_), entries.error().display()));
        }
    }
    pending_ = std::move(later);
    // Two directories with equal content share one tree id. It is asked for once, while both paths
    // stay pending and are each walked when it arrives.
    std::set<std::string> ids;
    for (const auto& [id, path] : pending_) ids.insert(id);
    wanted_.assign(ids.begin(), ids.end());
    // Nothing is left to read, so the list is complete. The order keeps files of one directory
    // near each other, which lets the directories opened below be reused.
    if (wanted_.empty()) {
        std::sort(files_.begin(), files_.end(),
                  [](const CommitFile& a, const CommitFile& b) { return a.path < b.path; });
    }
    return {};
}

// Adds one tree's entries: subtrees to `pending_`, all else to `files_`. An empty tree adds
// nothing.
Status CommitRead::take_tree(const std::string& path, std::string_view content) {
    // "{mode} {name}\0{raw id}" an entry.
    const std::size_t raw = commit_.size() / 2;
    while (!content.empty()) {
        // The first space ends the mode, so a name may hold spaces. The raw id may hold a space or
        // NUL byte too, which does no harm as each search begins at the start of an entry. "100644
        // a.txt" has its NUL at 12 and takes 12 + 1 + 20 = 33 bytes with SHA-1.
        const auto space = content.find(' ');
        const auto nul = content.find('\0');
        if (space == std::string_view::npos || nul == std::string_view::npos || space > nul ||
            content.size() < nul + 1 + raw) {
            return schema_error::fail("has an entry git does not write");
        }
        const std::string_view name = content.substr(space + 1, nul - space - 1);
        const auto mode = checked_out_mode(content.substr(0, space));
        if (!mode || !plain_name(name)) {
            return schema_error::fail(
                fmt::format("has an entry {} that git does not check out", text::from_utf8_lossy(name)));
        }
        std::string id = hex_of(content.substr(nul + 1, raw));
        content.remove_prefix(nul + 1 + raw);
        std::string below = joined_path(path, name);
        if (*mode == TREE) {
            pending_.emplace_back(std::move(id), std::move(below));
        } else {
            files_.push_back(CommitFile{std::move(below), *mode, std::move(id)});
        }
    }
    return {};
}

namespace {

// What an entry of the checkout is, in a finding's words.
std::string kind_of(std::uint32_t mode) {
    if (S_ISREG(mode)) return (mode & S_IXUSR) ? "an executable file" : "a regular file";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a directory";
    return "something else";
}

// Words for what the commit names, matching those `kind_of` gives for what is on disk.
std::string kind_named(std::uint32_t mode) {
    switch (mode) {
        case EXECUTABLE: return "an executable file";
        case LINK: return "a symbolic link";
        case SUBMODULE: return "an empty directory";
        default: return "a regular file";
    }
}

// The directories of the checkout, opened from its top one name at a time, never through a
// link; the last one opened is kept for the files after it in the order of paths.
class DirectoryOpener {
public:
    explicit DirectoryOpener(const fs::path& checkout) : checkout_(checkout) {}

    // The descriptor stays this object's: it is good until a call for another directory replaces
    // it, and the caller must not close it. An empty `dir` is the checkout's top.
    Result<int> open(std::string_view dir) {
        // `open_` starts out empty, like the top's own path, so only `fd_` tells that the top has
        // really been opened.
        if (fd_ && dir == open_) return fd_.get();
        UniqueFd current(::open(checkout_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        std::string_view rest = dir;
        // O_NOFOLLOW guards just the last name of a path. Opening "a/b" in one call would follow a
        // link at "a"; opening each name by itself refuses it.
        while (current && !rest.empty()) {
            const std::string name(rest.substr(0, rest.find('/')));
            rest.remove_prefix(std::min(rest.size(), name.size() + 1));
            current = UniqueFd(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
        if (!current) {
            return std::unexpected(
                schema_error::context_error(last_error(), fmt::format("open {}", path_text(checkout_ / dir))));
        }
        fd_ = std::move(current);
        open_ = dir;
        return fd_.get();
    }

private:
    const fs::path& checkout_;
    UniqueFd fd_;
    std::string open_;
};

// Where a checkout's copy is written (check_commit_files's `copy_into`): its directories
// made from the top one name at a time, the last one kept for the files after it.
class CopyWriter {
public:
    explicit CopyWriter(int root) : root_(root) {}

    // As in DirectoryOpener, the descriptor is lent until the next call for another directory.
    Result<int> dir(std::string_view dir) {
        if (fd_ && dir == open_) return fd_.get();
        // A descriptor of its own for the root, so that closing it here leaves the caller's
        // `root_` open.
        UniqueFd current(::openat(root_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::string_view rest = dir;
        while (current && !rest.empty()) {
            const std::string name(rest.substr(0, rest.find('/')));
            rest.remove_prefix(std::min(rest.size(), name.size() + 1));
            // A directory made for an earlier file is used again. Whatever else has that name, a
            // link or a file, fails at the open that follows.
            if (::mkdirat(current.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
                current = UniqueFd();
                break;
            }
            current = UniqueFd(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
        if (!current) return std::unexpected(failed(dir));
        fd_ = std::move(current);
        open_ = dir;
        return fd_.get();
    }

    // Takes the reason from the last system error, so it belongs right after the call that failed.
    static schema_error::ErrorInfo failed(std::string_view path) {
        return schema_error::context_error(last_error(), fmt::format("copy {} for the build", path));
    }

private:
    int root_;
    UniqueFd fd_;
    std::string open_;
};

// The file a blob is copied into, when one is: made afresh, its bits as git checks it out.
struct BlobCopy {
    int dir = -1;  // none: nothing is copied
    const std::string* path = nullptr;
    bool executable = false;  // as the commit names the file
};

Status write_all(int fd, std::string_view bytes, const std::string& path) {
    // A write may take only part of the bytes; the rest is offered again until none is left.
    while (!bytes.empty()) {
        const auto wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) return std::unexpected(CopyWriter::failed(path));
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return {};
}

// The blob id of the file `name` in the open directory `dir`, which must be the one `noted`
// saw; with `copy`, the bytes hashed are written there as they are read.
Result<std::string> blob_of(int dir, const std::string& name, const SeenEntry& noted, std::string_view like,
                            const fs::path& shown, std::vector<char>& buffer, BlobCopy copy = {}) {
    const auto other = [&] {
        return schema_error::fail(fmt::format("{} is not the file noted after the checkout", path_text(shown)));
    };
    struct stat info {};
    if (S_ISLNK(noted.mode)) {
        std::array<char, PATH_MAX + 1> target{};
        if (::fstatat(dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            return std::unexpected(schema_error::context_error(last_error(), fmt::format("read {}", path_text(shown))));
        }
        // `readlinkat` adds no NUL, so only `length` tells where the target ends.
        const auto length = ::readlinkat(dir, name.c_str(), target.data(), target.size());
        if (length < 0) {
            return std::unexpected(schema_error::context_error(last_error(), fmt::format("read {}", path_text(shown))));
        }
        if (!S_ISLNK(info.st_mode) || info.st_ino != noted.ino || static_cast<std::int64_t>(length) != noted.size) {
            return other();
        }
        // A link's blob is its target text, without a newline or NUL.
        const std::string link(target.data(), static_cast<std::size_t>(length));
        if (copy.dir >= 0 && ::symlinkat(link.c_str(), copy.dir, name.c_str()) != 0) {
            return std::unexpected(CopyWriter::failed(*copy.path));
        }
        return git_object_id(like, "blob", link);
    }
    // O_NONBLOCK keeps the open from waiting if a named pipe has taken the file's place; the check
    // for a regular file then turns it away.
    const UniqueFd file(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file || ::fstat(file.get(), &info) != 0) {
        return std::unexpected(schema_error::context_error(last_error(), fmt::format("read {}", path_text(shown))));
    }
    // The change time moves with a write, a chmod or a new name, so this also refuses a file whose
    // size and inode are still the same.
    if (!S_ISREG(info.st_mode) || info.st_ino != noted.ino || info.st_size != noted.size ||
        info.st_ctim.tv_sec != noted.ctime_sec || info.st_ctim.tv_nsec != noted.ctime_nsec) {
        return other();
    }
    UniqueFd out;
    if (copy.dir >= 0) {
        const mode_t mode = copy.executable ? 0755 : 0644;
        // O_EXCL makes the copy fail on a name that is already there instead of writing into it.
        out = UniqueFd(::openat(copy.dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        // The umask may have taken bits away at creation; this sets 0755 or 0644 exactly.
        if (!out || ::fchmod(out.get(), mode) != 0) return std::unexpected(CopyWriter::failed(*copy.path));
    }
    ObjectHash hash(like, "blob", static_cast<std::uint64_t>(info.st_size));
    std::int64_t total = 0;
    for (;;) {
        const auto got = ::read(file.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            return std::unexpected(schema_error::context_error(last_error(), fmt::format("read {}", path_text(shown))));
        }
        if (got == 0) break;
        const std::string_view bytes(buffer.data(), static_cast<std::size_t>(got));
        // Hash and copy are fed from the same buffer, so the copy holds the very bytes whose id is
        // compared, whatever happens to the file afterwards.
        hash.update(bytes);
        if (out) {
            if (auto wrote = write_all(out.get(), bytes, *copy.path); !wrote) return std::unexpected(std::move(wrote.error()));
        }
        total += got;
    }
    // Written while it was read: its change time moved, and it is not what was noted.
    if (total != info.st_size) return other();
    return hash.hex();
}

}  // namespace

// Checks both ways: each file of the commit is in the checkout with its kind and content, and the
// checkout holds nothing more. With a negative `copy_into` nothing is copied. Files are copied
// before their ids are compared, so after a failure the copy may be partial or hold wrong bytes
// and must not be used.
Status check_commit_files(const fs::path& checkout, std::string_view commit, const std::vector<CommitFile>& files,
                          const std::vector<SeenEntry>& noted, int copy_into) {
    const auto shown = [&](std::string_view path) { return checkout / path; };
    // The keys are views into `noted`, as those of the sets below are into `files`; both must stay
    // unchanged during the call.
    std::map<std::string_view, const SeenEntry*> seen;
    for (const auto& entry : noted) {
        const std::string_view path = entry.path;
        // git's own directory is no part of a commit, and the top has no entry in one.
        if (path == "." || path == ".git" || path.starts_with(".git/")) continue;
        seen.emplace(path, &entry);
    }
    // Every directory on the way to a file of the commit, and each submodule's own.
    std::set<std::string_view> dirs;
    for (const auto& file : files) {
        const std::string_view path = file.path;
        // "a/b/c.txt" adds "a" and "a/b".
        for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
            dirs.insert(path.substr(0, slash));
        }
        if (file.mode == SUBMODULE) dirs.insert(path);
    }
    DirectoryOpener opener(checkout);
    std::optional<CopyWriter> copy;
    if (copy_into >= 0) copy.emplace(copy_into);
    std::vector<char> buffer(64 * 1024);
    for (const auto& file : files) {
        const auto found = seen.find(file.path);
        if (found == seen.end()) {
            return schema_error::fail(fmt::format("{} of commit {} is missing", path_text(shown(file.path)), commit));
        }
        const SeenEntry& entry = *found->second;
        bool same_kind = false;
        switch (file.mode) {
            case LINK: same_kind = S_ISLNK(entry.mode); break;
            case SUBMODULE: same_kind = S_ISDIR(entry.mode); break;
            // For a regular file the owner's executable bit must agree with the commit as well.
            default: same_kind = S_ISREG(entry.mode) && ((entry.mode & S_IXUSR) != 0) == (file.mode == EXECUTABLE);
        }
        if (!same_kind) {
            return schema_error::fail(fmt::format("{} is {}, not {} as commit {} names it", path_text(shown(file.path)),
                                                  kind_of(entry.mode), kind_named(file.mode), commit));
        }
        const auto slash = file.path.rfind('/');
        const std::string_view dir =
            slash == std::string::npos ? std::string_view() : std::string_view(file.path).substr(0, slash);
        BlobCopy into;
        if (copy) {
            // A submodule gets its own empty directory in the copy; for a file it is the parent
            // that is made.
            auto made = copy->dir(file.mode == SUBMODULE ? std::string_view(file.path) : dir);
            if (!made) return std::unexpected(std::move(made.error()));
            into = {*made, &file.path, file.mode == EXECUTABLE};
        }
        // There is no blob to hash. That the directory is empty follows from the last loop, which
        // refuses entries below it.
        if (file.mode == SUBMODULE) continue;
        auto fd = opener.open(dir);
        if (!fd) return std::unexpected(std::move(fd.error()));
        // The commit's id is passed for its length, so blobs are hashed as the repository's
        // objects are.
        auto blob = blob_of(*fd, file.path.substr(slash == std::string::npos ? 0 : slash + 1), entry, commit,
                            shown(file.path), buffer, into);
        if (!blob) return std::unexpected(std::move(blob.error()));
        if (*blob != file.id) {
            return schema_error::fail(fmt::format("{} holds blob {}, not {}, which commit {} names",
                                                  path_text(shown(file.path)), *blob, file.id, commit));
        }
    }
    // Nothing beside them: a submodule's directory is left empty.
    std::set<std::string_view> listed;
    for (const auto& file : files) {
        if (file.mode != SUBMODULE) listed.insert(file.path);
    }
    // A directory must lead to a file of the commit or be a submodule's, and anything else must be
    // listed. With only "src/main.rs" in the commit, "src" passes, while "src/extra.rs" and an
    // empty "docs" are refused.
    for (const auto& [path, entry] : seen) {
        if (!(S_ISDIR(entry->mode) ? dirs : listed).contains(path)) {
            return schema_error::fail(fmt::format("{} is not in commit {}", path_text(shown(path)), commit));
        }
    }
    return {};
}

}  // namespace morvane::host_core::builder
