/*
 * Keeps restic repositories as plain directories, one for each environment id under the root, and
 * answers the POST calls that a ControlPlane routes to it. The restic call itself travels in
 * headers: x-restic-method, x-restic-path, x-restic-query and x-restic-range, with an object's
 * content as the request body. answer checks the environment id, then the object type and name,
 * before it builds a file path from them. It runs on the server thread while other threads may set
 * passwords or upload failures, so those are guarded by mutex_.
 */
#include "control_plane/restic_store.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <fstream>
#include <system_error>
#include <vector>

namespace morvane::control_plane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view V2 = "application/vnd.x.restic.rest.v2";
constexpr std::array<std::string_view, 5> TYPES{"data", "keys", "locks", "snapshots", "index"};

Answer status(unsigned code, std::string text = {}) {
    Answer a = Answer::error(code, std::move(text));
    return a;
}

Answer bytes(unsigned code, std::string body) {
    Answer a;
    a.status = code;
    a.content_type = "application/octet-stream";
    a.body = std::move(body);
    return a;
}

bool known_type(std::string_view type) {
    for (auto t : TYPES)
        if (t == type) return true;
    return false;
}

// Object names are restic's hex ids; nothing else may reach the file system.
bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > 128) return false;
    for (char c : name)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool valid_environment(std::string_view id) {
    // The id becomes a directory name under the root, so dots and slashes are refused: .. cannot
    // lead out of it.
    if (id.empty() || id.size() > 128 || id.front() == '-') return false;
    for (char c : id)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
    return true;
}

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return std::nullopt;
    // In one read: packs run to many MiB, which byte by byte take seconds in a debug build.
    std::string data(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    if (!in.read(data.data(), static_cast<std::streamsize>(data.size()))) return std::nullopt;
    return data;
}

// Writes to a .tmp file beside the target and renames it into place, so a reader finds the old
// object or the new one, not one half written. Listings leave a leftover .tmp out, because
// valid_name refuses the dot.
bool write_file(const fs::path& path, std::string_view data) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    const fs::path temp = path.string() + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        if (!out) return false;
    }
    fs::rename(temp, path, ec);
    return !ec;
}

// "bytes=a-b" or "bytes=a-": the first and last offset within `size`.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(std::string_view range, std::uint64_t size) {
    if (!range.starts_with("bytes=")) return std::nullopt;
    range.remove_prefix(6);
    auto dash = range.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    // For an empty file last is 0 rather than a wrapped size - 1; the check first >= size then
    // refuses every range.
    std::uint64_t first = 0, last = size == 0 ? 0 : size - 1;
    auto a = range.substr(0, dash), b = range.substr(dash + 1);
    // An empty first part is an error to from_chars, so a suffix range such as bytes=-5 is
    // refused.
    if (std::from_chars(a.data(), a.data() + a.size(), first).ec != std::errc{}) return std::nullopt;
    if (!b.empty() && std::from_chars(b.data(), b.data() + b.size(), last).ec != std::errc{}) return std::nullopt;
    if (first >= size || last < first) return std::nullopt;
    // With size 100, bytes=90-200 gives 90 to 99, while bytes=100- has been refused above.
    if (last >= size) last = size - 1;
    return std::pair{first, last};
}

}  // namespace

ResticStore::ResticStore(fs::path root) : root_(std::move(root)) {}

void ResticStore::serve_on(ControlPlane& control_plane) {
    // The handler keeps a pointer to this store, so the store must outlive the serving of
    // requests.
    control_plane.add_route("POST", BACKUP_PROXY_PATH, [this](const RecordedRequest& r) { return answer(r); });
}

fs::path ResticStore::repository(std::string_view environment_id) const { return root_ / std::string(environment_id); }

std::string ResticStore::password(std::string_view environment_id) const {
    std::lock_guard lock(mutex_);
    auto it = passwords_.find(environment_id);
    return it != passwords_.end() ? it->second : fmt::format("password-{}", environment_id);
}

void ResticStore::set_password(std::string environment_id, std::string password) {
    std::lock_guard lock(mutex_);
    passwords_[std::move(environment_id)] = std::move(password);
}

// Lets uploads_first uploads pass and answers each later one with failure until stop_failing: with
// 2, the third is the first to fail. The total of failed uploads is not reset here or there.
void ResticStore::fail_uploads(std::size_t uploads_first, Answer failure) {
    std::lock_guard lock(mutex_);
    uploads_before_failure_ = uploads_first;
    failure_ = std::move(failure);
}

void ResticStore::stop_failing() {
    std::lock_guard lock(mutex_);
    failure_.reset();
}

std::size_t ResticStore::failed_uploads() const {
    std::lock_guard lock(mutex_);
    return failed_uploads_;
}

