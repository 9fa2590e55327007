/*
 * Tells whether anything but the daemon has touched the directories its builds run in. It keeps
 * device, inode and change time of the work directory, of the gates in it and of the daemon's own
 * files, in memory and in a record on disk. A check loads the record once, looks at the disk and
 * compares the two, and the first mismatch sticks until the tree is remade. After the daemon
 * changes something itself it has to note the new state before the next check, or its own change
 * reads as foreign. Remaking moves everything aside, drops the records of what was built, makes
 * the directories anew and notes them. One mutex guards the state that these steps share.
 */
#include "host_core/builder/tree/tree_watch.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <dirent.h>
#include <memory>
#include <vector>

#include "host_core/builder/tree/build_record.hpp"
#include "host_core/builder/tree/private_files.hpp"
#include "host_core/builder/tree/remove_tree.hpp"
#include "host_core/builder/tree/target_note.hpp"
#include "host_core/builder/tree/use_note.hpp"
#include "host_core/os_error.hpp"
#include "log_init/log.hpp"

namespace morvane::host_core::builder {
namespace fs = std::filesystem;
namespace {

// The change time moves on a new mode or owner as well as on a write, and for a directory whenever
// an entry is added, removed or renamed. Device and inode tell a replaced file from the one noted.
GateState state_of(const struct stat& info) {
    return GateState{true, static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                     static_cast<std::int64_t>(info.st_ctim.tv_sec), static_cast<std::int64_t>(info.st_ctim.tv_nsec)};
}

// Whether the daemon makes an entry of this name in the work directory: the gates below
// it and what the remake moved aside. Anything else was put there by someone else, and a
// tool run below the work directory may read it (cargo and rustup look for their settings
// in every directory above the one they run in).
bool own_entry(std::string_view name) {
    // Index 0 is left out because it stands for the work directory itself (see gate_path), which
    // is no entry of its own.
    return name == GATE_NAMES[1] || name == GATE_NAMES[2] || name.starts_with(REMOVED_PREFIX);
}

// The gates as they are, or what makes one no gate of the daemon's (`finding`), and the
// first entry of the work directory that the daemon does not make (`stray`). The work
// directory may not be there yet; then neither is anything in it.
Result<Gates> look(const BuilderPaths& paths, std::optional<std::string>& finding, std::optional<std::string>& stray) {
    Gates gates{};
    auto walked = files::walk_path(paths.work_dir, files::WalkEnd::directory, false, 0700, files::Sticky::refused);
    if (!walked) {
        // A missing work directory gives gates that are all absent, not an error. The comparison
        // in foreign_change then decides: a change if a note says it was there, nothing if there
        // is no note.
        if (walked.error().kind == files::PathFault::Kind::missing) return gates;
        // Worded as the builder's other refusals of the way to its directory.
        auto refused = open_private_dir(paths.work_dir, "", false);
        if (!refused) return std::unexpected(std::move(refused.error()));
        // Reached when the second opening succeeds although the walk was refused; the walk's fault
        // still counts, so the directory is not accepted on the second try.
        return std::unexpected(schema_error::context_error(fault_text(walked.error()), "open builder directory"));
    }
    const int work = walked->dir.get();
    struct stat info {};
    if (::fstat(work, &info) != 0) {
        return std::unexpected(schema_error::context_error(
            last_error(), fmt::format("open builder directory {}", path_text(paths.work_dir))));
    }
    if (auto wrong = foreign_or_shared(info)) {
        finding = fmt::format("{} is not as the daemon left it ({})", path_text(paths.work_dir), *wrong);
    }
    // Taken before the entries are read: an entry added after this moves the change time past the
    // one kept here, so a later look normally sees the difference.
    gates[0] = state_of(info);
    auto names = dir_entries(work);
    if (!names) {
        return std::unexpected(schema_error::context_error(
            last_error(), fmt::format("open builder directory {}", path_text(paths.work_dir))));
    }
    for (const auto& name : *names) {
        if (!own_entry(name) && !stray) {
            stray = fmt::format("{} is not as the daemon left it (not the daemon's)", path_text(paths.work_dir / name));
        }
    }
    for (std::size_t i = 1; i < GATE_NAMES.size(); ++i) {
        const std::string name(GATE_NAMES[i]);
        const fs::path path = paths.work_dir / name;
        // Opened relative to the directory already held, so the path above it is not resolved a
        // second time. A symbolic link in the gate's place fails here with ELOOP or ENOTDIR and is
        // not followed.
        const int fd = ::openat(work, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            // The gate keeps its default state, absent. Whether that is a change depends on the
            // note.
            if (err == ENOENT) continue;
            if (err == ELOOP || err == ENOTDIR) {
                if (!finding) finding = fmt::format("{} is not as the daemon left it (not a directory)", path_text(path));
                continue;
            }
            return std::unexpected(schema_error::context_error(std::error_code(err, std::generic_category()),
                                                               fmt::format("open builder directory {}", path_text(path))));
        }
        const UniqueFd gate(fd);
        if (::fstat(gate.get(), &info) != 0) {
            return std::unexpected(
                schema_error::context_error(last_error(), fmt::format("open builder directory {}", path_text(path))));
        }
        if (auto wrong = foreign_or_shared(info); wrong && !finding) {
            finding = fmt::format("{} is not as the daemon left it ({})", path_text(path), *wrong);
        }
        gates[i] = state_of(info);
    }
    return gates;
}

// An own file as it is now: absent, or its identity and change time (of the file itself,
// never of what a link names). Fails with "look at {path}".
Result<GateState> file_state(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        // ENOTDIR means that a directory on the way to the file is now something else, so the file
        // counts as absent, just as with ENOENT.
        if (errno == ENOENT || errno == ENOTDIR) return GateState{};
        return std::unexpected(schema_error::context_error(last_error(), fmt::format("look at {}", path_text(path))));
    }
    return state_of(info);
}

// `file`'s name in the record: its path below the work directory, or absent for one
// elsewhere, which is no file of the tree.
std::optional<std::string> own_name(const BuilderPaths& paths, const fs::path& file) {
    // Works on the text of the paths alone, no link is resolved. With the work directory /w,
    // /w/a/b gives "a/b", while /x/c gives "../x/c" and so no name.
    const fs::path relative = file.lexically_normal().lexically_relative(paths.work_dir.lexically_normal());
    if (relative.empty() || relative == "." || *relative.begin() == "..") return std::nullopt;
    return relative.string();
}

fs::path gate_path(const BuilderPaths& paths, std::size_t i) {
    return i == 0 ? paths.work_dir : paths.work_dir / std::string(GATE_NAMES[i]);
}

// The whole word has to be a number that fits the type: "12x", an empty word and an overflowing
// value are all refused.
template <class T>
bool parse_number(std::string_view text, T& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// Runs of spaces give no empty words. The words point into `line`, so they last only as long as
// its text does.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < line.size()) {
        const auto space = line.find(' ', start);
        const auto end = space == std::string_view::npos ? line.size() : space;
        if (end > start) out.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Moves `name` in the work directory aside under a name of its own,
// "{REMOVED_PREFIX}{label}-{time}-{attempt}", so that nothing ever uses a tree half
// removed, nor finds what stays of it under the name it had.
Status move_aside(int work, const BuilderPaths& paths, std::string_view name, std::string_view label) {
    const std::string from(name);
    for (int attempt = 0;; ++attempt) {
        const auto now = std::chrono::system_clock::now().time_since_epoch().count();
        const std::string to = fmt::format("{}{}-{}-{}", REMOVED_PREFIX, label, now, attempt);
        // ENOENT is success, as there is nothing to move. RENAME_NOREPLACE keeps an entry that
        // already has the new name from being overwritten; that case (EEXIST) is tried again with
        // a new time and attempt number, nine tries in all.
        if (::renameat2(work, from.c_str(), work, to.c_str(), RENAME_NOREPLACE) == 0 || errno == ENOENT) return {};
        if (errno != EEXIST || attempt >= 8) {
            return std::unexpected(schema_error::context_error(
                last_error(), fmt::format("remove {}", path_text(paths.work_dir / from))));
        }
    }
}

// Removes what earlier remakes (this one's included) moved aside. What stays is only
// reported: it is never used again.
void remove_moved_aside(int work, const BuilderPaths& paths) {
    auto names = dir_entries(work);
    if (!names) return;
    for (const auto& name : *names) {
        if (!std::string_view(name).starts_with(REMOVED_PREFIX)) continue;
        if (auto removed = remove_tree(work, name, paths.work_dir / name); !removed) {
            MORVANE_WARN("home builder could not remove all of an old work tree", {{"error", removed.error().display()}});
        }
    }
}

}  // namespace

// One line for each gate in the order of GATE_NAMES: the name and "-" when absent, otherwise the
// name, device, inode, seconds and nanoseconds. parse_gates relies on this order.
std::string gates_text(const Gates& gates) {
    std::string text;
    for (std::size_t i = 0; i < gates.size(); ++i) {
        const GateState& gate = gates[i];
        if (!gate.present) {
            text += fmt::format("{} -\n", GATE_NAMES[i]);
        } else {
            text += fmt::format("{} {} {} {} {}\n", GATE_NAMES[i], gate.dev, gate.ino, gate.ctime_sec, gate.ctime_nsec);
        }
    }
    return text;
}

// Takes only what gates_text writes: every gate in its place, each line ended, nothing after the
// last. Anything else gives no gates at all, never a part of them.
std::optional<Gates> parse_gates(std::string_view text) {
    Gates gates{};
    for (std::size_t i = 0; i < gates.size(); ++i) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos) return std::nullopt;
        const auto parts = words(text.substr(0, end));
        text.remove_prefix(end + 1);
        if (parts.empty() || parts[0] != GATE_NAMES[i]) return std::nullopt;
        if (parts.size() == 2 && parts[1] == "-") continue;
        GateState& gate = gates[i];
        gate.present = true;
        if (parts.size() != 5 || !parse_number(parts[1], gate.dev) || !parse_number(parts[2], gate.ino) ||
            !parse_number(parts[3], gate.ctime_sec) || !parse_number(parts[4], gate.ctime_nsec)) {
            return std::nullopt;
        }
    }
    if (!text.empty()) return std::nullopt;
    return gates;
}

