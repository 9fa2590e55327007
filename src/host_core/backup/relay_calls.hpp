#pragma once
// What the control plane answered to the calls the backup relay made for one environment's
// repository, kept for the restic run that watches them: restic reports a failed call in
// its own words (a 500, a refused redirect and a missing repository all read "unable to
// open config file"), or not at all (restic 0.14 skips a snapshot it cannot load, takes a
// listing that failed for an empty one, and exits with 0); the relay knows what the
// control plane said.
//
//   calls->begin("env-1");                    // a restic run of env-1 starts
//   ... restic's calls go through the relay, which records each outcome ...
//   auto answers = calls->answers("env-1");   // after the run
//   if (answers.config_status == 404) ...     // the repository does not exist
//   if (!answers.unanswered.empty()) ...      // restic went on without something it asked for
//
// A call is answered when the control plane gave what restic asked for: a 2xx of the
// call's own URL, or a 404 of its own URL where "not there" is an answer restic asks for
// (the config file of a repository that may not exist yet, a lock that another restic may
// have removed meanwhile, an object being deleted). Every other answer is a failure: a 5xx
// or any other status, an answer that came after a redirect (another URL's), a call that
// brought no usable answer (a refused redirect, a broken connection), and a 404 for a
// listing or for an object of the repository's keys, snapshots, index or data, which
// restic asks for only because a listing or an index named it. So is an upload answered 2xx
// that the store does not hold as uploaded when the relay reads it back: restic hears of
// it as a failure.
//
// Only the control plane's own 404 to the call for `config` says that the repository does
// not exist.
//
// Shared by the relay (which records) and the runs (which read); safe to use from any
// thread. Runs of one environment are made one after another, so one record per
// environment serves.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http_client_factory/http_client.hpp"
#include "schema_error/error_info.hpp"

namespace morvane::host_core::backup {

// Longest body text of a failed answer kept for its description.
inline constexpr std::size_t FAILED_ANSWER_BODY_CHARS = 200;
// Most calls still unanswered that a run keeps (each with its description): beyond it,
// one more only counts.
inline constexpr std::size_t UNANSWERED_KEPT = 64;
// Most key uploads and snapshot uploads a run keeps (only `init` uploads a key, only
// `backup` a snapshot).
inline constexpr std::size_t UPLOADS_KEPT = 16;
// Most names a run keeps of its listings of index/ and snapshots/ (see `listed`).
inline constexpr std::size_t LISTED_KEPT = 8;
// Most names a run keeps of its listings of keys/ (see `listed_keys`).
inline constexpr std::size_t LISTED_KEYS_KEPT = 16;
// Largest upload of a config file or key whose bytes a run keeps (restic's are a few
// hundred bytes).
inline constexpr std::size_t UPLOAD_BYTES_KEPT = 64 * 1024;

struct ControlPlaneAnswers {
    // The status of the control plane's own answer to the last read (HEAD or GET) of the
    // repository's config file; absent when no read of it was answered (none was made, the
    // last one failed, or its answer came after a redirect, from elsewhere than the call's
    // URL).
    std::optional<std::uint16_t> config_status = {};
    // The first call that failed (see above), described: "the control plane answered
    // {method} {path} with {status}[ after a redirect ({status}) to {target}][: {body}]"
    // for an answer, "the control plane call {method} {path} failed: {error}" for one that
    // brought no usable answer.
    std::optional<std::string> failure = {};
    // The calls whose last attempt failed, in the order they first failed, as ("{method}
    // {path}[ {range}]", description): restic may have gone on without what each was for.
    // A call that restic made again (the same part of the same object) and that was
    // answered then leaves the list.
    std::vector<std::pair<std::string, std::string>> unanswered = {};
    // Unanswered calls beyond UNANSWERED_KEPT, counted only.
    std::size_t more_unanswered = 0;
    // The keys the run uploaded, or began to, whatever the answer ("keys/{name}"): an
    // upload whose answer was lost or refused, or that is still under way, may still be
    // stored.
    std::vector<std::string> uploaded_keys = {};
    // The bytes of the run's uploads of the config file and of its keys, by path ("config",
    // "keys/{name}"), as restic sent them, when the relay read them whole: an upload is the
    // run's own in the store only where the store holds these bytes.
    std::map<std::string, std::string, std::less<>> uploaded_bytes = {};
    // The snapshot files the control plane's own URL took from the run ("snapshots/{id}").
    std::vector<std::string> stored_snapshots = {};
    // Names of objects that the run's listings of index/ and snapshots/ named (the first
    // LISTED_KEPT): restic keeps a copy of such objects in its cache.
    std::vector<std::string> listed = {};
    // The keys the run's listings of keys/ named ("keys/{name}", the first LISTED_KEYS_KEPT
    // names of key files, each once, in the order listed): restic tries them in that order to open the repository.
    std::vector<std::string> listed_keys = {};
    // Why the relay refused the run's removals and uploads (see RelayCalls::guard_removals),
    // once it did.
    std::optional<std::string> removals_refused = {};
    // What became of the run's upload of the config file.
    enum class Upload {
        None,     // none was made
        Stored,   // the control plane's own URL took it, and the relay read it back as uploaded
        Refused,  // the control plane's own URL answered it with a failure
        Unknown,  // it brought no answer, an answer from elsewhere, or one not read back as uploaded
    };
    Upload config_upload = Upload::None;

