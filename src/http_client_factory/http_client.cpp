#include "http_client_factory/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http_client_factory/body_pipe.hpp"
#include "http_client_factory/redirect_rule.hpp"
#include "runtime/runtime.hpp"

namespace morvane::http_client_factory {

namespace {

constexpr long MAX_REDIRECTS = 10;

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

bool is_https(std::string_view url) {
    constexpr std::string_view SCHEME = "https:";
    return url.size() >= SCHEME.size() && iequals(url.substr(0, SCHEME.size()), SCHEME);
}

// Ends a transfer in which no byte moved either way for `idle`. libcurl calls it about once
// a second, and more often while bytes move.
struct Progress {
    std::chrono::milliseconds idle;
    curl_off_t moved = -1;
    std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
    bool stalled = false;

    static int on_progress(void* self, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
        auto* p = static_cast<Progress*>(self);
        const auto now = std::chrono::steady_clock::now();
        if (down + up != p->moved) {
            p->moved = down + up;
            p->since = now;
            return 0;
        }
        if (now - p->since < p->idle) return 0;
        p->stalled = true;
        return 1;
    }
};

// What `open` waits for: the answer's head, or the failure that came instead. The transfer
// sets it before it first tells the answer's pipe anything.
struct Opened {
    std::optional<Response> head;
    std::optional<ErrorInfo> failure;
};

bool is_redirect_status(unsigned status) { return status >= 300 && status <= 399; }

// What one transfer has seen so far, filled by libcurl's callbacks. The status of each
// answer is the one libcurl read (CURLINFO_RESPONSE_CODE); the header lines are kept as
// they came, for the caller.
struct Transfer {
    Response response;
    bool head_complete = false;
    std::size_t body_limit = 0;
    bool body_too_large = false;
    // An answer taken as it arrives: its head goes to `opened` before the first byte of
    // the body, and the body to `answer`, waiting for room at most `patience`.
    Opened* opened = nullptr;
    BodyPipe* answer = nullptr;
    std::chrono::milliseconds patience{0};
    Progress* progress = nullptr;
    bool head_handed_over = false;
    // The handle of the exchange under way, asked what libcurl read.
    CURL* easy = nullptr;
    // The next header line libcurl hands over is an answer's status line: at the start,
    // after an interim 1xx answer, and after a redirect that libcurl followed itself
    // (counted in `redirects_seen`).
    bool status_line_next = true;
    long redirects_seen = 0;
    // Set for a client that follows redirects by hand: an answer that may be a redirect
    // (3xx) is held back whole, within the body limit, until libcurl has said whether it
    // redirects; none of it reaches the caller when it does.
    bool holds_redirects = false;
    // Where the last answer redirects to, as libcurl resolved it (CURLINFO_REDIRECT_URL).
    std::optional<std::string> redirect;
    // The redirects followed by hand so far (Response::redirects).
    std::vector<FollowedRedirect> followed;

    // Ready for the next exchange of a request whose redirects are followed by hand.
    void start_exchange() {
        response = Response{};
        head_complete = false;
        body_too_large = false;
        status_line_next = true;
        redirects_seen = 0;
        redirect.reset();
    }

    unsigned status_read() const {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        return code > 0 && code < 1000 ? static_cast<unsigned>(code) : 0;
    }

    bool starts_answer() {
        long redirects = 0;
        curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &redirects);
        const bool next = status_line_next || redirects != redirects_seen;
        status_line_next = false;
        redirects_seen = redirects;
        return next;
    }

    // Room for a body of the length its head announced, within the limit, taken at once:
    // grown as it comes, a long body would allocate up to twice as much again.
    void reserve_announced() {
        curl_off_t announced = -1;
        if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK || announced <= 0) return;
        response.body.reserve(std::min(static_cast<std::size_t>(announced), body_limit));
    }