// The file's name comes last on its line so that it may hold spaces: parse_tree reads the numbers
// first and takes the rest of the line as the name.
std::string tree_text(const TreeNote& note) {
    std::string text = gates_text(note.gates);
    for (const auto& [name, file] : note.files) {
        if (!file.present) {
            text += fmt::format("file - {}\n", name);
        } else {
            text += fmt::format("file {} {} {} {} {}\n", file.dev, file.ino, file.ctime_sec, file.ctime_nsec, name);
        }
    }
    return text;
}

std::optional<TreeNote> parse_tree(std::string_view text) {
    std::size_t gates_end = 0;
    // Finds where the gates' lines end by counting them, since parse_gates refuses text that goes
    // on after its last gate.
    for (std::size_t i = 0; i < GATE_NAMES.size(); ++i) {
        const auto end = text.find('\n', gates_end);
        if (end == std::string_view::npos) return std::nullopt;
        gates_end = end + 1;
    }
    TreeNote note;
    auto gates = parse_gates(text.substr(0, gates_end));
    if (!gates) return std::nullopt;
    note.gates = *gates;
    text.remove_prefix(gates_end);
    while (!text.empty()) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (!line.starts_with("file ")) return std::nullopt;
        line.remove_prefix(5);
        GateState file;
        if (line.starts_with("- ")) {
            line.remove_prefix(2);
        } else {
            file.present = true;
            // "file 5 10 100 7 a b" gives device 5, inode 10, change time 100 s and 7 ns, and
            // leaves "a b" as the name.
            for (int field = 0; field < 4; ++field) {
                const auto space = line.find(' ');
                if (space == std::string_view::npos) return std::nullopt;
                const auto word = line.substr(0, space);
                const bool read = field == 0   ? parse_number(word, file.dev)
                                  : field == 1 ? parse_number(word, file.ino)
                                  : field == 2 ? parse_number(word, file.ctime_sec)
                                               : parse_number(word, file.ctime_nsec);
                if (!read) return std::nullopt;
                line.remove_prefix(space + 1);
            }
        }
        // An empty name or one listed twice makes the whole record unreadable, as it would be
        // unclear which state holds.
        if (line.empty() || !note.files.emplace(std::string(line), file).second) return std::nullopt;
    }
    return note;
}

