// The updater's four commands and the progress channel from a real page
// under Xvfb, against a local HTTPS server, with minisign signatures and an
// install program stand-in that records its arguments.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "desktop/desktop.hpp"
#include "desktop/plugins/builtins.hpp"
#include "desktop/test_support.hpp"
#include "testing/http_server.hpp"
#include "testing/test_ca.hpp"
#include "updater/plugin.hpp"
#include "updater/test_support.hpp"
#include "testing/driven.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using namespace zefo;
using namespace zefo::updater::testing;

namespace {

// Page script. downloadWith resolves only once it has both the command's answer and the Finished
// event, since channel messages and the answer arrive separately; on failure it resolves at once
// with the error and the events so far. run performs the steps in a fixed order and sends
// everything to the "results" command; any uncaught rejection is sent as {failed}.
const char* kPage = R"(<!doctype html><html><body><script>
const z = window.__ZEFO__;
function downloadWith(cmd, rid) {
  const events = [];
  let finished;
  const done = new Promise((resolve) => { finished = resolve; });
  const ch = z.channel((m) => { events.push(m); if (m.event === 'Finished') finished(); });
  return z.invoke('plugin:updater|' + cmd, {rid: rid, onEvent: ch})
    .then((answer) => done.then(() => ({answer: answer, events: events})),
          (error) => ({error: error, events: events}));
}
async function run() {
  const r = {};
  const found = await z.invoke('plugin:updater|check');
  r.found = found;
  r.download = await downloadWith('download', found.rid);
  r.install = await z.invoke('plugin:updater|install', {updateRid: found.rid, bytesRid: r.download.answer});
  r.close = await z.invoke('plugin:resources|close', {rid: r.download.answer});
  try { await z.invoke('plugin:updater|install', {updateRid: found.rid, bytesRid: r.download.answer}); }
  catch (e) { r.afterClose = e; }
  r.both = await downloadWith('download_and_install', found.rid);
  const forged = await z.invoke('plugin:updater|check', {target: 'linux-x86_64-forged'});
  r.forged = await downloadWith('download_and_install', forged.rid);
  try { await z.invoke('plugin:updater|download', {rid: found.rid, onEvent: 'nope'}); } catch (e) { r.badChannel = e; }
  try { await z.invoke('plugin:updater|check', {proxy: 'http://127.0.0.1:1'}); } catch (e) { r.proxy = e; }
  try { await z.invoke('plugin:updater|check', {proxy: 'ftp://p:1'}); } catch (e) { r.badProxy = e; }
  return r;
}
run().then((r) => z.invoke('results', r), (e) => z.invoke('results', {failed: String(e)}));
</script></body></html>)";

