/*
 * Answers HTTP requests from a route table and from mounted static folders. respond() splits the
 * target, applies the request guard and calls dispatch(), which tries the routes first and the
 * folders second. A route's query and body are checked before its handler runs, and the Reply it
 * gives is turned into an Outgoing. A handler may instead hand over a body intake or a later
 * start; these outlive the call, so they work on copies of the request and end in answer_of().
 * Routes and mounts must be in place before serving starts, since requests read both tables
 * without a lock.
 */
#include "varnick/server/app.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>

#include "varnick/config/config.hpp"
#include "varnick/errors.hpp"
#include "varnick/log.hpp"
#include "varnick/util/text.hpp"

namespace fs = std::filesystem;

namespace varnick::server {

namespace {

std::string dump_answer(const Json& value) {
    // outside text is made valid before it reaches a record; replace is the
    // last guard so that writing an answer can never fail
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Outgoing json_answer(int status, const Json& value) {
    Outgoing out;
    out.status = status;
    out.headers.emplace_back("Content-Type", "application/json");
    out.body = dump_answer(value);
    return out;
}

// The detail often carries exception text, which may quote bytes from outside, so it is made valid
// UTF-8 before it enters the Json.
Outgoing detail_answer(int status, const std::string& detail) {
    return json_answer(status, Json{{"detail", make_utf8(detail)}});
}

Outgoing not_found_answer() { return detail_answer(404, "Not Found"); }

Outgoing method_not_allowed() {
    Outgoing out = detail_answer(405, "Method Not Allowed");
    out.headers.emplace_back("Allow", "GET, HEAD");
    return out;
}

// Text safe for one log line: valid UTF-8, control characters escaped.
std::string log_text(std::string_view s) {
    std::string out;
    for (char c : make_utf8(s)) {
        // The cast matters: where char is signed, a byte such as 0xC3 would be negative, compare
        // below 0x20 and be escaped. As unsigned, bytes from 0x80 up pass through and multi-byte
        // characters stay whole. A newline becomes the four characters \x0A, so a request cannot
        // start a log line of its own.
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

// The failure is reported on standard error only: the web API writes nothing
// to the program's log.
void report_failure(const Incoming& in, const std::string& path, std::exception_ptr error) {
    // The path is made valid before the cut so that the 300 counts whole characters. Escaping
    // comes last, so the printed path can be longer than 300.
    const std::string what = error_text(error);
    std::fprintf(stderr, "web API: %s %s failed: %s\n", log_text(in.method).c_str(),
                 log_text(cut_codepoints(make_utf8(path), 300)).c_str(), log_text(what).c_str());
}

// A Location value made only of printable ASCII.
std::string location_text(std::string_view raw) {
    std::string out;
    for (char c : raw) {
        unsigned char u = static_cast<unsigned char>(c);
        // Space counts as unprintable here (<= 0x20) and becomes %20, while CR and LF become %0D
        // and %0A and cannot end the header early. A '%' is left alone, so a path that arrived
        // already encoded is not encoded twice.
        if (u <= 0x20 || u >= 0x7F) {
            // Exactly large enough: '%', two hex digits and the terminating zero.
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

// Looks at the stat data held with the opened file, not at the path again, so the check is about
// the very file that will be sent.
bool is_regular(const OpenedFile& f) { return S_ISREG(f.st.st_mode); }

}  // namespace

fs::path UI_DIR() { return BASE_DIR / "varnick" / "ui"; }

// Works by throwing: handled() catches the HttpError and builds the answer, so these helpers
// belong in code that runs beneath it, such as a handler or a later answer's step.
void bad(const std::string& text) { throw HttpError(400, text); }
void bad(const std::exception& e) { throw HttpError(400, e.what()); }
void not_found() { throw HttpError(404, "Not Found"); }

// ---- Request ----

const std::string& Request::param(std::string_view name) const {
    // The reference returned points into this Request, so it must not be kept after the handler
    // returns.
    for (const auto& [k, v] : params_)
        if (k == name) return v;
    throw std::out_of_range("no path parameter " + std::string(name));
}

std::optional<std::string> Request::header(std::string_view name) const {
    if (auto v = find_header(in_->headers, name)) return std::string(*v);
    return std::nullopt;
}

// ---- Reply ----

Reply::Reply(Json body, int status) : status_(status), json_(std::move(body)) {}

// text_ is optional so that presence, not content, marks this form: an empty text is still sent as
// it stands instead of falling back to json_.
Reply Reply::json_text(std::string text) {
    Reply r;
    r.text_ = std::move(text);
    return r;
}

Reply Reply::file(fs::path path) {
    Reply r;
    r.is_file_ = true;
    r.path_ = std::move(path);
    return r;
}

// A non-empty root_ is what makes reply_answer() open the file beneath that folder; path_ then
// holds the relative part.
Reply Reply::file_in(fs::path root, std::string relative) {
    Reply r;
    r.is_file_ = true;
    r.root_ = std::move(root);
    r.path_ = std::move(relative);
    return r;
}

// The name also decides the Content-Type: reply_answer() derives the type from it in place of the
// stored path's.
Reply& Reply::download_as(std::string name) {
    download_name_ = std::move(name);
    return *this;
}

Reply& Reply::with_header(std::string name, std::string value) {
    headers_.emplace_back(std::move(name), std::move(value));
    return *this;
}

Reply Reply::taking_body(BodySink take, std::function<Reply(BodyRead)> finish) {
    // Both steps are checked here because run_route() recognises this form by take_ alone; a
    // missing finish_ would otherwise show up only after the whole body had arrived.
    if (!take || !finish) throw std::invalid_argument("a body intake needs both its steps");
    Reply r;
    r.take_ = std::move(take);
    r.finish_ = std::move(finish);
    return r;
}

Reply Reply::later(std::function<void(Answer)> start) {
    // An empty start would leave later_ empty, and run_route() would then send the reply as
    // ordinary JSON.
    if (!start) throw std::invalid_argument("a later answer needs its start");
    Reply r;
    r.later_ = std::move(start);
    return r;
}

namespace {

// The request as kept for an answer given after the transport's step: all but
// its body reader.
Incoming kept_request(const Incoming& in) {
    // The fields are copied one by one so that read_body stays empty: the reader belongs to the
    // transport's step and must not be called after it.
    Incoming kept;
    kept.method = in.method;
    kept.target = in.target;
    kept.headers = in.headers;
    kept.port = in.port;
    kept.has_body = in.has_body;
    return kept;
}

}  // namespace

// ---- the intake of a raw-body route ----

class App::Intake : public BodyIntake {
public:
    Intake(const Incoming& in, std::string path, BodySink take, std::function<Reply(BodyRead)> finish)
        : in_(kept_request(in)), path_(std::move(path)), take_(std::move(take)), finish_(std::move(finish)) {}

    bool take(const char* data, size_t size) override {
        // After a failure further pieces are refused, so take_ is not called again in a state it
        // left halfway. The exception is held for finish() because there is no answer to put it in
        // yet.
        if (failure_) return false;
        try {
            return take_(data, size);
        } catch (...) {
            failure_ = std::current_exception();
            return false;
        }
    }

    Outgoing finish(BodyRead how) override {
        Outgoing out = answer_of(
            [&] {
                // Rethrown inside the step given to answer_of(), so an HttpError raised while
                // taking the body gets its own status and finish_ is skipped.
                if (failure_) std::rethrow_exception(failure_);
                return finish_(how);
            },
            in_, path_);
        // When the body was not read to its end, the bytes left on the connection would be read as
        // the start of the next request, so the connection is closed.
        if (how != BodyRead::Done) out.close = true;
        return out;
    }

private:
    Incoming in_;
    std::string path_;
    BodySink take_;
    std::function<Reply(BodyRead)> finish_;
    std::exception_ptr failure_;
};

// ---- a later answer ----

std::function<void(SendAnswer)> App::answer_later(std::function<void(Answer)> start, const Incoming& in,
                                                  const std::string& path) {
    // The lambda owns copies of the request and path, since it may run after respond() has
    // returned and the caller's Incoming is gone.
    return [start = std::move(start), in = kept_request(in), path](SendAnswer send) {
        // The flag is shared because Answer is a std::function and may be copied freely; all
        // copies must agree on whether an answer was given.
        auto given = std::make_shared<std::atomic<bool>>(false);
        Answer answer = [in, path, send = std::move(send), given](std::function<Reply()> step) {
            // exchange returns the previous value, so of several threads calling at once exactly
            // one sees false and goes on to send.
            if (given->exchange(true)) return;
            send(answer_of(std::move(step), in, path));
        };
        try {
            start(answer);
        } catch (...) {
            // a start that fails answers as a handler that fails (unless it
            // answered already)
            answer([error = std::current_exception()]() -> Reply { std::rethrow_exception(error); });
        }
    };
}

// ---- App ----

App::App(std::string title, std::string version) : title_(std::move(title)), version_(std::move(version)) {
    // Must stay the first route added: openapi() starts at index 1 to leave it out. The handler
    // captures this, which relies on App not being copyable, and builds the description on
    // request, so routes added later are listed too.
    add({.method = "GET", .path = "/openapi.json", .name = "openapi"}, [this](const Request&) { return Reply(openapi()); });
}

void App::add(RouteSpec spec, Handler handler) {
    // HEAD is missing on purpose from this list: route_for() serves it through the GET routes. The
    // comparison is exact, so "get" is refused.
    static const char* const kMethods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};
    bool known = false;
    for (const char* m : kMethods) known = known || spec.method == m;
    if (!known) throw std::invalid_argument("route method not supported: " + spec.method);
    if (spec.body && spec.raw_body) throw std::invalid_argument("a route reads its body one way: " + spec.path);
    if ((spec.body || spec.raw_body) && spec.method == "GET")
        throw std::invalid_argument("a GET route takes no body: " + spec.path);
    for (const Field& f : spec.query)
        if (f.type == FieldType::NumberList) throw std::invalid_argument("a query parameter cannot be a list: " + f.name);
    if (!handler) throw std::invalid_argument("route without handler: " + spec.path);
    // The template is built before spec is moved from, as it reads spec.path. All checks and this
    // parse come before push_back, so a declaration that throws leaves the table unchanged.
    PathTemplate tmpl(spec.path);
    routes_.push_back(Route{std::move(spec), std::move(tmpl), std::move(handler)});
}

void App::mount(std::string prefix, std::string name, const fs::path& dir, bool html) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) throw std::runtime_error("Directory '" + dir.string() + "' does not exist");
    // "/" and "/ui" pass; "ui" and "/ui/" do not. serve_static() looks for the slash after the
    // prefix itself, so a prefix ending in one would not match "/ui/x".
    if (prefix.empty() || prefix.front() != '/' || (prefix.size() > 1 && prefix.back() == '/'))
        throw std::invalid_argument("bad mount prefix: " + prefix);
    // the folder is opened once: each file is then opened beneath it
    auto root = std::make_shared<const UniqueFd>(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!*root) throw std::runtime_error("Directory '" + dir.string() + "' cannot be opened");
    // Only page folders get the in-memory files; a null pointer makes serve_mount() open from the
    // folder directly.
    auto small = html ? std::make_shared<const SmallFiles>() : nullptr;
    mounts_.push_back(Mount{std::move(prefix), std::move(name), dir, html, std::move(root), std::move(small)});
}

Outgoing App::internal_error() {
    Outgoing out;
    out.status = 500;
    out.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    out.body = "Internal Server Error";
    return out;
}

Outgoing App::transport_error(int status, const std::string& detail) {
    Outgoing out = detail_answer(status, detail);
    out.headers.emplace_back("Cache-Control", "no-cache");
    return out;
}

// raw_path and raw_query are views into in.target, so a Target must not outlive the Incoming. The
// split comes before decoding, so an encoded "%3F" stays part of the path: "/a%20b?x=1" gives raw
// path "/a%20b", query "x=1" and path "/a b".
App::Target App::target_of(const Incoming& in) {
    Target t;
    std::string_view target = in.target;
    size_t q = target.find('?');
    t.raw_path = target.substr(0, q);
    t.raw_query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    t.path = percent_decode(t.raw_path);
    return t;
}

const App::Route* App::route_for(const Incoming& in, std::string_view raw_path, PathParams* params) const {
    for (const Route& r : routes_) {
        // A method mismatch moves on to the next route, so one path may have several entries. When
        // none fits, serve_static() decides: with no mount taking the path, a POST there gets 405
        // and a GET gets 404.
        if (r.spec.method != in.method && !(in.method == "HEAD" && r.spec.method == "GET")) continue;
        if (auto found = r.tmpl.match(raw_path)) {
            // Callers that only ask whether a route exists, as serving() does, pass null.
            if (params) *params = std::move(*found);
            return &r;
        }
    }
    return nullptr;
}

// Repeats the guard and route lookup of respond() in the same order. The two must stay in step, or
// the transport would prepare for a different kind of answer than respond() gives.
Serving App::serving(const Incoming& in) const {
    try {
        Target t = target_of(in);
        if (!request_allowed(in.method, t.path, find_header(in.headers, "Host"), find_header(in.headers, "Origin"),
                             find_header(in.headers, "Sec-Fetch-Site"), in.port))
            return Serving::Here;
        const Route* r = route_for(in, t.raw_path, nullptr);
        if (!r) return Serving::Here;
        return r->spec.raw_body ? Serving::Streamed : Serving::Handler;
    } catch (...) {
        return Serving::Here;  // respond() answers it the same way
    }
}

Outgoing App::respond(const Incoming& in) const {
    BodyState body;
    Outgoing out;
    // Declared outside the try so that the failure report can name the path; it is still empty if
    // splitting the target was what failed.
    std::string path;
    try {
        Target t = target_of(in);
        path = t.path;
        if (!request_allowed(in.method, path, find_header(in.headers, "Host"), find_header(in.headers, "Origin"),
                             find_header(in.headers, "Sec-Fetch-Site"), in.port)) {
            out = detail_answer(403, "Forbidden");
        } else {
            out = dispatch(in, t.raw_path, t.raw_query, path, body);
        }
        // The cache rule covers refusals and static files as well as routes. The plain 500 below
        // is built after it and goes out without it.
        no_stale_ui(path, out.status, out.headers);
    } catch (...) {
        report_failure(in, path, std::current_exception());
        out = internal_error();
    }
    if (out.intake) return out;  // the body goes to the intake
    // A body that nobody read is read here, up to MAX_BODY, so that the
    // connection can carry the next request; otherwise it is closed.
    if (in.has_body && in.read_body && !body.taken) {
        body.taken = true;
        size_t seen = 0;
        // The bytes are counted and dropped. With MAX_BODY at 1048576, a body of exactly that size
        // is read through; one byte more makes the sink return false and stops the reading.
        body.result = in.read_body([&](const char*, size_t n) {
            seen += n;
            return seen <= MAX_BODY;
        });
    }
    // Also covers a body that run_route() began but did not finish, as with a 413, and one that
    // came with no reader at all.
    if (in.has_body && (!in.read_body || body.result != BodyRead::Done)) out.close = true;
    return out;
}

Outgoing App::dispatch(const Incoming& in, std::string_view raw_path, std::string_view raw_query,
                       const std::string& path, BodyState& body) const {
    // Routes come first, so a route wins over a static file of the same path.
    PathParams params;
    if (const Route* r = route_for(in, raw_path, &params))
        return run_route(*r, std::move(params), in, raw_query, path, body);
    return serve_static(in, raw_path, raw_query, path);
}

// Building the answer happens inside the try too, so an HttpError or InputError raised while a
// file reply is prepared is answered like one from the handler. Other exceptions pass to respond()
// or answer_of().
Outgoing App::handled(std::function<Reply()> call, const Incoming& in) {
    try {
        return reply_answer(call(), in);
    } catch (const HttpError& e) {
        return detail_answer(e.status, e.what());
    } catch (const InputError& e) {
        return detail_answer(400, e.what());
    }
}

// Does for late steps what respond() does around dispatch(), because no respond() call is left on
// the stack to catch what they throw.
Outgoing App::answer_of(std::function<Reply()> call, const Incoming& in, const std::string& path) {
    Outgoing out;
    try {
        out = handled(std::move(call), in);
        no_stale_ui(path, out.status, out.headers);
    } catch (...) {
        report_failure(in, path, std::current_exception());
        out = internal_error();
    }
    return out;
}

Outgoing App::run_route(const Route& route, PathParams params, const Incoming& in, std::string_view raw_query,
                        const std::string& path, BodyState& body) const {
    Request rq;
    // The Request only points at the Incoming, so it is valid during the handler call alone; a
    // handler that answers later must copy what it needs.
    rq.in_ = &in;
    rq.path_ = path;
    rq.params_ = std::move(params);

    // The body is read before anything is validated: a body that cannot be
    // read or parsed is answered on its own.
    BodyCheck checked;
    if (route.spec.body) {
        std::string bytes;
        if (in.has_body && in.read_body) {
            bool too_big = false;
            body.taken = true;
            body.result = in.read_body([&](const char* p, size_t n) {
                // Tested before appending, so bytes never grows past MAX_BODY; a body of exactly
                // that size is accepted.
                if (bytes.size() + n > MAX_BODY) {
                    too_big = true;
                    return false;
                }
                bytes.append(p, n);
                return true;
            });
            // The size is looked at before the read result, because stopping the reader early must
            // give 413 and not the 400 for a broken body.
            if (too_big) return detail_answer(413, "Request body too large");
            if (body.result != BodyRead::Done) return detail_answer(400, "There was an error parsing the body");
        }
        checked = check_body(*route.spec.body, find_header(in.headers, "Content-Type"), bytes);
        if (checked.kind == BodyCheck::Unreadable) return detail_answer(400, "There was an error parsing the body");
        if (checked.kind == BodyCheck::TooManyMembers)
            return detail_answer(400, "The body has too many members (at most " + std::to_string(MAX_JSON_MEMBERS) + ")");
        // Broken JSON is answered alone, without the query's errors. Errors in the members of
        // readable JSON are instead gathered with those below.
        if (checked.kind == BodyCheck::BadJson) return json_answer(422, Json{{"detail", checked.errors}});
    }
    Json errors = Json::array();
    // Query errors enter the list first and body errors follow, so one 422 reports both and the
    // handler does not run.
    rq.query_ = validate_query(route.spec.query, parse_query(raw_query), errors);
    if (route.spec.body) {
        for (auto& e : checked.errors) errors.push_back(std::move(e));
        rq.body_ = std::move(checked.value);
    }
    if (!errors.empty()) return json_answer(422, Json{{"detail", errors}});

    std::shared_ptr<Intake> intake;
    std::function<void(Answer)> later;
    Outgoing out = handled(
        [&] {
            Reply reply = route.handler(rq);
            if (reply.later_) {
                later = std::move(reply.later_);
                // A placeholder to satisfy the return type; it is thrown away below once later is
                // seen to be set. The same goes for the one after the intake is made.
                return Reply(Json::object());
            }
            // A raw-body route may also answer without taking the body, for example to refuse an
            // upload; respond() then deals with the unread bytes.
            if (!reply.take_) return reply;
            // This logic_error is not caught by handled() and becomes the plain 500.
            if (!route.spec.raw_body) throw std::logic_error("only a raw-body route takes its body as it arrives");
            intake = std::make_shared<Intake>(in, path, std::move(reply.take_), std::move(reply.finish_));
            return Reply(Json::object());
        },
        in);
    if (intake) {
        out = Outgoing{};
        out.intake = std::move(intake);
    }
    if (later) {
        out = Outgoing{};
        out.later = answer_later(std::move(later), in, path);
    }
    return out;
}

Outgoing App::reply_answer(Reply reply, const Incoming& in) {
    if (reply.text_) {
        Outgoing out;
        out.status = reply.status_;
        out.headers.emplace_back("Content-Type", "application/json");
        out.body = std::move(*reply.text_);
        for (auto& h : reply.headers_) out.headers.push_back(std::move(h));
        return out;
    }
    if (!reply.is_file_) {
        Outgoing out = json_answer(reply.status_, reply.json_);
        for (auto& h : reply.headers_) out.headers.push_back(std::move(h));
        return out;
    }
    std::optional<OpenedFile> f;
    // When safe_components() refuses the relative path, f stays empty and the answer is the same
    // 404 as for a missing file.
    if (!reply.root_.empty()) {
        if (auto comps = safe_components(reply.path_.string())) f = open_beneath(reply.root_, *comps);
    } else {
        f = open_no_follow(reply.path_);
    }
    if (!f || !is_regular(*f)) return not_found_answer();
    // The reply's own headers go only with a file that was opened; the 404 above does not carry
    // them. status_ is not used for files, file_answer() sets the status.
    Headers extra = std::move(reply.headers_);
    fs::path type_of = reply.path_;
    if (!reply.download_name_.empty()) {
        extra.emplace_back("Content-Disposition", content_disposition(reply.download_name_));
        type_of = reply.download_name_;
    }
    return file_answer(std::move(*f), in.headers, content_type_for(type_of), extra);
}

Outgoing App::serve_static(const Incoming& in, std::string_view raw_path, std::string_view raw_query,
                           const std::string& path) const {
    for (const Mount& m : mounts_) {
        // Mounts are tried in the order they were added and "/" ends the search, so it has to be
        // mounted after the narrower prefixes.
        if (m.prefix == "/") return serve_mount(m, in, raw_path, raw_query, path);
        // For "/ui", the path "/ui/a.js" matches with the rest "/a.js", while "/ui" and "/uix" do
        // not. The size test comes first so that the character after the prefix exists when it is
        // read.
        if (path.size() > m.prefix.size() && path.compare(0, m.prefix.size(), m.prefix) == 0 &&
            path[m.prefix.size()] == '/')
            return serve_mount(m, in, raw_path, raw_query, std::string_view(path).substr(m.prefix.size()));
    }
    if (in.method != "GET" && in.method != "HEAD") return method_not_allowed();
    return not_found_answer();
}

Outgoing App::serve_mount(const Mount& m, const Incoming& in, std::string_view raw_path, std::string_view raw_query,
                          std::string_view rest) const {
    if (in.method != "GET" && in.method != "HEAD") return method_not_allowed();
    auto open = [&m](const std::vector<std::string>& comps) {
        return m.small ? m.small->open(m.root->get(), m.dir, comps) : open_beneath(m.root->get(), m.dir, comps);
    };
    auto missing = [&]() -> Outgoing {
        if (m.html) {
            auto page = open({"404.html"});
            if (page && is_regular(*page)) {
                // Built with empty request headers, so nothing the client asked about the original
                // file shapes this page; the status is then overwritten with 404.
                Outgoing out = file_answer(std::move(*page), {}, "text/html; charset=utf-8");
                out.status = 404;
                return out;
            }
        }
        return not_found_answer();
    };
    // Turns away targets not in path form, such as "*".
    if (raw_path.empty() || raw_path.front() != '/') return missing();
    auto comps = safe_components(rest);
    if (!comps) return missing();
    std::vector<std::string> index = *comps;
    index.push_back("index.html");
    // a folder's page, asked for as the folder with its slash, is opened at once
    bool folder_asked = m.html && (rest.empty() || rest.back() == '/');
    // If no index page is found the code goes on, and the folder itself then ends in missing()
    // through the folder_asked test below.
    if (folder_asked) {
        if (auto page = open(index); page && is_regular(*page))
            return file_answer(std::move(*page), in.headers, "text/html; charset=utf-8");
    }
    auto f = open(*comps);
    if (!f) return missing();
    if (is_regular(*f)) {
        // The mount's own root can give no components, and back() on an empty vector is undefined.
        std::string type = comps->empty() ? std::string("application/octet-stream") : content_type_for(comps->back());
        return file_answer(std::move(*f), in.headers, type);
    }
    // A folder already asked for with its slash must not be redirected, or the client would be
    // sent to yet another slash.
    if (!m.html || !S_ISDIR(f->st.st_mode) || folder_asked) return missing();
    // The redirect is given only when there is a page to land on; a folder without one is a 404.
    auto page = open(index);
    if (!page || !is_regular(*page)) return missing();
    Outgoing out;
    out.status = 307;
    // Uses the raw path, which still has the mount prefix and the client's encoding, both lost in
    // rest: "/ui/docs?x=1" leads to "/ui/docs/?x=1".
    std::string location = location_text(raw_path) + "/";
    if (!raw_query.empty()) location += "?" + location_text(raw_query);
    out.headers.emplace_back("Location", location);
    return out;
}

Json App::openapi() const {
    Json paths = Json::object();
    Json schemas = Json::object();
    bool validation = false;
    for (size_t i = 1; i < routes_.size(); ++i) {  // the description itself is not listed
        const Route& r = routes_[i];
        Json op = Json::object();
        op["summary"] = schema_title(r.spec.name);
        op["operationId"] = r.spec.name;
        Json params = Json::array();
        for (const std::string& p : r.tmpl.params())
            params.push_back({{"name", p},
                              {"in", "path"},
                              {"required", true},
                              {"schema", {{"type", "string"}, {"title", schema_title(p)}}}});
        for (const Field& f : r.spec.query)
            params.push_back({{"name", f.name}, {"in", "query"}, {"required", f.required}, {"schema", field_schema(f)}});
        if (!params.empty()) op["parameters"] = params;
        if (r.spec.body) {
            // Keyed by model name, so routes sharing a model share one schema; two different
            // models must not use the same name, or the later replaces the earlier.
            schemas[r.spec.body->name] = model_schema(*r.spec.body);
            op["requestBody"] = {
                {"content",
                 {{"application/json", {{"schema", {{"$ref", "#/components/schemas/" + r.spec.body->name}}}}}}},
                {"required", true}};
        } else if (r.spec.raw_body) {
            op["requestBody"] = {
                {"content", {{"application/octet-stream", {{"schema", {{"type", "string"}, {"format", "binary"}}}}}}},
                {"required", true}};
        }
        Json responses = Json::object();
        responses["200"] = {{"description", "Successful Response"},
                            {"content", {{"application/json", {{"schema", Json::object()}}}}}};
        // Mirrors run_route(): a raw-body route without parameters has nothing checked by the
        // frame, so no 422 is listed for it.
        if (!params.empty() || r.spec.body) {
            validation = true;
            responses["422"] = {
                {"description", "Validation Error"},
                {"content",
                 {{"application/json", {{"schema", {{"$ref", "#/components/schemas/HTTPValidationError"}}}}}}}};
        }
        op["responses"] = responses;
        std::string method = ascii_lower(r.spec.method);
        // Indexing by template text first puts routes that share a path but differ in method under
        // one entry.
        paths[r.tmpl.text()][method] = op;
    }
    // Added only when some route refers to them, so a table without parameters or models has no
    // components section.
    if (validation) {
        schemas["HTTPValidationError"] = {
            {"properties",
             {{"detail",
               {{"items", {{"$ref", "#/components/schemas/ValidationError"}}}, {"type", "array"}, {"title", "Detail"}}}}},
            {"type", "object"},
            {"title", "HTTPValidationError"}};
        schemas["ValidationError"] = {
            {"properties",
             {{"loc",
               {{"items", {{"anyOf", Json::array({{{"type", "string"}}, {{"type", "integer"}}})}}},
                {"type", "array"},
                {"title", "Location"}}},
              {"msg", {{"type", "string"}, {"title", "Message"}}},
              {"type", {{"type", "string"}, {"title", "Error Type"}}}}},
            {"type", "object"},
            {"required", Json::array({"loc", "msg", "type"})},
            {"title", "ValidationError"}};
    }
    Json doc = Json::object();
    doc["openapi"] = "3.1.0";
    doc["info"] = {{"title", title_}, {"version", version_}};
    doc["paths"] = paths;
    if (!schemas.empty()) doc["components"] = {{"schemas", schemas}};
    return doc;
}

}  // namespace varnick::server