    // Once: the opener reads it as soon as the pipe says anything.
    void hand_over_head(const Response& head) {
        if (head_handed_over) return;
        head_handed_over = true;
        opened->head.emplace();
        opened->head->status = head.status;
        opened->head->headers = head.headers;
        opened->head->redirects = followed;
    }

    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        std::string_view line(data, size * count);
        if (t->starts_answer()) {
            // A new answer begins: forget the previous head.
            t->response.headers.clear();
            t->head_complete = false;
            t->response.status = t->status_read();
        } else if (trim(line).empty()) {
            if (t->response.status >= 200) {
                t->head_complete = true;
            } else {
                t->status_line_next = true;
            }
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            t->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                             std::string(trim(line.substr(colon + 1))));
        }
        return size * count;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
        auto* t = static_cast<Transfer*>(self);
        t->head_complete = true;
        const bool held = t->holds_redirects && is_redirect_status(t->response.status);
        if (t->answer != nullptr && !held) {
            t->hand_over_head(t->response);
            if (!t->answer->put(std::string_view(data, size * count), t->patience)) return 0;
            // Bytes taken are progress, however long the reader took to make room.
            t->progress->since = std::chrono::steady_clock::now();
            return size * count;
        }
        // Stops the transfer before the body can outgrow its limit.
        if (size * count > t->body_limit - t->response.body.size()) {
            t->body_too_large = true;
            return 0;
        }
        if (t->response.body.empty()) t->reserve_announced();
        t->response.body.append(data, size * count);
        return size * count;
    }
};

// A streamed request body as libcurl reads it.
struct StreamedBody {
    BodyPipe* pipe;
    std::chrono::milliseconds patience;

    static std::size_t on_read(char* data, std::size_t size, std::size_t count, void* self) {
        auto* body = static_cast<StreamedBody*>(self);
        auto read = body->pipe->read(data, size * count, body->patience);
        switch (read.outcome) {
            case BodyPipe::Read::Bytes: return read.bytes;
            case BodyPipe::Read::End: return 0;
            case BodyPipe::Read::Failed: break;
        }
        return CURL_READFUNC_ABORT;
    }
};

// Closes the reading side of a streamed body however the transfer ends.
struct CloseReader {
    BodyPipe* pipe;
    ~CloseReader() {
        if (pipe != nullptr) pipe->close_reader();
    }
};

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// The connection pool of one client: a libcurl share handle holding the connection
// cache, the DNS cache and the TLS sessions, used by one transfer per blocking thread.
struct HttpClient::Pool {
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::chrono::milliseconds timeout{0};
    std::chrono::milliseconds idle{0};
    std::size_t body_limit = 0;
    Redirects redirects = Redirects::Anywhere;
    std::optional<std::string> ca_file;
    std::optional<std::string> ca_dir;

    Pool() = default;
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool() {
        if (share != nullptr) curl_share_cleanup(share);
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Pool*>(self)->locks[data].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<Pool*>(self)->locks[data].unlock(); }

    // The request and the redirects it meets: followed by libcurl, or by hand within the
    // request's origin (Redirects::SameOrigin).
    Result<Response> perform(const Request& request, Transfer& transfer) const;
    // One exchange with `url`, the request's body going along. `started`: when the
    // request's first exchange began, from which the total time-out counts.
    Result<Response> exchange(const Request& request, const std::string& url, Transfer& transfer,
                              std::chrono::steady_clock::time_point started) const;
    // The progress limit of `request`: its own when shorter than the client's.
    std::chrono::milliseconds idle_for(const Request& request) const {
        if (request.idle.count() > 0 && (idle.count() == 0 || request.idle < idle)) return request.idle;
        return idle;
    }
    // One exchange whose answer goes to `answer` as it arrives (see HttpClient::open).
    void stream(const Request& request, Opened& opened, BodyPipe& answer) const;
};