// Answers from the note, not from the disk: a file noted as present is listed even if it has gone
// since.
Result<std::vector<fs::path>> TreeWatch::own_files(const BuilderPaths& paths) {
    const std::lock_guard lock(state_->mutex);
    if (auto loaded = state_->load(paths); !loaded) return std::unexpected(std::move(loaded.error()));
    std::vector<fs::path> files;
    for (const auto& [name, file] : state_->files) {
        if (file.present) files.push_back(paths.work_dir / name);
    }
    return files;
}

// Called with the mutex held. A failed read leaves `loaded` unset, so the next call tries again;
// after a success the record is not read again and the memory is what counts.
Status TreeWatch::State::load(const BuilderPaths& paths) {
    if (loaded) return {};
    auto text = read_record(paths, TREE_RECORD);
    if (!text) return std::unexpected(std::move(text.error()));
    // A record that does not read as one is no record: the tree is made afresh.
    if (*text) {
        if (auto note = parse_tree(**text)) {
            noted = note->gates;
            files = std::move(note->files);
        }
    }
    loaded = true;
    return {};
}

Result<std::optional<std::string>> TreeWatch::foreign_change(const BuilderPaths& paths) {
    const std::lock_guard lock(state_->mutex);
    return state_->foreign_change(paths);
}

