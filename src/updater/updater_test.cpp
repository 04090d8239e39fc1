// The update check, download and install against a local HTTPS server with
// a test CA, signatures from the real minisign tool, and an install program
// stand-in that records its arguments.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "runtime/runtime.hpp"
#include "testing/http_server.hpp"
#include "testing/test_ca.hpp"
#include "updater/manifest.hpp"
#include "updater/test_support.hpp"
#include "updater/updater.hpp"
#include "updater/version.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zefo::updater;
using namespace zefo::updater::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Drives the coroutine to completion with block_on, allowing it at most 60 seconds; an empty
// result means it did not finish, and the exception turns that into a failing test rather than a
// hung suite.
template <class T>
T run(zefo::rt::Task<T> task) {
    auto out = zefo::rt::block_on(std::move(task), 60s);
    if (!out) throw std::runtime_error("the task did not finish in time");
    return std::move(*out);
}

// Returns the permission bits as octal text, e.g. owner read and write only (0600) gives "600"; st
// starts zeroed, so a path that cannot be stat'ed gives "0". The buffer holds the four octal
// digits of 07777 plus the terminator.
std::string mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    char buf[8];
    std::snprintf(buf, sizeof buf, "%o", st.st_mode & 07777);
    return buf;
}

// Keeps suite-wide state in statics built once: the CA, two key pairs, the payload and its
// signatures. Each test gets its own work folder, a fresh TLS server and settings pointed at both;
// the tests and serve() share body_ to choose what the server answers.
class Updater : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The folder name carries the process id, so separate test processes do not share files;
        // remove_all clears what an earlier run with the same id left behind.
        root_ = fs::temp_directory_path() / ("zefo-updater-test-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        // The CA's certificate becomes SSL_CERT_FILE on the next line, so the updater's TLS client
        // accepts the local server's certificate; it must be set before any request is made.
        ca_ = new zefo::testing::TestCa();
        ::setenv("SSL_CERT_FILE", ca_->write_to(root_ / "ca").ca_cert.c_str(), 1);
        key_ = new MinisignKey(root_ / "keys", "ours");
        other_ = new MinisignKey(root_ / "keys", "theirs");
        // 200,000 bytes of 'p' with every seventh byte a letter (index 0 'a', 7 'h', 14 'o'), so
        // the payload is not one repeated byte.
        payload_ = std::string(200'000, 'p');
        for (std::size_t i = 0; i < payload_.size(); i += 7) payload_[i] = char('a' + i % 26);
        write_text(root_ / "payload.deb", payload_);
        // The second argument is false for the normal signature and true for the one kept as
        // legacy_signature_; all three signatures cover the same file.
        signature_ = key_->sign(root_ / "payload.deb", false);
        legacy_signature_ = key_->sign(root_ / "payload.deb", true);
        // Valid minisign text from the other key, used where the error must name a key mismatch
        // rather than bad text.
        other_signature_ = other_->sign(root_ / "payload.deb", false);
    }
    // Deletes the objects SetUpTestSuite made with new, then removes every test's files under the
    // root.
    static void TearDownTestSuite() {
        delete ca_;
        delete key_;
        delete other_;
        fs::remove_all(root_);
    }

    void SetUp() override {
        // Names the work folder after the running test, so downloads_empty() sees only this test's
        // downloads.
        work_ = root_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(work_ / "downloads");
        // Each connection serves one request, and every request goes through serve().
        server_ = std::make_unique<zefo::testing::HttpServer>(
            [this](const zefo::testing::Request& r, zefo::testing::Connection& c) { serve(r, c); },
            zefo::testing::ServerOptions().with_tls(ca_->server()).one_request_per_connection());
        settings_.endpoints = {server_->url("/zefo/latest/latest.json")};
        settings_.pubkey = key_->pubkey_base64();
        settings_.current_version = "3.3.0";
        // Downloads go into the test's own folder in place of the temporary folder, so leftovers
        // can be checked.
        settings_.download_parent = work_ / "downloads";
        // Shortens the read time-out from its 60 s default.
        settings_.read_timeout = 5s;
    }
    // Stops the server before the fixture's fields, which its handler reads, go away.
    void TearDown() override { server_.reset(); }

    // The manifest: "version" and the platform entries given.
    static std::string manifest(const std::string& version, const std::string& key, const std::string& url,
                                const std::string& signature) {
        // nlohmann::json keeps keys sorted, so the dumped text always lists them in one order;
        // tests compare raw_json against it byte for byte.
        nlohmann::json m = {{"version", version}, {"notes", "Notas"}, {"pub_date", "2026-12-01T10:00:00Z"}};
        m["platforms"][key] = {{"url", url}, {"signature", signature}};
        return m.dump();
    }

    // Runs on the server's side; answers by path, and for the manifest, /echo and the redirect it
    // uses the current body_.
    void serve(const zefo::testing::Request& r, zefo::testing::Connection& c) {
        const std::string& t = r.target;
        if (t == "/zefo/latest/latest.json") return (void)c.respond(200, "OK", body_, "Content-Type: application/json\r\n");
        if (t == "/204") return (void)c.respond(204, "No Content", "");
        if (t == "/404") return (void)c.respond(404, "Not Found", "no");
        if (t == "/500") return (void)c.respond(500, "Internal Server Error", "boom");
        if (t == "/html") return (void)c.respond(200, "OK", "<html><body>hi</body></html>", "Content-Type: text/html\r\n");
        // rfind(..., 0) == 0 is a prefix test, so any path under /echo returns body_, which lets
        // the placeholder test see the filled-in address.
        if (t.rfind("/echo", 0) == 0) return (void)c.respond(200, "OK", body_);
        if (t == "/payload.deb") return (void)c.respond(200, "OK", payload_);
        // body_ holds the redirect's target address here, not a manifest.
        if (t == "/redirect") return (void)c.respond(302, "Found", "", "Location: " + body_ + "\r\n");
        // /endless pushes 64 KiB blocks, /slow one byte every 100 ms; both stop when the server is
        // stopping or a write fails because the client hung up.
        if (t == "/endless" || t == "/slow") {
            // No Content-Length: the body runs until the client stops reading.
            if (!c.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) return;
            std::string block(64 * 1024, 'x');
            while (!c.stopping() && c.write(t == "/slow" ? "x" : block))
                if (t == "/slow") std::this_thread::sleep_for(100ms);
            return;
        }
        // Any other path gets an empty 404.
        c.respond(404, "Not Found", "");
    }

    zefo::Expected<std::optional<Update>> check_with(CheckOptions options = {}) { return run(check(settings_, std::move(options))); }

    // A found update as check would give it, aimed at a path on this server, with the signature
    // chosen by the test.
    Update update_for(const std::string& path, const std::string& signature) {
        Update u;
        u.current_version = "3.3.0";
        u.version = "3.4.0";
        u.url = server_->url(path);
        u.signature = signature;
        return u;
    }

    // Events go into the caller's vector, or into a local one that is dropped; the lambda holds a
    // pointer to it, which works because run waits until download finishes.
    zefo::Expected<std::shared_ptr<Download>> download_of(const Update& u, std::vector<nlohmann::json>* events = nullptr,
                                                   DownloadOptions options = {}) {
        std::vector<nlohmann::json> ignored;
        auto* sink = events ? events : &ignored;
        return run(download(settings_, u, std::move(options), [sink](const nlohmann::json& e) { sink->push_back(e); }));
    }

    // True when no private folder is left in the test's downloads folder.
    bool downloads_empty() const { return fs::is_empty(work_ / "downloads"); }

    static inline fs::path root_;
    static inline zefo::testing::TestCa* ca_ = nullptr;
    static inline MinisignKey* key_ = nullptr;
    static inline MinisignKey* other_ = nullptr;
    static inline std::string payload_, signature_, legacy_signature_, other_signature_;
    fs::path work_;
    std::unique_ptr<zefo::testing::HttpServer> server_;
    Settings settings_;
    std::string body_;
};