Result<Response> HttpClient::Pool::perform(const Request& request, Transfer& transfer) const {
    const CloseReader close_reader{request.body_stream.get()};
    const auto started = std::chrono::steady_clock::now();
    // libcurl itself would send a request other than GET or HEAD on without its body after
    // 301, 302 and 303: such a request meets its redirects here, whatever the client's kind.
    const bool reads_only = request.method == "GET" || request.method == "HEAD";
    transfer.holds_redirects = redirects == Redirects::SameOrigin || !reads_only;
    if (!transfer.holds_redirects) return exchange(request, request.url, transfer, started);

    // libcurl reads each answer and says whether it redirects, and where to; the target is
    // judged by the origin rule and followed here, up to the limit libcurl keeps.
    const RedirectRule rule(request.url);
    std::string url = request.url;
    for (long followed = 0;; ++followed) {
        transfer.start_exchange();
        auto response = exchange(request, url, transfer, started);
        if (response && !transfer.redirect) response->redirects = transfer.followed;
        if (!response || !transfer.redirect) return response;
        if (followed == MAX_REDIRECTS) return schema_error::fail(fmt::format("Maximum ({}) redirects followed", MAX_REDIRECTS));
        auto next = rule.follow(*transfer.redirect);
        if (!next) return schema_error::fail("refused a redirect to another scheme, host or port: " + next.error());
        // A redirect never changes what is sent: the same method, headers and body go on,
        // or the request fails. After 301, 302 and 303 only a GET or HEAD goes on (others
        // would lose their body, or turn into a GET); after any other, the body must be
        // sent again, which a body sent as it arrived cannot be.
        const unsigned status = response->status;
        const char* refusal = nullptr;
        if ((status == 301 || status == 302 || status == 303) && !reads_only) {
            refusal = "it would not send the {} request on as it was";
        } else if (request.body_stream) {
            refusal = "the {} request's body was sent as it arrived and cannot go again";
        }
        if (refusal != nullptr) {
            return schema_error::fail(fmt::format("refused a redirect ({}) to {}: {}", status_text(status),
                                                  rule.shown(*transfer.redirect),
                                                  fmt::format(fmt::runtime(refusal), request.method)));
        }
        transfer.followed.push_back({status, rule.shown(*transfer.redirect)});
        url = std::move(*next);
    }
}

