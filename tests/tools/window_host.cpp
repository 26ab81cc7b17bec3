// Opens the program's window through the window module, as start-up does,
// on a small test page served from 127.0.0.1, for the window tests.
//
//   window_host --module PATH --port-file FILE [--log FILE] [--calls-outside]
//
// Routes of its server:
//   GET  /                       the test page (title bar with its own controls,
//                                a resize grip, a file button, a download link)
//   GET  /file                   the download: kDownloadText as "Night Stream.mp4"
//   POST /report                 the page reports what its bridge calls answered,
//                                and its size whenever it changes
//   GET  /reports                those reports, in order, as a JSON list
//   POST /api/window/{action}    the window actions through the window hook, as
//                                the web API calls it ("hit" for "drag")
//   GET  /state                  {"max": the bridge's maximize flag}
// The port is written to the port file once the server answers.
// --calls-outside calls every window action through the hook before the
// window is created and again after it has closed.
// Exit: 0 once the window has closed; 1, with the message on standard error,
// when the window cannot be opened.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/local_server.hpp"
#include "varnick/json.hpp"
#include "varnick/log.hpp"
#include "varnick/platform/window_api.hpp"
#include "varnick/platform/window_loader.hpp"

namespace fs = std::filesystem;
using varnick::Json;

namespace {

constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>window test page</title>
<style>
  html, body { margin: 0; height: 100%; overflow: hidden; background: #1b1a1c; font: 14px sans-serif; }
  #bar { position: fixed; left: 0; top: 0; right: 0; height: 40px; background: #2b6cb0; }
  #bar button { position: absolute; top: 0; width: 40px; height: 40px; border: 0; margin: 0; padding: 0; }
  #min { right: 80px; background: #d69e2e; }
  #max { right: 40px; background: #805ad5; }
  #close { right: 0; background: #c53030; }
  #content { position: fixed; left: 0; top: 40px; right: 0; bottom: 0; background: #38a169; }
  #pick { position: absolute; left: 20px; top: 20px; width: 120px; height: 40px; border: 0; background: #dd6b20; }
  #download { position: absolute; left: 20px; top: 80px; width: 120px; height: 40px; background: #3182ce; }
  #grip { position: fixed; right: 0; bottom: 0; width: 24px; height: 24px; background: #e53e3e; }
</style></head>
<body>
<div id="bar"><button id="min"></button><button id="max"></button><button id="close"></button></div>
<div id="content"><button id="pick"></button><a id="download" href="/file" download></a></div>
<div id="grip"></div>
<script>
  function report(what, value) {
    return fetch('/report', {method: 'POST', headers: {'Content-Type': 'application/json'},
                             body: JSON.stringify({what: what, value: value === undefined ? null : value})});
  }
  function settle(what, promise) {
    promise.then(function (v) { report(what, v); }, function (e) { report(what + '-error', String(e)); });
  }
  var bar = document.getElementById('bar');
  bar.addEventListener('mousedown', function (e) {
    if (e.button === 0 && e.target === bar) settle('drag', window.api.drag());
  });
  var content = document.getElementById('content');
  content.addEventListener('mousedown', function (e) { if (e.target === content) report('press', [e.screenX, e.screenY]); });
  document.getElementById('grip').addEventListener('mousedown', function (e) {
    if (e.button === 0) settle('resize', window.api.drag(17));
  });
  document.getElementById('min').addEventListener('click', function () { settle('minimize', window.api.minimize()); });
  document.getElementById('max').addEventListener('click', function () { settle('toggle_max', window.api.toggle_max()); });
  document.getElementById('close').addEventListener('click', function () { settle('close', window.api.close()); });
  document.getElementById('pick').addEventListener('click', function () { settle('pick', window.api.pick_file()); });
  window.addEventListener('load', function () {
    report('size', [window.innerWidth, window.innerHeight]).then(function () {
      report('ready', window.api ? Object.keys(window.api) : null);
    });
  });
  window.addEventListener('resize', function () { report('size', [window.innerWidth, window.innerHeight]); });
  window.addEventListener('lumaret-download', function (e) { report('download', e.detail); });
</script>
</body></html>
)HTML";

constexpr const char* kDownloadText = "the clip's bytes\n";

std::mutex hook_mu;
varnick::BridgeHandler hook;  // empty until the window module is loaded

bool call_hook(const std::string& action, const std::vector<Json>& args) {
    varnick::BridgeHandler h;
    {
        std::lock_guard<std::mutex> lock(hook_mu);
        h = hook;
    }
    if (!h) return false;
    h(action, args);
    return true;
}

void calls_outside_the_window() {
    call_hook("minimize", {});
    call_hook("toggle_max", {});
    call_hook("close", {});
    call_hook("drag", {Json(2)});
}

[[noreturn]] void leave(int status) {
    varnick::flush_log();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
    fs::path module, port_file, log_file;
    bool calls_outside = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--module" && i + 1 < argc)
            module = argv[++i];
        else if (a == "--port-file" && i + 1 < argc)
            port_file = argv[++i];
        else if (a == "--log" && i + 1 < argc)
            log_file = argv[++i];
        else if (a == "--calls-outside")
            calls_outside = true;
        else {
            std::fprintf(stderr, "window_host: unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    if (!log_file.empty()) varnick::open_log_file(log_file);
    auto state = std::make_shared<varnick::WindowState>();

    std::mutex reports_mu;
    Json reports = Json::array();
    varnick::test::LocalServer server;
    auto& srv = server.server();
    srv.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content(kPage, "text/html"); });
    srv.Get("/file", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Disposition", "attachment; filename=\"Night Stream.mp4\"");
        res.set_content(kDownloadText, "video/mp4");
    });
    srv.Post("/report", [&](const httplib::Request& req, httplib::Response& res) {
        Json r = Json::parse(req.body, nullptr, false);
        std::lock_guard<std::mutex> lock(reports_mu);
        reports.push_back(r);
        res.set_content("{}", "application/json");
    });
    srv.Get("/reports", [&](const httplib::Request&, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(reports_mu);
        res.set_content(reports.dump(), "application/json");
    });
    srv.Get("/state", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(Json{{"max", state->max.load()}}.dump(), "application/json");
    });
    srv.Post(R"(/api/window/([^/]+))", [](const httplib::Request& req, httplib::Response& res) {
        std::string action = req.matches[1];
        if (action != "minimize" && action != "toggle_max" && action != "close" && action != "drag") {
            res.status = 404;
            return;
        }
        std::vector<Json> args;
        if (action == "drag") {
            int hit = 2;
            if (req.has_param("hit")) hit = std::atoi(req.get_param_value("hit").c_str());
            args.push_back(varnick::is_drag_hit(hit) ? hit : 2);
        }
        if (!call_hook(action, args)) {
            res.status = 404;
            return;
        }
        res.set_content(R"({"ok":true})", "application/json");
    });
    server.start();
    {
        fs::path tmp = port_file.string() + ".tmp";
        std::ofstream(tmp) << server.port() << "\n";
        fs::rename(tmp, port_file);
    }

    std::shared_ptr<varnick::NativeWindow> window;
    try {
        window = varnick::load_window(module);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        leave(1);
    }
    {
        std::lock_guard<std::mutex> lock(hook_mu);
        hook = varnick::window_action_hook(window, state);
    }
    if (calls_outside) calls_outside_the_window();
    try {
        window->create(varnick::window_options(server.base() + "/"), varnick::window_action_hook(window, state));
        window->run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        leave(1);
    }
    if (calls_outside) calls_outside_the_window();
    varnick::logger("root")->info("window closed, max {}", state->max.load());
    leave(0);
}