// An equal, older or pre-release version gives a null answer; 3.3.0-rc.1 sorts below 3.3.0.
// Downgrades allow the older one. Both target keys are accepted, and a manifest with no platforms
// but url and signature at the top level also works.
TEST_F(Updater, CheckOffersOnlyANewerVersionForThisTarget) {
    struct Case {
        const char* name;
        std::string body;
        bool downgrades;
        std::optional<std::string> offered;  // nullopt: null answer
    } cases[] = {
        {"newer", manifest("3.4.0", "linux-x86_64", "u", "s"), false, "3.4.0"},
        {"equal", manifest("3.3.0", "linux-x86_64", "u", "s"), false, std::nullopt},
        {"older", manifest("3.2.9", "linux-x86_64", "u", "s"), false, std::nullopt},
        {"older with downgrades", manifest("3.2.9", "linux-x86_64", "u", "s"), true, "3.2.9"},
        {"pre-release of the running version", manifest("3.3.0-rc.1", "linux-x86_64", "u", "s"), false, std::nullopt},
        {"the deb key", manifest("4.0.0", "linux-x86_64-deb", "u", "s"), false, "4.0.0"},
        {"top-level pair", R"({"version":"3.3.1","url":"u","signature":"s"})", false, "3.3.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        body_ = c.body;
        CheckOptions options;
        options.allow_downgrades = c.downgrades;
        auto found = check_with(options);
        ASSERT_TRUE(found) << found.error();
        ASSERT_EQ(found->has_value(), c.offered.has_value());
        // A null answer carries nothing more to compare.
        if (!c.offered) continue;
        EXPECT_EQ((*found)->version, *c.offered);
        EXPECT_EQ((*found)->current_version, "3.3.0");
        EXPECT_EQ((*found)->url, "u");
        // The bodies are compact dumps, so re-dumping the ordered raw_json gives back the exact
        // text only if the keys kept their received order.
        EXPECT_EQ((*found)->raw_json.dump(), c.body);  // as received, keys in their order
    }
    // The first key wins when both are there.
    nlohmann::json both = nlohmann::json::parse(manifest("3.4.0", "linux-x86_64-deb", "deb", "s"));
    // The manifest now has both target keys with different URLs; "plain" is expected, so
    // linux-x86_64 is chosen over the deb key.
    both["platforms"]["linux-x86_64"] = {{"url", "plain"}, {"signature", "s"}};
    body_ = both.dump();
    auto found = check_with();
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->url, "plain");
    // date comes from pub_date and body from notes.
    EXPECT_EQ((*found)->date, "2026-12-01T10:00:00Z");
    EXPECT_EQ((*found)->body, "Notas");
    auto requests = server_->requests();
    ASSERT_FALSE(requests.empty());
    // No caller headers were given, so this Accept value is the default sent with the manifest
    // request.
    EXPECT_EQ(requests.back().header("accept"), "application/json");
}

