#pragma once
// The web application frame: the route table, request validation, the error
// answers, the request guard, the cache rule, file answers and the two static
// folders. Route files add their routes with App::add; handlers get parsed,
// validated input and answer JSON or a file, and the frame does the HTTP.
//
// A route file registers its routes on the App it is given, each with a
// handler that closes over what it needs:
//
//   const Model ToggleIn{"ToggleIn", {{.name = "enabled", .type = FieldType::Boolean, .required = true}}};
//   app.add({.method = "POST", .path = "/api/channels/{name}/toggle", .name = "toggle", .body = ToggleIn},
//           [engine](const Request& rq) {
//               engine->toggle_channel(rq.param("name"), rq.body()["enabled"].get<bool>());
//               return Json{{"ok", true}};
//           });
//   app.add({.method = "GET", .path = "/download/{cid}", .name = "download"}, [](const Request& rq) {
//       ...
//       return Reply::file_in(CLIP_DIR, cid + "/vertical.mp4").download_as(name);
//   });
//
// A handler runs only with valid input (else 422); it ends a request early
// with bad(...) (400), not_found() (404) or by letting an InputError escape
// (400); anything else that escapes is the plain 500.
//
// Threads: an App is built on one thread (add, mount) before any server runs
// it; from then on it is read only, and respond() runs on the server's worker
// threads, any number at a time.
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "varnick/cutter/clip_store.hpp"
#include "varnick/json.hpp"
#include "varnick/server/files.hpp"
#include "varnick/server/models.hpp"
#include "varnick/server/router.hpp"
#include "varnick/server/rules.hpp"

namespace varnick::server {

// The folder of the page's files: BASE_DIR / "varnick" / "ui".
std::filesystem::path UI_DIR();

// Clip statuses during which a clip is still being made: the clip store's own.
inline constexpr const auto& BUSY = WORKING_STATUSES;

// Largest request body that the frame reads for a route; a larger one is
// answered 413 (routes with a raw body read theirs themselves, unlimited).
inline constexpr size_t MAX_BODY = 1 << 20;

// One request as the transport hands it over.
struct Incoming {
    std::string method;
    std::string target;       // raw request target: path and query as sent
    Headers headers;
    int port = 0;             // the local port the request came in on
    bool has_body = false;    // a body follows the headers
    // Reads the body (at most once); empty when there is none or it is left
    // unread. A route with a raw body gets its body through its BodyIntake.
    std::function<BodyRead(const BodySink&)> read_body;
};

// Where the transport serves a request, decided from its head alone.
enum class Serving {
    Here,       // refused, a static file, 404 or 405: answered at once, its body left unread
    Handler,    // a route's handler, on a worker, after the body (up to MAX_BODY) has come
    Streamed,   // a raw-body route: the handler on a worker, its body fed to the intake it answers
};

// An answer other than success, raised by a handler: {"detail": detail}.
struct HttpError : std::runtime_error {
    HttpError(int status, const std::string& detail) : std::runtime_error(detail), status(status) {}
    int status;
};

// Ends the request with 400 {"detail": text}. (An InputError that escapes a
// handler is answered the same way.)
[[noreturn]] void bad(const std::string& text);
[[noreturn]] void bad(const std::exception& e);
// Ends the request with 404 {"detail": "Not Found"}.
[[noreturn]] void not_found();

// How far the body of one request has been read.
struct BodyState {
    bool taken = false;               // someone read (or began to read) it
    BodyRead result = BodyRead::Done;
};

// What a handler sees of its request.
class Request {
public:
    const std::string& method() const { return in_->method; }
    // The percent-decoded request path.
    const std::string& path() const { return path_; }
    // A path parameter of the route's template, percent-decoded; throws
    // std::out_of_range for a name the template does not have.
    const std::string& param(std::string_view name) const;
    // The declared query parameters after validation (defaults filled in).
    const Json& query() const { return query_; }
    // The body after validation against the route's model (null without one).
    const Json& body() const { return body_; }
    // A request header (letters of the name compared without case).
    std::optional<std::string> header(std::string_view name) const;

private:
    friend class App;
    const Incoming* in_ = nullptr;
    std::string path_;
    PathParams params_;
    Json query_;
    Json body_;
};

class Reply;

// The answer of a request that its handler answers later (Reply::later):
// called with the step that gives the reply, from any thread. The step runs
// there as a handler runs (bad(), not_found() and an InputError answered the
// same way, anything else with the plain 500), and its answer goes through
// the cache rule like any other. Only the first call counts; an Answer
// dropped uncalled closes the request's connection.
using Answer = std::function<void(std::function<Reply()>)>;

// A handler's answer: JSON (status 200 unless given) or a file.
class Reply {
public:
    Reply(Json body, int status = 200);  // NOLINT: a handler returns its Json directly
    // JSON already written out as the frame writes it (compact, UTF-8 as it
    // is), sent as it is with status 200.
    static Reply json_text(std::string text);
    // The file at `path`, not followed when its last component is a link.
    // The answer is 404 when it is not a readable regular file.
    static Reply file(std::filesystem::path path);
    // The file `relative` ("a/b.mp4", components joined by "/") inside
    // `root`, never outside it (see open_beneath); 404 otherwise.
    static Reply file_in(std::filesystem::path root, std::string relative);
    // Sends the file as a download under `name` (Content-Disposition).
    Reply& download_as(std::string name);
    // Adds a header to the answer.
    Reply& with_header(std::string name, std::string value);
    // For a route declared with a raw body: the body goes to `take` piece by
    // piece as it arrives, on the server's event loop (so `take` must never
    // wait on anything slow); then `finish`, on a worker, gives the answer
    // with how the reading ended. An error raised there is answered as a
    // handler's.
    static Reply taking_body(BodySink take, std::function<Reply(BodyRead)> finish);
    // For a request whose answer waits on something slow: the worker is free
    // once the handler returns. `start` runs at once, on the worker, with the
    // request's Answer, and hands it to whatever answers later.
    static Reply later(std::function<void(Answer)> start);

private:
    friend class App;
    Reply() = default;
    int status_ = 200;
    Json json_;
    std::optional<std::string> text_;  // json_text
    bool is_file_ = false;
    std::filesystem::path root_;      // file_in: the folder it must stay in
    std::filesystem::path path_;      // file: the path; file_in: relative part
    std::string download_name_;
    Headers headers_;
    BodySink take_;
    std::function<Reply(BodyRead)> finish_;
    std::function<void(Answer)> later_;
};

using Handler = std::function<Reply(const Request&)>;

// One entry of the route table.
struct RouteSpec {
    std::string method = {};          // "GET", "POST", "PUT", "PATCH" or "DELETE"
    std::string path = {};            // template, e.g. "/api/channels/{name}/toggle"
    std::string name = {};            // the handler's name
    std::vector<Field> query = {};    // declared query parameters
    std::optional<Model> body = {};   // a JSON object body checked against this model
    bool raw_body = false;            // the handler reads the body itself
};

class App {
public:
    // Registers GET "/openapi.json" (the API description) ahead of every route.
    App(std::string title, std::string version);
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Appends a route to the table; requests go to the first route whose
    // method and template match. Throws std::invalid_argument for a bad
    // template, method or declaration.
    void add(RouteSpec spec, Handler handler);