Answer ResticStore::answer(const RecordedRequest& request) {
    std::string target = request.target;
    if (auto q = target.find('?'); q != std::string::npos) target.resize(q);
    // The route matched this prefix, so the target is at least that long, and all that follows it
    // is the environment id.
    const std::string env = target.substr(std::string_view(BACKUP_PROXY_PATH).size());
    if (!valid_environment(env)) return status(404, "no such environment");
    const std::string method = request.header("x-restic-method").value_or("");
    const std::string path = request.header("x-restic-path").value_or("");
    const std::string query = request.header("x-restic-query").value_or("");
    const fs::path repo = repository(env);

    if (method == "PASSWORD") {
        // error() is used for its text/plain type; the call succeeds with 200, whether or not the
        // repository exists.
        Answer a = Answer::error(200, password(env) + "\n");
        return a;
    }

    std::error_code ec;
    if (path.empty()) {
        if (method == "POST" && query.find("create=true") != std::string::npos) {
            for (auto type : TYPES) fs::create_directories(repo / std::string(type), ec);
            for (int i = 0; i < 256; ++i) fs::create_directories(repo / "data" / fmt::format("{:02x}", i), ec);
            return ec ? status(500, ec.message()) : status(200);
        }
        return status(405, "unsupported repository call");
    }

    // config, "{type}/" (a listing) or "{type}/{name}".
    fs::path file;
    std::string type, name;
    if (path == "config") {
        file = repo / "config";
    } else {
        auto slash = path.find('/');
        // data/ab12 splits into type data and name ab12; data/ has an empty name and asks for the
        // listing.
        if (slash == std::string::npos) return status(404, "no such path");
        type = path.substr(0, slash);
        name = path.substr(slash + 1);
        if (!known_type(type)) return status(404, "no such type");
        if (name.empty()) {
            if (method != "GET") return status(405, "listings take GET");
            const bool v2 = request.header("x-restic-accept").value_or("") == V2;
            std::vector<std::pair<std::string, std::uint64_t>> entries;
            const fs::path dir = repo / type;
            if (!fs::is_directory(dir)) return status(404, "no such repository");
            // Recursive because data objects lie one level deeper than those of the other types.
            for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
                if (!it->is_regular_file()) continue;
                auto file_name = it->path().filename().string();
                if (valid_name(file_name)) entries.emplace_back(file_name, it->file_size());
            }
            std::string body = "[";
            for (std::size_t i = 0; i < entries.size(); ++i) {
                if (i > 0) body += ',';
                body += v2 ? fmt::format(R"({{"name":"{}","size":{}}})", entries[i].first, entries[i].second)
                           : fmt::format(R"("{}")", entries[i].first);
            }
            body += "]";
            Answer a = Answer::json(std::move(body));
            a.content_type = v2 ? std::string(V2) : "application/vnd.x.restic.rest.v1";
            return a;
        }
        if (!valid_name(name)) return status(404, "no such object");
        // Object ab12 of type data lies in data/ab/ab12, one of type keys in keys/ab12.
        file = type == "data" ? repo / "data" / name.substr(0, 2) / name : repo / type / name;
    }

    if (method == "HEAD") {
        auto size = fs::file_size(file, ec);
        if (ec) return status(404);
        Answer a = bytes(200, {});
        // The size goes in a header of its own, since the answer's body is empty and
        // Content-Length would say 0.
        a.headers.emplace_back("x-restic-length", std::to_string(size));
        return a;
    }
    if (method == "GET") {
        auto data = read_file(file);
        if (!data) return status(404, "no such object");
        auto range = request.header("x-restic-range");
        if (!range) return bytes(200, std::move(*data));
        auto span = parse_range(*range, data->size());
        if (!span) return status(416, "bad range");
        // Both ends are included, hence the + 1: bytes=10-19 gives 10 bytes.
        Answer a = bytes(206, data->substr(span->first, span->second - span->first + 1));
        a.headers.emplace_back("content-range", fmt::format("bytes {}-{}/{}", span->first, span->second, data->size()));
        return a;
    }
    if (method == "POST") {
        {
            // Every object upload counts, config and locks too, and before the repository is
            // looked for. Creating a repository does not, as that returned above.
            std::lock_guard lock(mutex_);
            if (failure_) {
                if (uploads_before_failure_ == 0) {
                    ++failed_uploads_;
                    return *failure_;
                }
                --uploads_before_failure_;
            }
        }
        // write_file would create the missing directories itself, so without this check an upload
        // could start a repository that was never created.
        if (!fs::is_directory(repo)) return status(404, "no such repository");
        // A repository's config is written once, when it is made: another over it would
        // leave every snapshot stored with the first one unreadable.
        if (path == "config") {
            // Held over both the check and the write, so that two config uploads cannot both find
            // no file.
            std::lock_guard lock(mutex_);
            if (fs::exists(file, ec)) return status(403, "the repository has a config file already");
            return write_file(file, request.body) ? status(200) : status(500, "could not store the object");
        }
        return write_file(file, request.body) ? status(200) : status(500, "could not store the object");
    }
    if (method == "DELETE") {
        // remove returns false for a missing file and for an error, so both give 404.
        return fs::remove(file, ec) ? status(200) : status(404, "no such object");
    }
    return status(405, "unsupported method");
}

}  // namespace morvane::control_plane