// An empty expected text means a null answer. Several paths are endpoints tried in order: after a
// 404 the /echo manifest is read, and its equal version gives null.
TEST_F(Updater, CheckFailuresCarryTheirTexts) {
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        std::string body;
        std::string expected;  // "" = null answer
    } cases[] = {
        {"204", {"/204"}, "", ""},
        {"404", {"/404"}, "", "Could not fetch a valid release JSON from the remote"},
        {"500", {"/500"}, "", "Could not fetch a valid release JSON from the remote"},
        {"404 then a manifest", {"/404", "/echo"}, manifest("3.3.0", "linux-x86_64", "u", "s"), ""},
        {"html", {"/html"}, "", "failed to deserialize update response: "},
        {"never-ending manifest", {"/endless"}, "", "Could not fetch a valid release JSON from the remote"},
        {"no version", {"/echo"}, R"({"platforms":{}})", "failed to deserialize update response: missing field `version`"},
        {"bad version", {"/echo"}, R"({"version":"v3","platforms":{}})", "failed to deserialize update response: invalid version"},
        {"bad date", {"/echo"}, R"({"version":"4.0.0","pub_date":"yesterday","platforms":{}})",
         "invalid value for `pub_date`: "},
        // Two million levels under the 4 MiB cap: refused before any value is built.
        {"nested deeply", {"/echo"},
         R"({"version":"4.0.0","notes":)" + std::string(2000000, '[') + std::string(2000000, ']') + "}",
         "failed to deserialize update response: JSON nested deeper than 64 levels"},
        {"darwin only", {"/echo"}, manifest("4.0.0", "darwin-aarch64", "u", "s"),
         "the platform `linux-x86_64` was not found in the response `platforms` object, nor were any of: "
         "`linux-x86_64-deb`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        body_ = c.body;
        // Each case replaces the endpoint list, so no endpoint carries over from the previous
        // case.
        settings_.endpoints.clear();
        for (const auto& p : c.paths) settings_.endpoints.push_back(server_->url(p));
        auto found = check_with();
        if (c.expected.empty()) {
            ASSERT_TRUE(found) << found.error();
            EXPECT_FALSE(found->has_value());
        } else {
            // StartsWith is used because some texts end with the parser's detail.
            ASSERT_FALSE(found);
            EXPECT_THAT(found.error().message, StartsWith(c.expected));
        }
    }
}