Result<Response> HttpClient::Pool::exchange(const Request& request, const std::string& url, Transfer& transfer,
                                            std::chrono::steady_clock::time_point started) const {
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return schema_error::fail("could not create a transfer");
    CURL* h = easy.get();

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (const auto& [name, value] : request.headers) {
        // A line break in a header would let the value add headers or requests of its own.
        if (name.find_first_of("\r\n:", 0) != std::string::npos || name.find('\0') != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos || value.find('\0') != std::string::npos) {
            return schema_error::fail(fmt::format("invalid header {}", name));
        }
        auto line = value.empty() ? name + ";" : name + ": " + value;
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (next == nullptr) return schema_error::fail("out of memory");
        (void)headers.release();
        headers.reset(next);
    }
    const bool sends_body = !request.body.empty() || request.body_stream;
    // libcurl adds "Expect: 100-continue" to large bodies; send the body straight away.
    if (sends_body) {
        curl_slist* next = curl_slist_append(headers.get(), "Expect:");
        if (next == nullptr) return schema_error::fail("out of memory");
        (void)headers.release();
        headers.reset(next);
    }

    std::array<char, CURL_ERROR_SIZE> error_text{};
    // A request made over TLS is never continued in plain text.
    const bool tls_only = is_https(url);
    const bool by_hand = transfer.holds_redirects;
    transfer.easy = h;

    curl_easy_setopt(h, CURLOPT_SHARE, share);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text.data());
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    if (!by_hand) {
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, tls_only ? "https" : "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(h, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
        // Custom Authorization headers stay with the original host, scheme and port.
        curl_easy_setopt(h, CURLOPT_UNRESTRICTED_AUTH, 0L);
    }
    if (timeout.count() > 0) {
        // What is left of the request's time: the exchanges of its redirects share it.
        const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max(timeout - spent, std::chrono::milliseconds(1)).count()));
    }
    const auto progress_limit = idle_for(request);
    Progress progress{progress_limit};
    transfer.progress = &progress;
    if (progress_limit.count() > 0) {
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Progress::on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &progress);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(progress_limit.count()));
    }
    // An announced length above the limit fails at once; a body without one stops at it.
    // An answer taken as it arrives has no limit.
    if (transfer.answer == nullptr) {
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.body_limit));
    }
    if (ca_file || ca_dir) {
        // The configured certificates replace the system store, they do not add to it.
        curl_easy_setopt(h, CURLOPT_CAINFO, ca_file ? ca_file->c_str() : nullptr);
        curl_easy_setopt(h, CURLOPT_CAPATH, ca_dir ? ca_dir->c_str() : nullptr);
    }
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

    if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // (Reads wait for the body no longer than the progress limit: libcurl cannot measure
    // progress while a read waits.)
    StreamedBody streamed{request.body_stream.get(), progress_limit};
    if (request.body_stream) {
        const auto length = request.body_stream->length();
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, &StreamedBody::on_read);
        curl_easy_setopt(h, CURLOPT_READDATA, &streamed);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, length ? static_cast<curl_off_t>(*length) : curl_off_t{-1});
    } else if (sends_body || request.method == "POST" || request.method == "PUT") {
        // (Never a null pointer: libcurl would read the body from standard input.)
        const std::string_view body = sends_body ? std::string_view(request.body) : std::string_view("");
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    CURLcode rc = curl_easy_perform(h);
    transfer.response.status = transfer.status_read();
    if (rc == CURLE_OK) {
        if (by_hand) {
            // Where libcurl would have gone next; it resolves the target and picks the one
            // Location header it takes.
            char* target = nullptr;
            if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target != nullptr) {
                transfer.redirect = target;
            }
        }
        return std::move(transfer.response);
    }

    std::string text = error_text[0] != '\0' ? std::string(error_text.data()) : curl_easy_strerror(rc);
    if (rc == CURLE_ABORTED_BY_CALLBACK && progress.stalled) {
        text = fmt::format("no progress for {} ms", progress_limit.count());
    } else if (rc == CURLE_ABORTED_BY_CALLBACK && request.body_stream) {
        if (auto why = request.body_stream->failure()) text = fmt::format("request body: {}", *why);
    } else if (rc == CURLE_WRITE_ERROR && transfer.answer != nullptr) {
        if (auto why = transfer.answer->failure()) text = *why;
    }
    if (transfer.body_too_large || rc == CURLE_FILESIZE_EXCEEDED) {
        text = fmt::format("response body exceeds {} bytes", transfer.body_limit);
        // An announced length is refused as soon as it is read, before the head ends; the
        // answer arrived all the same, and it is its body that is refused.
        transfer.head_complete = transfer.response.status >= 200;
    }
    if (rc == CURLE_UNSUPPORTED_PROTOCOL && tls_only && transfer.response.status >= 300 &&
        transfer.response.status <= 399) {
        // The redirect's head is not an answer to the request.
        return schema_error::fail("refused a redirect from https to another scheme");
    }
    if (!transfer.head_complete) return schema_error::fail(std::move(text));
    transfer.response.body_error = schema_error::error_info(std::move(text));
    return std::move(transfer.response);
}

void HttpClient::Pool::stream(const Request& request, Opened& opened, BodyPipe& answer) const {
    Transfer transfer;
    transfer.opened = &opened;
    transfer.answer = &answer;
    const auto progress_limit = idle_for(request);
    transfer.patience = progress_limit;
    // Bounds an answer held back in case it redirects.
    transfer.body_limit = body_limit;
    auto response = perform(request, transfer);
    if (!response) {
        opened.failure = response.error();
        answer.fail(response.error().display());
        return;
    }
    transfer.hand_over_head(*response);
    if (!response->body.empty() && !answer.put(response->body, progress_limit)) return;
    if (response->body_error) {
        answer.fail(response->body_error->display());
    } else {
        answer.finish();
    }
}

