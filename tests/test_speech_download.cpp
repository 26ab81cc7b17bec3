// Model downloads into the model cache, against a local HTTPS model hub.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "tests/support/local_server.hpp"
#include "tests/support/test_support.hpp"
#include "varnick/captions/model_cache.hpp"
#include "varnick/captions/whisper_engine.hpp"
#include "varnick/platform/http.hpp"
#include "varnick/platform/process.hpp"

using namespace varnick;
using namespace varnick::speech;
using varnick::test::LocalServer;
using varnick::test::TempDir;
namespace fs = std::filesystem;

namespace {

const std::string PATH = "/ggerganov/whisper.cpp/resolve/main/ggml-tiny.bin";

class SpeechDownloadTest : public ::testing::Test {
protected:
    // Two folders, so that cached_files sees just what the tested code has put into the cache, not
    // the generated source file.
    TempDir tmp_;
    TempDir cache_;
    std::string model_;  // bytes of a generated model
    std::string model_sha1_;
    LocalServer srv_{true};
    // Atomic because the handler runs on the server's threads while the test reads the count.
    std::atomic<int> requests_{0};

    void SetUp() override {
        const fs::path file = tmp_ / "model.bin";
        RunResult r = run_process({(varnick::test::tools_dir() / "make_whisper_model").string(), file.string()});
        ASSERT_EQ(r.code, 0) << r.err;
        std::ifstream in(file, std::ios::binary);
        model_.assign(std::istreambuf_iterator<char>(in), {});
        // The generated model does not have the published checksum of tiny, so tests hand this one
        // to fetch_model.
        model_sha1_ = sha1_file(file);
        set_model_dir(cache_.path());
        // Lets the HTTPS client accept the certificate of the local server, which no public
        // authority has signed.
        set_default_ca_file(varnick::test::test_ca().ca_cert.string());
    }
    void TearDown() override {
        // Stopped first, so that no request is being handled while the cache folder and endpoints
        // are reset.
        srv_.stop();
        set_model_dir({});
        clear_endpoints();
        set_default_ca_file("");
    }
    // Registers the route for PATH, starts the server and points the hub endpoint at it, so it has
    // to run before the first fetch. Requests are counted before the handler answers, failed ones
    // included.
    void serve(std::function<void(const httplib::Request&, httplib::Response&)> handler) {
        srv_.server().Get(PATH, [this, handler](const httplib::Request& req, httplib::Response& res) {
            ++requests_;
            handler(req, res);
        });
        srv_.start();
        set_endpoint("model_hub", srv_.base());
    }
    std::vector<std::string> cached_files() {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(cache_.path())) names.push_back(e.path().filename().string());
        // Directory order is unspecified; sorting makes the list comparable. A leftover temporary
        // file would show up here too.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(SpeechDownloadTest, GoodFileIsCachedAndNotFetchedAgain) {
    serve([this](const httplib::Request&, httplib::Response& res) {
        res.set_content(model_, "application/octet-stream");
    });
    fs::path p = fetch_model("tiny", model_sha1_);
    EXPECT_EQ(p, cache_ / "ggml-tiny.bin");
    EXPECT_EQ(sha1_file(p), model_sha1_);
    EXPECT_EQ(requests_, 1);
    EXPECT_EQ(fetch_model("tiny", model_sha1_), p);
    EXPECT_EQ(requests_, 1);
    EXPECT_EQ(cached_files(), (std::vector<std::string>{"ggml-tiny.bin"}));

    // The CPU form is made from it once, locally, and loads.
    fs::path q = cpu_model("tiny");
    EXPECT_EQ(q, cache_ / "ggml-tiny-q8_0.bin");
    EXPECT_LT(fs::file_size(q), fs::file_size(p));
    EXPECT_NO_THROW(load_model_file(q, false));
    EXPECT_EQ(requests_, 1);
}

TEST_F(SpeechDownloadTest, FailedDownloadsLeaveNothingBehind) {
    std::atomic<int> mode{0};
    serve([this, &mode](const httplib::Request&, httplib::Response& res) {
        switch (mode.load()) {
            case 0:  // a damaged copy
                // The length stays that of the real model, so a size check would pass and just the
                // checksum can tell.
                res.set_content(model_.substr(0, model_.size() - 10) + "0123456789", "application/octet-stream");
                break;
            case 1:  // the transfer breaks off half-way
                // The full size is announced but half is sent: the first call, at offset 0, writes
                // size / 2 bytes, and the second starts at that offset and returns false, which
                // ends the transfer early.
                res.set_content_provider(model_.size(), "application/octet-stream",
                                         [this](size_t offset, size_t, httplib::DataSink& sink) {
                                             if (offset >= model_.size() / 2) return false;
                                             sink.write(model_.data() + offset, model_.size() / 2);
                                             return true;
                                         });
                break;
            default:
                res.status = 404;
                res.set_content("not here", "text/plain");
        }
    });
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "does not match its published checksum"},
        {1, "Downloading the speech model \"tiny\" failed"},
        {2, "HTTP status 404"},
    };
    for (const auto& [m, expected] : cases) {
        mode = m;
        try {
            fetch_model("tiny", model_sha1_);
            ADD_FAILURE() << m;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
        }
        // Neither the final name nor a temporary one may remain, or a later call could take a
        // broken file for a cached model.
        EXPECT_TRUE(cached_files().empty()) << m;
    }
    // The published checksum is the one checked by default.
    mode = 0;
    EXPECT_THROW(fetch_model("tiny"), std::runtime_error);
    EXPECT_TRUE(cached_files().empty());
}

TEST_F(SpeechDownloadTest, OnlyPublishedSizesAreFetched) {
    serve([this](const httplib::Request&, httplib::Response& res) {
        res.set_content(model_, "application/octet-stream");
    });
    for (const std::string name : {"huge", "../tiny", "tiny/../../x", "", "tiny?x=1", "large-v1", "TINY"}) {
        try {
            fetch_model(name);
            ADD_FAILURE() << name;
        } catch (const std::runtime_error& e) {
            // This text, and not that of a failed download, shows that the name itself was refused
            // before it could become part of an address.
            EXPECT_NE(std::string(e.what()).find("Unknown speech model"), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(requests_, 0);
    // One checksum and the number of known models are pinned here, so a change to either has to be
    // made in both places.
    EXPECT_EQ(published_sha1("base"), "465707469ff3a37a2b9b8d8f89f2f99de7299dac");
    EXPECT_EQ(known_models().size(), 10u);
}

}  // namespace