    // Mounts a static folder for GET and HEAD: "/" takes every path no route
    // and no other mount took, any other prefix the paths below "prefix/".
    // `html`: index pages, the 307 to a folder's "/", and the folder's
    // "404.html", and its small files kept in memory (SmallFiles). Throws
    // std::runtime_error("Directory '<dir>' does not exist").
    void mount(std::string prefix, std::string name, const std::filesystem::path& dir, bool html);

    // Where the request is served (see Serving); it never runs a handler.
    Serving serving(const Incoming& in) const;

    // Answers one request. Never throws: an unexpected failure becomes the
    // plain 500 answer. The answer of a raw-body route that takes its body
    // carries the intake to feed (Outgoing::intake).
    Outgoing respond(const Incoming& in) const;

    // The OpenAPI 3.1.0 description of the route table.
    Json openapi() const;

    const std::string& title() const { return title_; }

    // The plain 500 answer ("Internal Server Error", no Cache-Control).
    static Outgoing internal_error();
    // {"detail": detail} with the status and "Cache-Control: no-cache", for
    // answers the transport gives before a request reaches the app.
    static Outgoing transport_error(int status, const std::string& detail);

private:
    struct Route {
        RouteSpec spec;
        PathTemplate tmpl;
        Handler handler;
    };
    struct Mount {
        std::string prefix;
        std::string name;
        std::filesystem::path dir;
        bool html = false;
        std::shared_ptr<const UniqueFd> root;  // the folder, open for the program's life
        std::shared_ptr<const SmallFiles> small;  // its small files, in memory (page folders)
    };

    class Intake;
    // The request's path and query as sent, and the route they lead to (none
    // for a static folder, 404 or 405).
    struct Target {
        std::string_view raw_path, raw_query;
        std::string path;  // percent-decoded
    };
    static Target target_of(const Incoming& in);
    const Route* route_for(const Incoming& in, std::string_view raw_path, PathParams* params) const;
    // The answer of a handler's step: its reply, or the answer of the error
    // it raised (HttpError, InputError; anything else escapes).
    static Outgoing handled(std::function<Reply()> call, const Incoming& in);
    // The same under the cache rule; whatever else escapes is reported and
    // answered with the plain 500. For the steps that answer after the
    // handler has returned.
    static Outgoing answer_of(std::function<Reply()> call, const Incoming& in, const std::string& path);
    // What the transport calls for a handler that answers later.
    static std::function<void(SendAnswer)> answer_later(std::function<void(Answer)> start, const Incoming& in,
                                                        const std::string& path);

    Outgoing dispatch(const Incoming& in, std::string_view raw_path, std::string_view raw_query,
                      const std::string& path, BodyState& body) const;
    Outgoing run_route(const Route& route, PathParams params, const Incoming& in, std::string_view raw_query,
                       const std::string& path, BodyState& body) const;
    Outgoing serve_static(const Incoming& in, std::string_view raw_path, std::string_view raw_query,
                          const std::string& path) const;
    Outgoing serve_mount(const Mount& m, const Incoming& in, std::string_view raw_path, std::string_view raw_query,
                         std::string_view rest) const;
    static Outgoing reply_answer(Reply reply, const Incoming& in);

    std::string title_;
    std::string version_;
    std::vector<Route> routes_;
    std::vector<Mount> mounts_;
};

}  // namespace varnick::server