std::optional<std::string_view> Response::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) return std::string_view(v);
    }
    return std::nullopt;
}

HttpClient::HttpClient(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

std::chrono::milliseconds HttpClient::timeout() const { return pool_->timeout; }

runtime::Task<Result<Response>> HttpClient::send(Request request) const {
    struct Job {
        std::shared_ptr<Pool> pool;
        Request request;
    };
    // The job is handed over as a plain pointer and owned by the transfer once it runs:
    // g++ 12 copies closures that co_spawn keeps in a coroutine frame bytewise and destroys
    // both copies, which only captures without a destructor survive.
    auto* job = new Job{pool_, std::move(request)};
    co_return co_await boost::asio::co_spawn(
        runtime::blocking_executor(),
        [job]() -> runtime::Task<Result<Response>> {
            std::unique_ptr<Job> owned(job);
            Transfer transfer;
            transfer.body_limit = owned->pool->body_limit;
            co_return owned->pool->perform(owned->request, transfer);
        },
        boost::asio::use_awaitable);
}

runtime::Task<Result<Response>> HttpClient::open(Request request) const {
    struct Job {
        std::shared_ptr<Pool> pool;
        Request request;
        std::shared_ptr<Opened> opened;
        std::shared_ptr<BodyPipe> answer;
    };
    auto opened = std::make_shared<Opened>();
    auto answer = std::make_shared<BodyPipe>(std::nullopt);
    // The reader's handle: when its last copy goes, the transfer learns that nobody reads.
    std::shared_ptr<BodyPipe> reader(answer.get(), [answer](BodyPipe* pipe) { pipe->close_reader(); });
    // Handed over as a plain pointer, as in `send`; the transfer runs on after the head.
    auto* job = new Job{pool_, std::move(request), opened, answer};
    boost::asio::co_spawn(
        runtime::blocking_executor(),
        [job]() -> runtime::Task<void> {
            std::unique_ptr<Job> owned(job);
            owned->pool->stream(owned->request, *owned->opened, *owned->answer);
            co_return;
        },
        [](std::exception_ptr failure) {
            if (failure) runtime::detail::report_task_failure("http transfer", failure);
        });
    co_await answer->ready();
    if (opened->failure) co_return std::unexpected(std::move(*opened->failure));
    if (!opened->head) co_return schema_error::fail(answer->failure().value_or("the transfer ended without an answer"));
    Response response = std::move(*opened->head);
    response.body_stream = std::move(reader);
    co_return response;
}

Result<HttpClient> http_client(std::chrono::nanoseconds timeout, std::size_t body_limit) {
    return http_client(ClientLimits{.total = timeout, .idle = {}, .body_limit = body_limit});
}

Result<HttpClient> http_client(const ClientLimits& limits) {
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (global != CURLE_OK) {
        return std::unexpected(schema_error::error_msg(2, "build http client", curl_easy_strerror(global)));
    }
    auto pool = std::make_shared<HttpClient::Pool>();
    pool->share = curl_share_init();
    if (pool->share == nullptr) {
        return std::unexpected(schema_error::error_msg(2, "build http client", "could not create a connection pool"));
    }
    for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
        if (auto rc = curl_share_setopt(pool->share, CURLSHOPT_SHARE, data); rc != CURLSHE_OK) {
            return std::unexpected(schema_error::error_msg(2, "build http client", curl_share_strerror(rc)));
        }
    }
    curl_share_setopt(pool->share, CURLSHOPT_LOCKFUNC, &HttpClient::Pool::lock);
    curl_share_setopt(pool->share, CURLSHOPT_UNLOCKFUNC, &HttpClient::Pool::unlock);
    curl_share_setopt(pool->share, CURLSHOPT_USERDATA, pool.get());

    // Round up so that a sub-millisecond time-out never becomes "no time-out".
    pool->timeout = std::chrono::ceil<std::chrono::milliseconds>(limits.total);
    pool->idle = std::chrono::ceil<std::chrono::milliseconds>(limits.idle);
    pool->body_limit = limits.body_limit;
    pool->redirects = limits.redirects;
    pool->ca_file = env_text("SSL_CERT_FILE");
    pool->ca_dir = env_text("SSL_CERT_DIR");
    return HttpClient(std::move(pool));
}