// Takes no lock of its own, since foreign_change does. It only turns a finding into a failure; the
// remake is left to the caller.
Status TreeWatch::held(const BuilderPaths& paths) {
    auto foreign = foreign_change(paths);
    if (!foreign) return std::unexpected(std::move(foreign.error()));
    if (*foreign) return schema_error::fail(fmt::format("{}; the work directory is made afresh", **foreign));
    return {};
}

Status TreeWatch::note(const BuilderPaths& paths) {
    const std::lock_guard lock(state_->mutex);
    return state_->note(paths);
}

// An earlier reason is kept. From here on foreign_change gives the reason without looking at the
// disk, until remake clears it.
void TreeWatch::found(std::string why) {
    const std::lock_guard lock(state_->mutex);
    if (!state_->finding) state_->finding = std::move(why);
}

Result<std::optional<std::string>> TreeWatch::State::foreign_change(const BuilderPaths& paths) {
    if (auto read = load(paths); !read) return std::unexpected(std::move(read.error()));
    if (finding) return finding;
    std::optional<std::string> found;
    std::optional<std::string> stray;
    auto gates = look(paths, found, stray);
    if (!gates) return std::unexpected(std::move(gates.error()));
    // Without a note, a work directory with neither gate in it is a fresh start, but a gate that
    // exists cannot be accounted for.
    if (!found && !noted && ((*gates)[1].present || (*gates)[2].present)) {
        found = fmt::format("no record of the daemon's own tree in {}", path_text(paths.record_dir()));
    }
    for (std::size_t i = 0; !found && noted && i < gates->size(); ++i) {
        if ((*gates)[i] != (*noted)[i]) {
            found = fmt::format("{} changed since the daemon last changed it", path_text(gate_path(paths, i)));
        }
    }
    // Rewriting a file in place, or changing one deeper in the tree, leaves the gates' change
    // times alone, so each noted file is compared by itself.
    for (auto own = files.begin(); !found && noted && own != files.end(); ++own) {
        const fs::path path = paths.work_dir / own->first;
        auto now = file_state(path);
        if (!now) return std::unexpected(std::move(now.error()));
        if (*now != own->second) found = fmt::format("{} changed since the daemon last wrote it", path_text(path));
    }
    // An entry that is not the daemon's is found even where the gates show no change.
    if (!found) found = std::move(stray);
    finding = std::move(found);
    return finding;
}