    bool operator==(const ControlPlaneAnswers&) const = default;
};

// "the control plane answered {method} {path} with {status}[ after a redirect ({status}) to
// {target}][: {body}]", the body cut to FAILED_ANSWER_BODY_CHARS, without terminal control
// sequences, and with every other control character escaped (tab and line feed too).
std::string answer_description(std::string_view method, std::string_view path, std::uint16_t status,
                               std::string_view body,
                               std::span<const http_client_factory::FollowedRedirect> redirects = {});

// One call of restic's, as the relay made it.
struct RelayedCall {
    std::string_view environment_id;
    std::string_view method;
    std::string_view path;
    // restic's range header: a part of an object is another call than the rest of it.
    std::string_view range = {};
    // The length of an upload's body, when restic announced it.
    std::optional<std::uint64_t> length = {};
    // An upload's body, when the relay read it whole before sending it on (of the config
    // file and keys: see `uploaded_bytes`).
    std::optional<std::string_view> body = {};
};

class RelayCalls {
public:
    // A run of `environment_id` starts: what was kept of its calls is forgotten.
    void begin(const std::string& environment_id);
    // One call's answer: its status, the start of its body (nothing of a HEAD call's) and
    // the redirects that led to it.
    void answered(const RelayedCall& call, std::uint16_t status, std::string_view body,
                  std::span<const http_client_factory::FollowedRedirect> redirects = {});
    // One call that brought no usable answer.
    void failed(const RelayedCall& call, const ErrorInfo& error);
    // An upload the control plane answered 2xx that its store does not hold as uploaded,
    // described; restic was answered with a failure.
    void unconfirmed(const RelayedCall& call, std::string description);
    // What was kept of `environment_id`'s calls since its run began.
    ControlPlaneAnswers answers(const std::string& environment_id) const;

    // An upload (restic's POST) is sent on; until `upload_ended`, it is under way: a restic
    // that was stopped or killed leaves its calls to the control plane going, and the store
    // may take such an upload after restic is gone.
    void upload_started(const RelayedCall& call);
    void upload_ended(std::string_view environment_id);
    std::size_t uploads_under_way(const std::string& environment_id) const;

    // Until `unguard`, the runs of `environment_id` may remove what no snapshot they know of
    // needs (restic's `forget --prune`): they decide by the listings the control plane gives
    // them, and a listing that leaves something out would make restic remove what it holds.
    // Once a listing of the repository is not the control plane's own readable 200, or a
    // listing of snapshots/ names no snapshot that begins with one of `needed` (and the run
    // did not remove one so named), the relay sends none of the runs' removals or uploads
    // on, but those of their locks: see `refusal`.
    void guard_removals(const std::string& environment_id, std::vector<std::string> needed);
    void unguard(const std::string& environment_id);
    // Why the relay answers `call` itself rather than send it on; nothing when it sends it on.
    std::optional<std::string> refusal(const RelayedCall& call) const;

    // Until `unnote_uploads`, each upload of a key or of the config file by `environment_id`'s
    // runs ("keys/{name}" or "config", and its bytes, read whole) is handed to the note before
    // it goes on to the control plane, on the blocking pool; an upload the note fails on, or
    // that was not read whole, is not sent on, and restic hears of it as a failure. (`init`
    // notes what it makes: see init_note.hpp.)
    using UploadNote = std::function<Status(std::string_view path, std::string_view bytes)>;
    void note_uploads(const std::string& environment_id, UploadNote note);
    void unnote_uploads(const std::string& environment_id);
    // The note of `environment_id`'s uploads; empty when none is set.
    UploadNote upload_note(std::string_view environment_id) const;

private:
    struct Guard {
        std::vector<std::string> needed;
        std::vector<std::string> removed;  // snapshot files the guarded runs removed
        std::optional<std::string> tripped;
    };
    ControlPlaneAnswers& find_or_add(std::string_view environment_id);
    // A listing answered in a guarded run.
    void check_listing(Guard& guard, std::string_view path, std::optional<std::string> failure, std::string_view body);

    mutable std::mutex mutex_;
    std::map<std::string, ControlPlaneAnswers, std::less<>> kept_;
    std::map<std::string, Guard, std::less<>> guards_;
    std::map<std::string, std::size_t, std::less<>> under_way_;
    std::map<std::string, UploadNote, std::less<>> upload_notes_;
};

}  // namespace morvane::host_core::backup