// A plain-http endpoint is refused with this exact text, and the test server gets no request.
TEST_F(Updater, HttpEndpointsAreRefusedWithoutAnyRequest) {
    settings_.endpoints = {"http://127.0.0.1:9/zefo/latest/latest.json"};
    auto found = check_with();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), "The configured updater endpoint must use a secure protocol like `https`.");
    EXPECT_TRUE(server_->requests().empty());
}

// The https /redirect answers 302 to a plain-http address serving a newer manifest; the check must
// fail, and accepted() == 0 shows the plain server got no connection.
TEST_F(Updater, RedirectsToPlainHttpAreNotFollowed) {
    // A plain-http server with a valid manifest that an https endpoint points to.
    const std::string offered = manifest("9.0.0", "linux-x86_64", "u", "s");
    zefo::testing::HttpServer plain(
        [&](const zefo::testing::Request&, zefo::testing::Connection& c) { c.respond(200, "OK", offered); });
    body_ = plain.url("/latest.json");
    settings_.endpoints = {server_->url("/redirect")};
    auto found = check_with();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), "Could not fetch a valid release JSON from the remote");
    EXPECT_EQ(plain.accepted(), 0);
}

// A field left out keeps base's value, so insecure_transport stays false; a missing pubkey is an
// error naming the field.
TEST(UpdaterSettings, ReadFromThePluginSettings) {
    Settings base;
    auto read = read_settings({{"endpoints", {"https://a/x.json", "https://b/y.json"}}, {"pubkey", "KEY"}}, base);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->endpoints, (std::vector<std::string>{"https://a/x.json", "https://b/y.json"}));
    EXPECT_EQ(read->pubkey, "KEY");
    EXPECT_FALSE(read->insecure_transport);
    auto missing = read_settings({{"endpoints", nlohmann::json::array()}}, base);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "missing field `pubkey`");
}

// The target placeholder becomes the os ("linux"), and the percent-encoded braces around
// current_version are filled in as well. Caller headers are sent, and the caller's Accept replaces
// the default one.
TEST_F(Updater, EndpointPlaceholdersAndCallerHeaders) {
    settings_.endpoints = {server_->url("/echo/{{target}}/{{arch}}/%7B%7Bcurrent_version%7D%7D/{{bundle_type}}")};
    body_ = manifest("3.3.0", "linux-x86_64", "u", "s");
    CheckOptions options;
    options.headers = {{"Accept", "application/vnd.zefo+json"}, {"X-Zefo", "1"}};
    ASSERT_TRUE(check_with(options));
    auto r = server_->requests().back();
    EXPECT_EQ(r.target, "/echo/linux/x86_64/3.3.0/deb");
    EXPECT_EQ(r.header("accept"), "application/vnd.zefo+json");
    EXPECT_EQ(r.header("x-zefo"), "1");
}

TEST_F(Updater, DownloadVerifiesAndKeepsAPrivatePackage) {
    // The same package is accepted with the normal, the legacy and the base64-encoded normal
    // signature text.
    for (const std::string& sig : {signature_, legacy_signature_, zefo::base64_encode(signature_)}) {
        std::vector<nlohmann::json> events;
        auto got = download_of(update_for("/payload.deb", sig), &events);
        ASSERT_TRUE(got) << got.error();
        const fs::path& file = package_path(**got);
        EXPECT_EQ(read_text(file), payload_);
        EXPECT_EQ(file.filename(), "zefo-desktop-update.deb");
        // The package is readable by its owner only, and its folder is the owner's only.
        EXPECT_EQ(mode_of(file), "600");
        EXPECT_EQ(mode_of(file.parent_path()), "700");
        ASSERT_GE(events.size(), 3u);
        // Started carries the full length, 200,000, because /payload.deb is answered with a
        // Content-Length.
        EXPECT_EQ(events.front(), (nlohmann::json{{"event", "Started"}, {"data", {{"contentLength", payload_.size()}}}}));
        EXPECT_EQ(events.back(), (nlohmann::json{{"event", "Finished"}}));
        std::size_t sum = 0;
        // Every event between the first and the last must be Progress, and their chunk lengths
        // must add up to the payload's size.
        for (std::size_t i = 1; i + 1 < events.size(); ++i) {
            EXPECT_EQ(events[i]["event"], "Progress");
            sum += events[i]["data"]["chunkLength"].get<std::size_t>();
        }
        EXPECT_EQ(sum, payload_.size());
        // got was the only copy of the Download, so resetting it must remove the private folder at
        // once.
        got->reset();  // the last copy removes the private folder
        EXPECT_TRUE(downloads_empty());
    }
}