std::string status_text(unsigned status) {
    std::string_view reason;
    switch (status) {
        case 100: reason = "Continue"; break;
        case 101: reason = "Switching Protocols"; break;
        case 102: reason = "Processing"; break;
        case 103: reason = "Early Hints"; break;
        case 200: reason = "OK"; break;
        case 201: reason = "Created"; break;
        case 202: reason = "Accepted"; break;
        case 203: reason = "Non Authoritative Information"; break;
        case 204: reason = "No Content"; break;
        case 205: reason = "Reset Content"; break;
        case 206: reason = "Partial Content"; break;
        case 207: reason = "Multi-Status"; break;
        case 208: reason = "Already Reported"; break;
        case 226: reason = "IM Used"; break;
        case 300: reason = "Multiple Choices"; break;
        case 301: reason = "Moved Permanently"; break;
        case 302: reason = "Found"; break;
        case 303: reason = "See Other"; break;
        case 304: reason = "Not Modified"; break;
        case 305: reason = "Use Proxy"; break;
        case 307: reason = "Temporary Redirect"; break;
        case 308: reason = "Permanent Redirect"; break;
        case 400: reason = "Bad Request"; break;
        case 401: reason = "Unauthorized"; break;
        case 402: reason = "Payment Required"; break;
        case 403: reason = "Forbidden"; break;
        case 404: reason = "Not Found"; break;
        case 405: reason = "Method Not Allowed"; break;
        case 406: reason = "Not Acceptable"; break;
        case 407: reason = "Proxy Authentication Required"; break;
        case 408: reason = "Request Timeout"; break;
        case 409: reason = "Conflict"; break;
        case 410: reason = "Gone"; break;
        case 411: reason = "Length Required"; break;
        case 412: reason = "Precondition Failed"; break;
        case 413: reason = "Payload Too Large"; break;
        case 414: reason = "URI Too Long"; break;
        case 415: reason = "Unsupported Media Type"; break;
        case 416: reason = "Range Not Satisfiable"; break;
        case 417: reason = "Expectation Failed"; break;
        case 418: reason = "I'm a teapot"; break;
        case 421: reason = "Misdirected Request"; break;
        case 422: reason = "Unprocessable Entity"; break;
        case 423: reason = "Locked"; break;
        case 424: reason = "Failed Dependency"; break;
        case 425: reason = "Too Early"; break;
        case 426: reason = "Upgrade Required"; break;
        case 428: reason = "Precondition Required"; break;
        case 429: reason = "Too Many Requests"; break;
        case 431: reason = "Request Header Fields Too Large"; break;
        case 451: reason = "Unavailable For Legal Reasons"; break;
        case 500: reason = "Internal Server Error"; break;
        case 501: reason = "Not Implemented"; break;
        case 502: reason = "Bad Gateway"; break;
        case 503: reason = "Service Unavailable"; break;
        case 504: reason = "Gateway Timeout"; break;
        case 505: reason = "HTTP Version Not Supported"; break;
        case 506: reason = "Variant Also Negotiates"; break;
        case 507: reason = "Insufficient Storage"; break;
        case 508: reason = "Loop Detected"; break;
        case 510: reason = "Not Extended"; break;
        case 511: reason = "Network Authentication Required"; break;
        default: reason = "<unknown status code>"; break;
    }
    return fmt::format("{} {}", status, reason);
}

}  // namespace morvane::http_client_factory