Status TreeWatch::State::note(const BuilderPaths& paths, const fs::path* file) {
    if (auto read = load(paths); !read) return read;
    std::optional<std::string> found;
    std::optional<std::string> stray;
    auto gates = look(paths, found, stray);
    if (!gates) return std::unexpected(std::move(gates.error()));
    if (!found) found = std::move(stray);
    // A state that looks foreign is not noted. The call still succeeds, and the caller learns of
    // the finding from the next foreign_change; the previous note stays.
    if (found) {
        if (!finding) finding = std::move(found);
        return {};
    }
    // Works on a copy, so that a failed look or write leaves the note in memory as it was. Only
    // the named file is looked at again: a foreign change to another one still shows at the next
    // check.
    OwnFiles now = files;
    if (const auto name = file ? own_name(paths, *file) : std::nullopt) {
        auto state = file_state(paths.work_dir / *name);
        if (!state) return std::unexpected(std::move(state.error()));
        now[*name] = *state;
    }
    if (noted == *gates && files == now) return {};
    // The record is written before the memory changes, so the memory never holds a note that the
    // disk did not take.
    if (auto written = write_record(paths, TREE_RECORD, tree_text(TreeNote{*gates, now})); !written) return written;
    noted = *gates;
    files = std::move(now);
    loaded = true;
    return {};
}

Status TreeWatch::remake(const BuilderPaths& paths, std::uint32_t cargo_slots) {
    const std::lock_guard lock(state_->mutex);
    if (auto renewed = renew_foreign_dir(paths.work_dir, "work", false); !renewed) return renewed;
    {
        auto work = open_private_dir(paths.work_dir, "", true);
        if (!work) return std::unexpected(std::move(work.error()));
        // A gate that is not there is no failure, so a remake that stopped halfway can be run
        // again.
        for (std::size_t i = 1; i < GATE_NAMES.size(); ++i) {
            if (auto moved = move_aside(work->get(), paths, GATE_NAMES[i], GATE_NAMES[i]); !moved) return moved;
        }
        // Whatever else is in the work directory is someone else's: it goes too, and what
        // cannot be removed of it stays only under a name nothing reads.
        auto names = dir_entries(work->get());
        if (!names) {
            return std::unexpected(schema_error::context_error(
                last_error(), fmt::format("remove the content of {}", path_text(paths.work_dir))));
        }
        for (const auto& name : *names) {
            if (std::string_view(name).starts_with(REMOVED_PREFIX)) continue;
            if (auto moved = move_aside(work->get(), paths, name, "other"); !moved) return moved;
        }
        remove_moved_aside(work->get(), paths);
    }
    // These records speak of builds in the tree just moved aside. Without its note, for one, the
    // cargo target is emptied before the next build.
    for (const auto build : {BUILDER_LOOP_BUILD, HOSTD_BUILD, TARGET_BUILD, LOOP_TARGET_USE}) {
        if (auto forgotten = remove_record(paths, digest_record(build)); !forgotten) return forgotten;
    }
    // Slot 0 is covered even when `cargo_slots` is 0; with 3, the records of slots 0, 1 and 2 go.
    for (std::uint32_t slot = 0; slot < std::max<std::uint32_t>(cargo_slots, 1); ++slot) {
        if (auto forgotten = remove_record(paths, digest_record(checkout_use_record(slot))); !forgotten) return forgotten;
    }
    if (auto made = ensure_work_dirs(paths); !made) return made;
    if (auto made = ensure_checkout_dirs(paths, cargo_slots); !made) return made;
    // The tree is the daemon's own again, whatever was found before.
    state_->finding.reset();
    // With `noted` empty the note below cannot match it, so the record is written anew. `loaded`
    // is set so that the old record is not read back in. A step that failed earlier returned
    // before this, leaving an earlier finding in force.
    state_->noted.reset();
    state_->files.clear();
    state_->loaded = true;
    return state_->note(paths);
}

}  // namespace morvane::host_core::builder