TEST_F(Updater, FailedDownloadsLeaveNothingBehind) {
    // 1 << 20 is 1,048,576, the number quoted in the never-ending case's error.
    settings_.size_limit = 1 << 20;
    struct Case {
        const char* name;
        std::string path;
        std::string signature;
        std::optional<std::chrono::milliseconds> timeout;
        std::string expected;
    } cases[] = {
        {"another key", "/payload.deb", other_signature_, {}, "the signature was made with another key"},
        {"garbled signature", "/payload.deb", "garbage", {}, "the update signature is not valid minisign text"},
        {"404", "/404", signature_, {}, "failed to download the update: the server answered 404 Not Found"},
        {"never-ending", "/endless", signature_, {}, "the update is larger than the limit of 1048576 bytes"},
        {"slow", "/slow", signature_, 1500ms, "failed to download the update: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DownloadOptions options;
        options.timeout = c.timeout;
        auto started = std::chrono::steady_clock::now();
        auto got = download_of(update_for(c.path, c.signature), nullptr, options);
        ASSERT_FALSE(got);
        EXPECT_THAT(got.error().message, StartsWith(c.expected));
        EXPECT_TRUE(downloads_empty());
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    }
    // A tampered package: signed bytes, then other bytes served.
    write_text(work_ / "changed.deb", payload_ + "!");
    // The signature covers the payload plus "!" while the server sends the payload alone, so the
    // bytes arrive but do not match.
    auto got = download_of(update_for("/payload.deb", key_->sign(work_ / "changed.deb", false)));
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message, StartsWith("the signature does not match the file"));
    EXPECT_TRUE(downloads_empty());
}

TEST_F(Updater, InstallHandsTheVerifiedPackageToTheInstallProgram) {
    const fs::path record = work_ / "record.txt";
    const fs::path standin = work_ / "installer";
    // Records its arguments and a copy of the package it was given.
    write_text(standin, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + "'\n"
                        "for a; do last=\"$a\"; done\ncp \"$last\" '" + (work_ / "seen.deb").string() + "'\n"
                        "[ -z \"$FAIL\" ] || { echo 'E: dpkg was interrupted' >&2; exit 100; }\n");
    fs::permissions(standin, fs::perms::owner_all);
    settings_.install_command = {standin.string(), "install", "-y", "--reinstall", "<file>"};

    Update u = update_for("/payload.deb", signature_);
    auto got = download_of(u);
    ASSERT_TRUE(got) << got.error();
    auto done = run(install(settings_, u, **got));
    ASSERT_TRUE(done) << done.error();
    // $@ holds the arguments only, so the record shows them in order, ending with the package
    // path.
    EXPECT_EQ(read_text(record), "install\n-y\n--reinstall\n" + package_path(**got).string() + "\n");
    EXPECT_EQ(read_text(work_ / "seen.deb"), payload_);

    ::setenv("FAIL", "1", 1);
    auto failed = run(install(settings_, u, **got));
    ::unsetenv("FAIL");
    ASSERT_FALSE(failed);
    // The error gives the exit code followed by the program's stderr text.
    EXPECT_EQ(failed.error(), "the installer failed with exit code 100: E: dpkg was interrupted");

    // A program named without its path is never looked up.
    const auto installer = settings_.install_command;
    // A bare program name is refused before anything is run.
    settings_.install_command = {"installer", "<file>"};
    auto relative = run(install(settings_, u, **got));
    ASSERT_FALSE(relative);
    EXPECT_THAT(relative.error().message, HasSubstr("not an absolute path"));
    settings_.install_command = installer;

    // A package changed after its download never reaches the program.
    fs::remove(record);
    // The package is made writable by its owner and rewritten with extra bytes; install verifies
    // again, refuses, and the absent record shows the program never ran.
    fs::permissions(package_path(**got), fs::perms::owner_read | fs::perms::owner_write);
    write_text(package_path(**got), payload_ + "tail");
    auto changed = run(install(settings_, u, **got));
    ASSERT_FALSE(changed);
    EXPECT_THAT(changed.error().message, StartsWith("the signature does not match the file"));
    EXPECT_FALSE(fs::exists(record));

}

