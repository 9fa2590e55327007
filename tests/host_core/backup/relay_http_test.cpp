// The relay as an HTTP server: who gets in, which paths it serves, bodies of any size, and
// what restic sees when the control plane cannot be reached.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>

#include "host_core/backup/backup_support.hpp"
#include "host_core/backup/init_note.hpp"
#include "host_core/backup/relay.hpp"
#include "host_core/backup/relay_client.hpp"
#include <fmt/format.h>

#include "control_plane/odd_redirects.hpp"
#include "host_core/sha256.hpp"
#include "host_core/support/builder_support.hpp"

#include "runtime/runtime.hpp"

namespace morvane::host_core::backup {
namespace {

namespace fs = std::filesystem;

using test::ControlPlanePeer;
using test::must;
using test::ScratchDir;

struct Exchange {
    const char* name;
    std::string method;
    std::string path;
    std::optional<std::string> authorization;  // "{good}" stands for the relay's own
    std::size_t body_size = 0;
    unsigned status;
    std::string body;  // expected; empty: not checked
};

std::vector<http_client_factory::Response> exchange_all(const std::vector<Exchange>& exchanges, BackupProxy proxy) {
    return runtime::block_on([&]() -> runtime::Task<std::vector<http_client_factory::Response>> {
        auto relay = Relay::start(std::move(proxy));
        if (!relay) throw std::runtime_error(relay.error().display());
        auto client = http_client_factory::http_client(std::chrono::seconds(60));
        const std::string good = basic_authorization((*relay)->user(), (*relay)->password());
        std::vector<http_client_factory::Response> responses;
        for (const auto& e : exchanges) {
            http_client_factory::Request request{
                .method = e.method,
                .url = fmt::format("http://127.0.0.1:{}{}", (*relay)->port(), e.path),
                .headers = {},
                .body = std::string(e.body_size, 'x'),
            };
            if (e.authorization) {
                request.headers.emplace_back("authorization", *e.authorization == "{good}" ? good : *e.authorization);
            }
            auto response = co_await client->send(std::move(request));
            if (!response) throw std::runtime_error(std::string(e.name) + ": " + response.error().display());
            responses.push_back(std::move(*response));
        }
        co_return responses;
    }());
}

// Above the 14 MiB that bounded a body once: restic's tree blob of a large directory.
constexpr std::size_t LARGE_BODY = 20 * 1024 * 1024;

TEST(BackupRelay, CredentialAndPathDecideBeforeTheControlPlaneAndBodiesHaveNoLimit) {
    ScratchDir dir;
    ControlPlanePeer peer(dir.path(), false);
    // Named as restic names them, by the SHA-256 of their bytes: the relay reads each back.
    const std::string pack = sha256_hex(std::string(LARGE_BODY, 'x')), key = sha256_hex(std::string(300, 'x'));
    const std::string object = "/e1/data/" + pack;
    const std::vector<Exchange> exchanges = {
        {"no credential", "GET", "/e1/config", std::nullopt, 0, 401, "unauthorized"},
        {"wrong password", "GET", "/e1/config", basic_authorization("hostd", std::string(32, '0')), 0, 401,
         "unauthorized"},
        {"wrong credential and bad path", "GET", "/-e1/config", "Basic eA==", 0, 401, "unauthorized"},
        {"bad path", "GET", "/-e1/config", "{good}", 0, 404, "not a restic repository path"},
        {"no environment", "GET", "/", "{good}", 0, 404, "not a restic repository path"},
        {"create", "POST", "/e1/?create=true", "{good}", 0, 200, ""},
        {"small body", "POST", "/e1/keys/" + key, "{good}", 300, 200, ""},
        {"large body", "POST", object, "{good}", LARGE_BODY, 200, ""},
        {"size of the stored object", "HEAD", object, "{good}", 0, 200, ""},
        {"missing object", "GET", "/e1/data/" + std::string(64, 'b'), "{good}", 0, 404, ""},
    };
    auto responses = exchange_all(exchanges, peer.proxy());
    ASSERT_EQ(responses.size(), exchanges.size());
    for (std::size_t i = 0; i < exchanges.size(); ++i) {
        SCOPED_TRACE(exchanges[i].name);
        EXPECT_EQ(responses[i].status, exchanges[i].status) << responses[i].body;
        if (!exchanges[i].body.empty()) {
            EXPECT_EQ(responses[i].body, exchanges[i].body);
        }
    }
    EXPECT_EQ(responses[8].header("content-length"), std::to_string(LARGE_BODY));
    // Only the requests that passed the relay reached the control plane, and the relay's
    // read-back of each of the two uploads.
    EXPECT_EQ(peer.control_plane->requests().size(), 7u);
    EXPECT_EQ(test::read_file(peer.store.repository("e1") / "data" / pack.substr(0, 2) / pack), std::string(LARGE_BODY, 'x'));
    EXPECT_EQ(fs::file_size(peer.store.repository("e1") / "keys" / key), 300u);
}

TEST(BackupRelay, UnreachableControlPlaneIsABadGateway) {
    ScratchDir dir;
    std::string base_url;
    {
        ControlPlanePeer gone(dir.path());
        base_url = gone.control_plane->base_url();
    }
    auto api = api::ApiClient::create(base_url, "k", {.heartbeat = std::chrono::seconds(10),
                                                      .backup = std::chrono::seconds(10)});
    ASSERT_TRUE(api);
    auto responses = exchange_all({{"control plane gone", "GET", "/e1/config", "{good}", 0, 502, ""}},
                                  api_backup_proxy(std::make_shared<const api::ApiClient>(std::move(*api))));
    ASSERT_EQ(responses.size(), 1u);
    EXPECT_EQ(responses[0].status, 502u);
    EXPECT_EQ(responses[0].body, "backup relay request failed");
}

TEST(BackupRelay, AControlPlaneRedirectingElsewhereIsABadGatewayAndReachesNobody) {
    ScratchDir dir;
    ControlPlanePeer peer(dir.path(), false);
    // A whole restic store behind the same key, on another port of the same host.
    ControlPlanePeer other(dir / "other", false);
    const std::string key = "/e1/keys/" + std::string(64, 'c');
    for (const unsigned status : {301u, 302u, 307u, 308u}) {
        SCOPED_TRACE(status);
        peer.control_plane->add_route("POST", control_plane::BACKUP_PROXY_PATH,
                                      [status, to = other.control_plane->base_url()](const auto& r) {
                                          return control_plane::Answer::redirect(status, to + r.target);
                                      });
        builder::testing::LogCapture logs;
        const std::vector<Exchange> exchanges = {
            {"create", "POST", "/e1/?create=true", "{good}", 0, 502, "backup relay request failed"},
            {"upload", "POST", key, "{good}", 300, 502, "backup relay request failed"},
            {"read", "GET", "/e1/config", "{good}", 0, 502, "backup relay request failed"},
            {"size", "HEAD", key, "{good}", 0, 502, ""},
        };
        auto responses = exchange_all(exchanges, peer.proxy());
        ASSERT_EQ(responses.size(), exchanges.size());
        for (std::size_t i = 0; i < exchanges.size(); ++i) {
            EXPECT_EQ(responses[i].status, exchanges[i].status) << exchanges[i].name;
            EXPECT_EQ(responses[i].body, exchanges[i].body) << exchanges[i].name;
        }
        const auto failures = logs.named("backup relay request failed");
        ASSERT_EQ(failures.size(), exchanges.size());
        for (const auto& failure : failures) {
            EXPECT_EQ(failure["error"], fmt::format("send backup request (refused a redirect to another scheme, host "
                                                    "or port: {}/api/dpod/hosts/backup/e1)",
                                                    other.control_plane->base_url()));
        }
    }
    EXPECT_TRUE(other.control_plane->requests().empty());
    EXPECT_FALSE(fs::exists(other.store.repository("e1")));
}

TEST(BackupRelay, AControlPlaneRedirectingElsewhereHoweverItIsWrittenReachesNobody) {
    ScratchDir dir;
    ControlPlanePeer peer(dir.path(), false);
    ControlPlanePeer other(dir / "other", false);
    const std::string key = "/e1/keys/" + std::string(64, 'c');
    const auto forms = control_plane::odd_redirects();
    for (const auto& form : forms) {
        SCOPED_TRACE(form.name);
        peer.control_plane->add_route("POST", control_plane::BACKUP_PROXY_PATH,
                                      [&form, to = other.control_plane->base_url()](const auto& r) {
                                          return form.to(to + r.target);
                                      });
        builder::testing::LogCapture logs;
        const std::vector<Exchange> exchanges = {
            {"create", "POST", "/e1/?create=true", "{good}", 0, 502, "backup relay request failed"},
            {"upload", "POST", key, "{good}", 300, 502, "backup relay request failed"},
            {"read", "GET", "/e1/config", "{good}", 0, 502, "backup relay request failed"},
            {"size", "HEAD", key, "{good}", 0, 502, ""},
        };
        auto responses = exchange_all(exchanges, peer.proxy());
        ASSERT_EQ(responses.size(), exchanges.size());
        for (std::size_t i = 0; i < exchanges.size(); ++i) {
            EXPECT_EQ(responses[i].status, exchanges[i].status) << exchanges[i].name;
            EXPECT_EQ(responses[i].body, exchanges[i].body) << exchanges[i].name;
        }
        const auto failures = logs.named("backup relay request failed");
        ASSERT_EQ(failures.size(), exchanges.size());
        for (const auto& failure : failures) {
            EXPECT_EQ(failure["error"], fmt::format("send backup request (refused a redirect to another scheme, host "
                                                    "or port: {}/api/dpod/hosts/backup/e1)",
                                                    other.control_plane->base_url()));
        }
    }
    EXPECT_TRUE(other.control_plane->requests().empty());
    EXPECT_FALSE(fs::exists(other.store.repository("e1")));
}

}  // namespace

// How a failed comparison shows what the relay kept.
void PrintTo(const ControlPlaneAnswers& a, std::ostream* out) {
    *out << "{config_status " << (a.config_status ? std::to_string(*a.config_status) : "none") << ", failure "
         << a.failure.value_or("none") << ", unanswered [";
    for (const auto& [call, why] : a.unanswered) *out << call << ": " << why << "; ";
    *out << "] +" << a.more_unanswered << ", uploaded_keys [";
    for (const auto& key : a.uploaded_keys) *out << key << " ";
    *out << "], uploaded_bytes [";
    for (const auto& [path, bytes] : a.uploaded_bytes) *out << path << ": " << bytes << "; ";
    *out << "], config_upload " << static_cast<int>(a.config_upload) << "}";
}

namespace {

// The relay keeps, for the run of each environment, the control plane's own last answer to
// the config file, the first call that failed, the calls still unanswered at the end (a
// call answered on a later try is not, nor a part of an object that another part's answer
// does not give), and the uploads that make a repository (every key upload, whatever its
// answer, for it may have been stored, with the bytes of each key and config file sent, and
// the keys read back as stored);
// a new run starts afresh. A 404 answers only a call whose object may well be missing: the config file, a
// lock, a deletion. An upload answered 200 counts only once a GET of it gives the bytes sent:
// a HEAD that answers for an object the store never kept, with its length or without, is
// not asked.
TEST(BackupRelay, TheRelayKeepsWhatTheControlPlaneAnsweredToTheCallsOfARun) {
    ScratchDir dir;
    ControlPlanePeer peer(dir.path());
    std::atomic<bool> config_elsewhere = false;
    std::atomic<int> index_listings = 0;
    // What each upload sends, where it is not "stored": restic names a key, pack, index or
    // snapshot file by the SHA-256 of its bytes.
    std::map<std::string, std::string> bodies;
    const auto named = [&](const std::string& kind, const std::string& body) {
        const auto path = kind + sha256_hex(body);
        bodies[path] = body;
        return path;
    };
    // Objects whose upload the control plane answers 200 once without storing it as sent:
    // not at all (its HEAD answered 200 all the same, with the length uploaded or with
    // none, by the three lying ones; its GET with no body by the empty one), cut short,
    // longer, or with a byte of it other.
    const std::string lost_path = named("data/", "lost pack"), short_path = named("data/", "short pack"),
                      unreadable_path = named("data/", "unreadable pack"), flipped_path = named("keys/", "flipped key"),
                      lying_pack = named("data/", "pack whose HEAD lies"),
                      lying_index = named("index/", "index whose HEAD lies"),
                      lying_bare = named("snapshots/", "snapshot whose HEAD lies bare"),
                      empty_path = named("snapshots/", "snapshot read back empty"),
                      longer_path = named("index/", "index stored longer"),
                      garbled_path = named("snapshots/", "snapshot garbled");
    const std::vector<std::string> dropped = {lost_path, lying_pack, lying_index, lying_bare, empty_path};
    const std::vector<std::string> changed = {short_path, flipped_path, longer_path, garbled_path};
    std::mutex mutex;
    std::map<std::string, int> uploads;  // by path: the uploads the control plane was sent
    peer.control_plane->add_route("POST", "/api/dpod/hosts/backup/", [&](const control_plane::RecordedRequest& r) {
        const auto path = r.header("x-restic-path").value_or("");
        // A repository that does not exist, but at another URL.
        if (path == "config" && config_elsewhere && r.target.ends_with("env-1")) {
            return control_plane::Answer::redirect(307, "/api/dpod/hosts/backup/env-2");
        }
        if (path == "index/") {
            return ++index_listings == 1 ? control_plane::Answer::error(500, "busy") : control_plane::Answer::json("[]");
        }
        if (path == "data/bad") return control_plane::Answer::error(500, "\x1b]0;title\x07storage \x1b[2Jdown\tnow");
        if (path == "data/part") {
            return r.header("x-restic-range") == "bytes=0-9" ? control_plane::Answer::error(503, "")
                                                              : control_plane::Answer::error(206, "0123456789");
        }
        if (path == "keys/moved") return control_plane::Answer::redirect(303, r.target);
        if (path == "config" && r.header("x-restic-method") == "GET" && !fs::exists(peer.store.repository("env-1") / "config")) {
            return control_plane::Answer::error(502, "");
        }
        // Uploads answered 200 that the store does not hold as sent; the second of each is
        // stored.
        const auto method = r.header("x-restic-method").value_or("");
        if (method == "POST" && ((std::ranges::find(dropped, path) != dropped.end()) || (std::ranges::find(changed, path) != changed.end()))) {
            {
                const std::lock_guard lock(mutex);
                if (++uploads[path] > 1) return peer.store.answer(r);
            }
            auto kept = r;
            if (path == short_path) kept.body.resize(kept.body.size() / 2);
            if (path == longer_path) kept.body += " and more";
            if (path == flipped_path || path == garbled_path) kept.body[0] ^= 1;
            if ((std::ranges::find(changed, path) != changed.end())) (void)peer.store.answer(kept);
            return control_plane::Answer::error(200, "");
        }
        const bool first_upload_dropped = [&] {
            const std::lock_guard lock(mutex);
            return uploads[path] == 1 && (std::ranges::find(dropped, path) != dropped.end());
        }();
        if (method == "HEAD" && first_upload_dropped && path != empty_path) {
            auto head = control_plane::Answer::error(200, "");
            if (path != lying_bare) head.headers.emplace_back("x-restic-length", std::to_string(bodies[path].size()));
            return head;
        }
        if (method == "GET" && path == empty_path && first_upload_dropped) return control_plane::Answer::error(200, "");
        if (path == unreadable_path && method == "GET") {
            return control_plane::Answer::error(503, "");
        }
        return peer.store.answer(r);
    });
    const std::string refused = fmt::format(
        "the control plane call POST keys/moved failed: send backup request (refused a redirect (303 See Other) to "
        "{}/api/dpod/hosts/backup/env-1: it would not send the POST request on as it was)",
        peer.control_plane->base_url());
    // Terminal control taken out, the tab escaped.
    const std::string answered =
        "the control plane answered GET data/bad with 500 Internal Server Error: storage down\\u{9}now";
    const std::string elsewhere = fmt::format("the control plane answered HEAD config with 404 Not Found after a "
                                              "redirect (307 Temporary Redirect) to {}/api/dpod/hosts/backup/env-2",
                                              peer.control_plane->base_url());
    const std::string unlisted = "the control plane answered GET snapshots/ with 404 Not Found: no such repository";
    const std::string busy = "the control plane answered GET index/ with 500 Internal Server Error: busy";
    const std::string object(64, 'a');
    const std::string key = named("keys/", "the key"), other_key = named("keys/", "another key");
    const std::string missing = "the control plane answered GET snapshots/" + object + " with 404 Not Found: no such object";
    const std::string part = "the control plane answered GET data/part with 503 Service Unavailable";
    const std::string config_exists =
        "the control plane answered POST config with 403 Forbidden: the repository has a config file already";
    const auto not_held = [](const std::string& path, const std::string& why) {
        return fmt::format("the control plane answered POST {} with 200 OK, but its store does not hold it as uploaded: {}",
                           path, why);
    };
    const auto missing_there = [&](const std::string& path) {
        return not_held(path, fmt::format("the control plane answered GET {} with 404 Not Found: no such object", path));
    };
    const std::string lost = missing_there(lost_path);
    const std::string lost_short = not_held(short_path, "it holds 5 bytes there, not the 10 uploaded");
    const std::string unreadable = not_held(
        unreadable_path, fmt::format("the control plane answered GET {} with 503 Service Unavailable", unreadable_path));
    const std::string flipped = not_held(flipped_path, "it holds other bytes there than the 11 uploaded");
    using Upload = ControlPlaneAnswers::Upload;
    struct Call {
        std::string method;
        std::string path;  // under /env-1/
        std::string range = {};
    };
    struct Run {
        std::vector<Call> calls;
        bool config_elsewhere;
        ControlPlaneAnswers kept;
    };
    // The uploads the store does not hold as sent, each with why, in the order they are sent;
    // restic sends each again, and all but the unreadable one are then stored.
    const std::vector<std::pair<std::string, std::string>> spoilt = {
        {lost_path, lost},
        {short_path, lost_short},
        {unreadable_path, unreadable},
        {flipped_path, flipped},
        {lying_pack, missing_there(lying_pack)},
        {lying_index, missing_there(lying_index)},
        {lying_bare, missing_there(lying_bare)},
        {empty_path, not_held(empty_path, "it holds 0 bytes there, not the 24 uploaded")},
        {longer_path, not_held(longer_path, "it holds more than the 19 bytes uploaded there")},
        {garbled_path, not_held(garbled_path, "it holds other bytes there than the 16 uploaded")},
    };
    std::vector<Call> spoilt_uploads, spoilt_again;
    std::vector<std::pair<std::string, std::string>> spoilt_unanswered;
    for (const auto& [path, why] : spoilt) {
        spoilt_uploads.push_back({"POST", path});
        if (path != unreadable_path) spoilt_again.push_back({"POST", path});
        spoilt_unanswered.emplace_back("POST " + path, why);
    }
    const std::vector<Run> runs = {
        {{{"HEAD", "config"}, {"GET", "data/bad"}, {"POST", "keys/moved"}},
         false,
         {.config_status = 404,
          .failure = answered,
          .unanswered = {{"GET data/bad", answered}, {"POST keys/moved", refused}},
          .uploaded_keys = {"keys/moved"},
          .uploaded_bytes = {{"keys/moved", "stored"}}}},
        {{{"POST", "keys/moved"}, {"GET", "data/bad"}, {"HEAD", "config"}},
         false,
         {.config_status = 404,
          .failure = refused,
          .unanswered = {{"POST keys/moved", refused}, {"GET data/bad", answered}},
          .uploaded_keys = {"keys/moved"},
          .uploaded_bytes = {{"keys/moved", "stored"}}}},
        {{{"HEAD", "config"}, {"GET", "config"}},
         false,
         {.config_status = 502,
          .failure = "the control plane answered GET config with 502 Bad Gateway",
          .unanswered = {{"GET config", "the control plane answered GET config with 502 Bad Gateway"}}}},
        {{{"HEAD", "config"}}, true, {.failure = elsewhere, .unanswered = {{"HEAD config", elsewhere}}}},
        // A listing that failed once and then succeeded is whole; a 404 is a failed listing.
        {{{"GET", "index/"}, {"GET", "snapshots/"}, {"GET", "index/"}},
         false,
         {.failure = busy, .unanswered = {{"GET snapshots/", unlisted}}}},
        // The repository made, with its key and its config file.
        {{{"POST", "?create=true"}, {"POST", key}, {"POST", "config"}},
         false,
         {.uploaded_keys = {key},
          .uploaded_bytes = {{"config", "stored"}, {key, "the key"}},
          .config_upload = Upload::Stored}},
        // Objects that a listing or an index would have named are missing; a lock, the
        // config file and an object being deleted may well be. A part of an object that is
        // not given stays unanswered whatever another part got.
        {{{"GET", "snapshots/" + object},
          {"GET", "locks/" + object},
          {"DELETE", "data/" + object},
          {"HEAD", "config"},
          {"GET", "data/part", "bytes=0-9"},
          {"GET", "data/part", "bytes=10-19"}},
         false,
         {.config_status = 200,
          .failure = missing,
          .unanswered = {{"GET snapshots/" + object, missing}, {"GET data/part bytes=0-9", part}}}},
        // A second config file over the first is refused; the key uploaded before it is
        // kept for a failed `init` to take back.
        {{{"POST", other_key}, {"POST", "config"}},
         false,
         {.failure = config_exists,
          .unanswered = {{"POST config", config_exists}},
          .uploaded_keys = {other_key},
          .uploaded_bytes = {{"config", "stored"}, {other_key, "another key"}},
          .config_upload = Upload::Refused}},
        // An upload answered 200 is read back before restic hears of it: one the store does
        // not hold as sent is restic's failure, until restic sends it again and it is stored.
        {spoilt_uploads,
         false,
         {.failure = lost,
          .unanswered = spoilt_unanswered,
          .uploaded_keys = {flipped_path},
          .uploaded_bytes = {{flipped_path, "flipped key"}}}},
        {spoilt_again,
         false,
         {.uploaded_keys = {flipped_path},
          .uploaded_bytes = {{flipped_path, "flipped key"}},
          .stored_snapshots = {lying_bare, empty_path, garbled_path}}},
    };
    auto calls = std::make_shared<RelayCalls>();
    runtime::block_on([&]() -> runtime::Task<void> {
        auto relay = must(Relay::start(peer.proxy(), {}, calls));
        auto client = must(http_client_factory::http_client(std::chrono::seconds(30)));
        for (const auto& run : runs) {
            config_elsewhere = run.config_elsewhere;
            calls->begin("env-1");
            for (const auto& call : run.calls) {
                http_client_factory::Request request{
                    .method = call.method,
                    .url = fmt::format("http://127.0.0.1:{}/env-1/{}", relay->port(), call.path),
                    .headers = {{"authorization", basic_authorization(relay->user(), relay->password())}},
                    .body = call.method != "POST" ? "" : bodies.contains(call.path) ? bodies[call.path] : "stored",
                };
                if (!call.range.empty()) request.headers.emplace_back("range", call.range);
                must(co_await client.send(std::move(request)));
            }
            EXPECT_EQ(calls->answers("env-1"), run.kept) << run.calls.front().method << " " << run.calls.front().path;
        }
    }());
    EXPECT_EQ(calls->answers("env-2"), ControlPlaneAnswers{});
}

// A run that notes its uploads has its key and then its config file noted, bytes and all,
// before the control plane sees either. An upload the note cannot be written for (a
// directory stands at its name), and a config file with no key noted before it, is answered
// to restic as a failure and never reaches the store. Another environment's uploads are not
// noted.
TEST(BackupRelay, AKeyAndConfigFileAreNotedBeforeTheyGoOnOrNotSentOn) {
    ScratchDir dir;
    ControlPlanePeer peer(dir.path(), false);
    struct Case {
        const char* name;
        std::string env;
        bool noting;        // the environment's run notes its uploads
        bool note_blocked;  // a directory stands at the note's name
        bool key_sent;      // the key is uploaded before the config file
        unsigned status;    // the answer to each upload
    };
    const Case cases[] = {
        {"noted", "env-1", true, false, true, 200},
        {"note cannot be written", "env-2", true, true, true, 502},
        {"config file before any key", "env-3", true, false, false, 502},
        {"not a noting run", "env-4", false, false, true, 200},
    };
    const fs::path state_file = dir.path() / "state" / "backups.json";
    const std::string bytes = "{\"kdf\":\"scrypt\"}\n";
    const std::string config = std::string("\x01\x02") + "config\xff";
    const std::string key = "keys/" + sha256_hex(bytes);  // named as restic names a key
    auto calls = std::make_shared<RelayCalls>();
    for (const auto& c : cases) {
        fs::create_directories(peer.store.repository(c.env) / "keys");
        const fs::path note = init_note_path(must(init_note_dir(state_file)).path, c.env);
        if (c.note_blocked) fs::create_directories(note);
        if (c.noting) {
            calls->note_uploads(c.env, [note](std::string_view path, std::string_view body) {
                return note_init_upload(note, path, body, 7);
            });
        }
    }
    // The notes lie in a directory of their own that only this user may add names to.
    struct stat notes {};
    ASSERT_EQ(::stat((dir.path() / "state/backup-init").c_str(), &notes), 0);
    EXPECT_EQ(notes.st_mode & 07777, 0700u);
    const auto responses = runtime::block_on([&]() -> runtime::Task<std::vector<std::vector<unsigned>>> {
        auto relay = must(Relay::start(peer.proxy(), {}, calls));
        auto client = must(http_client_factory::http_client(std::chrono::seconds(30)));
        std::vector<std::vector<unsigned>> answered;
        for (const auto& c : cases) {
            std::vector<std::pair<std::string, std::string>> uploads = {{"config", config}};
            if (c.key_sent) uploads.insert(uploads.begin(), {key, bytes});
            answered.emplace_back();
            for (const auto& [path, body] : uploads) {
                http_client_factory::Request request{
                    .method = "POST",
                    .url = fmt::format("http://127.0.0.1:{}/{}/{}", relay->port(), c.env, path),
                    .headers = {{"authorization", basic_authorization(relay->user(), relay->password())}},
                    .body = body,
                };
                auto response = must(co_await client.send(std::move(request)));
                answered.back().push_back(response.status);
                if (response.status != 200) {
                    EXPECT_NE(response.body.find("was not sent on: it could not be noted: "), std::string::npos)
                        << c.name << ": " << response.body;
                }
            }
        }
        co_return answered;
    }());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        for (const auto status : responses[i]) EXPECT_EQ(status, c.status);
        const fs::path repository = peer.store.repository(c.env);
        EXPECT_EQ(fs::exists(repository / key), c.key_sent && c.status == 200);
        EXPECT_EQ(fs::exists(repository / "config"), c.status == 200);
        if (c.note_blocked) continue;
        const auto note = read_init_note(init_note_path(must(init_note_dir(state_file)).path, c.env));
        ASSERT_TRUE(note.has_value()) << note.error().display();
        EXPECT_EQ(note->has_value(), c.noting && c.key_sent);
        if (note->has_value()) {
            EXPECT_EQ((*note)->key, key);
            EXPECT_EQ(noted_bytes(**note), bytes);
            EXPECT_EQ(noted_config(**note), config);
            EXPECT_EQ(test::read_file(repository / key), bytes);
            EXPECT_EQ(test::read_file(repository / "config"), config);
        }
    }
    // The uploads that could not be noted reached no one.
    for (const auto& r : peer.control_plane->requests()) {
        EXPECT_FALSE(r.target.ends_with("/env-2") || r.target.ends_with("/env-3")) << r.target;
    }
}

}  // namespace
}  // namespace morvane::host_core::backup
