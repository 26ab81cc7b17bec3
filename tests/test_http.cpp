/*
 * Runs the HTTP client against a local TLS server and checks fetching, downloading to a file,
 * refusals and the endpoint overrides. The overrides are shared state, so the test that sets one
 * also clears it.
 */
#include <gtest/gtest.h>

#include "tests/support/local_server.hpp"
#include "tests/support/test_support.hpp"
#include "varnick/platform/http.hpp"

using namespace varnick;
using namespace varnick::test;

TEST(Http, GetAndDownloadOverVerifiedTls) {
    LocalServer srv(true);
    srv.server().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("{\"ok\":true}", "application/json");
    });
    srv.start();
    HttpOptions opts;
    // The server's certificate is vouched for by the test CA, so verification passes only when the
    // client is told about that CA.
    opts.ca_file = test_ca().ca_cert.string();
    HttpResponse r = http_get(srv.base() + "/hello", opts);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"ok\":true}");
    EXPECT_EQ(r.content_type, "application/json");

    TempDir dir;
    uint64_t seen = 0;
    opts.progress = [&](uint64_t got, uint64_t) { seen = got; return true; };
    EXPECT_EQ(http_download(srv.base() + "/hello", dir / "f", opts), 200);
    EXPECT_EQ(read_text(dir / "f"), "{\"ok\":true}");
    // The last progress report must equal the whole body: {"ok":true} is 11 bytes.
    EXPECT_EQ(seen, 11u);
}

TEST(Http, RefusesAnUntrustedCertificateAndForeignSchemes) {
    LocalServer srv(true);
    srv.server().Get("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
    srv.start();
    // The system store does not know the test CA: the request must fail.
    EXPECT_THROW(http_get(srv.base() + "/x"), std::runtime_error);
    EXPECT_THROW(http_get("file:///etc/passwd"), std::runtime_error);
}

TEST(Http, EndpointsCanBePointedAtLocalPeers) {
    EXPECT_EQ(endpoint("kick_api", "https://example.invalid"), "https://example.invalid");
    set_endpoint("kick_api", "http://127.0.0.1:9");
    // Once set, the override wins over the fallback passed in.
    EXPECT_EQ(endpoint("kick_api", "https://example.invalid"), "http://127.0.0.1:9");
    clear_endpoints();
    // Escaping works on UTF-8 bytes, so é becomes two escapes, and the slash is escaped too.
    EXPECT_EQ(url_encode("a b/é"), "a%20b%2F%C3%A9");
}