TEST(UpdaterPage, FourCommandsFromARealPage) {
    const fs::path root = fs::temp_directory_path() / ("zefo-updater-gui-" + std::to_string(::getpid()));
    fs::remove_all(root);
    // The authority's CA certificate is written under root and set as SSL_CERT_FILE, so the
    // client's TLS check accepts the local server, whose certificate it issued.
    const zefo::testing::TestCa ca;
    ::setenv("SSL_CERT_FILE", ca.write_to(root / "ca").ca_cert.c_str(), 1);
    MinisignKey ours(root / "keys", "ours"), theirs(root / "keys", "theirs");
    const std::string payload(150'000, 'z');
    write_text(root / "zefo.deb", payload);
    // The same package signed by both keys; the signature made by theirs is offered under a
    // separate target.
    const std::string signature = ours.sign(root / "zefo.deb", false);
    const std::string forged = theirs.sign(root / "zefo.deb", false);

    std::string manifest;
    // The handler captures manifest by reference: the manifest needs the server's URL, so it is
    // filled after the server starts and before the page asks for it.
    zefo::testing::HttpServer server(
        [&](const zefo::testing::Request& r, zefo::testing::Connection& c) {
            // respond's result is cast to void so that every return in the lambda returns void.
            if (r.target == "/zefo/latest/latest.json") return (void)c.respond(200, "OK", manifest);
            if (r.target == "/zefo.deb") return (void)c.respond(200, "OK", payload);
            c.respond(404, "Not Found", "");
        },
        zefo::testing::ServerOptions().with_tls(ca.server()).one_request_per_connection());
    // 3.4.0 is newer than the running 3.3.0, so check offers it without allowDowngrades.
    json m = {{"version", "3.4.0"}, {"notes", "Novidades"}, {"pub_date", "2026-12-10T08:00:00Z"}};
    m["platforms"]["linux-x86_64"] = {{"url", server.url("/zefo.deb")}, {"signature", zefo::base64_encode(signature)}};
    // Same download address, but a signature made by the other key pair.
    m["platforms"]["linux-x86_64-forged"] = {{"url", server.url("/zefo.deb")}, {"signature", zefo::base64_encode(forged)}};
    manifest = m.dump();

    const fs::path record = root / "installs.txt";
    const fs::path standin = root / "installer";
    write_text(standin, "#!/bin/sh\nfor a; do last=\"$a\"; done\n"
                        "printf '%s %s\\n' \"$*\" \"$(wc -c < \"$last\")\" >> '" + record.string() + "'\n");
    // owner_all gives the owner execute permission, so the script can be spawned directly.
    fs::permissions(standin, fs::perms::owner_all);

    updater::Settings settings;
    settings.endpoints = {server.url("/zefo/latest/latest.json")};
    settings.pubkey = ours.pubkey_base64();
    settings.current_version = "3.3.0";
    settings.install_command = {standin.string(), "install", "<file>"};
    // Every download folder is made under this parent, which must be empty again when the test
    // ends.
    settings.download_parent = root / "downloads";
    fs::create_directories(settings.download_parent);
    auto plugin = updater::make_plugin(settings);

    desktop::testing::Recorder rec;
    desktop::App app(desktop::AppConfig{"com.zefo.UpdaterPageTest", "zefo"});
    app.protocol([](const desktop::ProtocolRequest&) {
        return desktop::ProtocolResponse{200, {{"Content-Type", "text/html; charset=utf-8"}}, kPage};
    });
    app.plugin(plugin);
    app.plugin(desktop::plugins::make_resources_plugin());
    // Returning false for any other command leaves it to the plugins.
    app.on_command([&](const desktop::Invoke& call) {
        if (call.command() != "results") return false;
        rec.push("results", call.args());
        call.resolve(nullptr);
        return true;
    });
    desktop::WindowConfig main;
    main.label = "main";
    app.window(main);

    EXPECT_EQ(zefo::testing::run_driven(app, [&](const desktop::AppHandle&) {
        // Waits up to 60 s for the page to send its results.
        auto got = rec.wait_for("results", 60s);
        ASSERT_TRUE(got);
        const json& r = *got;
        ASSERT_FALSE(r.contains("failed")) << r.dump();
        EXPECT_EQ(r["found"]["currentVersion"], "3.3.0");
        EXPECT_EQ(r["found"]["version"], "3.4.0");
        EXPECT_EQ(r["found"]["date"], "2026-12-10T08:00:00Z");
        EXPECT_EQ(r["found"]["body"], "Novidades");
        // rawJson must equal the manifest object as served.
        EXPECT_EQ(r["found"]["rawJson"], m);
        // Progress in order: Started, Progress adding up to the size, Finished.
        const json& events = r["download"]["events"];
        // At least Started, one Progress and Finished.
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(events.front(), json({{"event", "Started"}, {"data", {{"contentLength", payload.size()}}}}));
        EXPECT_EQ(events.back(), json({{"event", "Finished"}}));
        std::size_t sum = 0;
        // The Progress events lie between the first and the last event; their chunk lengths must
        // add up to the 150,000 bytes.
        for (std::size_t i = 1; i + 1 < events.size(); ++i) sum += events[i]["data"]["chunkLength"].get<std::size_t>();
        EXPECT_EQ(sum, payload.size());
        EXPECT_TRUE(r["install"].is_null());
        EXPECT_TRUE(r["close"].is_null());
        // Once closed, the handle resolves to nothing, and install answers with no_download's
        // text; dump() prints the rid as a bare number.
        EXPECT_EQ(r["afterClose"], "the handle " + r["download"]["answer"].dump() + " names no downloaded update");
        EXPECT_TRUE(r["both"]["answer"].is_null()) << r["both"].dump();
        // The key id is checked before the signature, so the forged download fails on the id and
        // is never installed.
        EXPECT_EQ(r["forged"]["error"].get<std::string>().rfind("the signature was made with another key", 0), 0u)
            << r["forged"].dump();
        EXPECT_EQ(r["badChannel"], "invalid args `onEvent` for command `download`: expected a channel");
        // A proxy is taken (here one that refuses the connection); a malformed one is refused.
        EXPECT_EQ(r["proxy"], "Could not fetch a valid release JSON from the remote");
        EXPECT_EQ(r["badProxy"], "invalid args `proxy` for command `check`: invalid proxy address `ftp://p:1`: "
                                 "the scheme must be http, https, socks4, socks4a, socks5 or socks5h");
    }), 0);

    // Two installs of the verified package; the forged one never arrived.
    const std::string installs = read_text(record);
    // One line for `install` and one for `download_and_install`; the forged download never reaches
    // the installer.
    EXPECT_EQ(std::count(installs.begin(), installs.end(), '\n'), 2) << installs;
    EXPECT_NE(installs.find("install " + (settings.download_parent).string()), std::string::npos) << installs;
    // wc printed the package's 150,000 bytes after the path.
    EXPECT_NE(installs.find(" 150000\n"), std::string::npos) << installs;
    // Every download folder is gone: released, installed-and-dropped, or
    // refused; the window's last handles went with it.
    EXPECT_TRUE(fs::is_empty(settings.download_parent));
    fs::remove_all(root);
}

}  // namespace