// A plain-http package address is refused before connecting, and an https redirect to it is not
// followed; each case leaves no folder, and the plain server accepts no connection.
TEST_F(Updater, DownloadsOverPlainHttpAreRefused) {
    zefo::testing::HttpServer plain(
        [&](const zefo::testing::Request&, zefo::testing::Connection& c) { c.respond(200, "OK", payload_); });
    body_ = plain.url("/payload.deb");
    for (const std::string& url : {plain.url("/payload.deb"), server_->url("/redirect")}) {
        SCOPED_TRACE(url);
        Update u = update_for("/payload.deb", signature_);
        u.url = url;
        auto got = download_of(u);
        ASSERT_FALSE(got);
        // The direct http address gets the updater's own text; the redirect gets the transfer
        // library's text about an unsupported protocol.
        EXPECT_THAT(got.error().message, HasSubstr(url.rfind("http:", 0) == 0 ? "must use a secure protocol like `https`"
                                                                               : "Protocol \"http\" not supported"));
        EXPECT_TRUE(downloads_empty());
    }
    EXPECT_EQ(plain.accepted(), 0);
}

// The install command's privileged step runs while the user types a
// password; any process of the user may replace the downloaded file in that
// time. The installer must get the bytes that verified, or refuse.
TEST_F(Updater, TheInstallerGetsTheVerifiedBytesWhateverReplacesTheDownload) {
    const fs::path seen = work_ / "seen.deb", other = work_ / "other.deb";
    const fs::path prompt_up = work_ / "prompt-up", swapped = work_ / "swapped";
    write_text(other, "evil package bytes");
    // Plays pkexec: says the prompt is up, waits (at most 60 s) until the test
    // has swapped the file, then runs the rest as given.
    const fs::path prompt = work_ / "prompt";
    // Waits at most 6,000 rounds of 10 ms, 60 s, for the swapped marker, then execs the remaining
    // arguments.
    write_text(prompt, "#!/bin/sh\n: > '" + prompt_up.string() + "'\n"
                       "i=0; while [ ! -e '" + swapped.string() + "' ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done\n"
                       "exec \"$@\"\n");
    // Plays apt-get: may swap the user's file again, then keeps what it got.
    const fs::path apt = work_ / "apt-get";
    // With SWAP_AGAIN set it moves that file over the downloaded package before copying the file
    // it was given.
    write_text(apt, "#!/bin/sh\n[ -z \"$SWAP_AGAIN\" ] || mv -f \"$SWAP_AGAIN\" \"$DOWNLOADED\"\n"
                    "for a; do last=\"$a\"; done\ncp \"$last\" '" + seen.string() + "'\n");
    fs::permissions(prompt, fs::perms::owner_all);
    fs::permissions(apt, fs::perms::owner_all);
    fs::create_directories(work_ / "root");
    ::setenv("ZEFO_TEST_INSTALLER_PUBKEY", key_->pubkey_base64().c_str(), 1);
    ::setenv("ZEFO_TEST_INSTALLER_PROGRAM", apt.c_str(), 1);
    ::setenv("ZEFO_TEST_INSTALLER_WORK", (work_ / "root").c_str(), 1);
    settings_.install_command = {prompt.string(), TEST_INSTALLER, "<file>", "<signature>"};

    struct Case {
        const char* name;
        bool swap_at_prompt;  // else while the package installer runs
        bool installs;
    } cases[] = {{"swapped while the password is asked", true, false},
                 {"swapped while the package installer runs", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(seen);
        fs::remove(prompt_up);
        fs::remove(swapped);
        // rename moves other.deb away in each case, so it is written again before the case starts.
        write_text(other, "evil package bytes");
        Update u = update_for("/payload.deb", signature_);
        auto got = download_of(u);
        ASSERT_TRUE(got) << got.error();
        const fs::path downloaded = package_path(**got);
        ::setenv("DOWNLOADED", downloaded.c_str(), 1);
        if (c.swap_at_prompt) ::unsetenv("SWAP_AGAIN");
        else ::setenv("SWAP_AGAIN", other.c_str(), 1);
        std::thread swapper([&] {
            for (int i = 0; i < 6000 && !fs::exists(prompt_up); ++i) std::this_thread::sleep_for(10ms);
            if (c.swap_at_prompt) fs::rename(other, downloaded);
            write_text(swapped, "");
        });
        auto done = run(install(settings_, u, **got));
        // Joined before checking, so the thread has finished its swap and its marker.
        swapper.join();
        if (c.installs) {
            ASSERT_TRUE(done) << done.error();
            EXPECT_EQ(read_text(seen), payload_);
        } else {
            ASSERT_FALSE(done);
            EXPECT_THAT(done.error().message, HasSubstr("the signature does not match the file"));
            EXPECT_FALSE(fs::exists(seen)) << "the installer ran on: " << read_text(seen);
        }
        // In both cases the installer's work folder must be empty afterwards.
        EXPECT_TRUE(fs::is_empty(work_ / "root")) << "the installer's copy stayed";
    }
    // Clears the variables so later tests do not inherit them.
    for (const char* name : {"ZEFO_TEST_INSTALLER_PUBKEY", "ZEFO_TEST_INSTALLER_PROGRAM", "ZEFO_TEST_INSTALLER_WORK",
                             "DOWNLOADED", "SWAP_AGAIN"})
        ::unsetenv(name);
}

// Texts taken from the manifest are quoted with their control characters escaped, so each error
// stays one line.
TEST(Manifest, TheServersTextIsQuotedOnOneLine) {
    const struct {
        std::string body, expected;
    } cases[] = {
        {"{\"version\":\"1.0.0\\n\"}",
         "failed to deserialize update response: invalid version \"1.0.0\\n\": "
         "each of MAJOR, MINOR and PATCH must be a number without leading zeros"},
        {"{\"version\":\"1.0.0\\r\\n\\u0085x\"}",
         "failed to deserialize update response: invalid version \"1.0.0\\r\\n\\u0085x\": "
         "each of MAJOR, MINOR and PATCH must be a number without leading zeros"},
        {"{\"version\":\"4.0.0\",\"pub_date\":\"2026-12-01T10:00:00Z\\n\",\"platforms\":{}}",
         "invalid value for `pub_date`: expected a date and time like 2025-01-31T12:00:00Z, got "
         "\"2026-12-01T10:00:00Z\\n\""},
        {"{\"version\":\"4.0.0\",\"pub_date\":\"2026-02-30T10:00:00Z\\t\",\"platforms\":{}}",
         "invalid value for `pub_date`: no such date: \"2026-02-30T10:00:00Z\\t\""},
        {"{\"version\":\"4.0.0\",\"platforms\":{\"linux\\nx86_64\":1}}",
         "failed to deserialize update response: invalid type for `platforms.linux\\nx86_64`: expected an object"},
    };
    for (const auto& c : cases) {
        const auto read = parse_manifest(c.body);
        ASSERT_FALSE(read) << c.body;
        EXPECT_EQ(read.error().message, c.expected);
    }
}

// Fractional seconds, numeric offsets, a space in place of T, and a leap day in a leap year are
// accepted. A leap day in another year, month 13, hour 25, a missing time or offset, and trailing
// text are refused.
TEST(Versions, Dates) {
    for (const char* good : {"2026-12-01T10:00:00Z", "2024-02-29T23:59:59.123+03:00", "2026-01-01 00:00:00-01:30"})
        EXPECT_TRUE(check_rfc3339(good)) << good;
    for (const char* bad : {"2025-02-29T00:00:00Z", "2026-13-01T00:00:00Z", "2026-12-01", "2026-12-01T10:00:00",
                            "2026-12-01T25:00:00Z", "2026-12-01T10:00:00Zjunk"})
        EXPECT_FALSE(check_rfc3339(bad)) << bad;
}

}  // namespace
