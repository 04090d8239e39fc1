// The relay scripts: the isolated-world half that makes the ipc: request and
// the page-side half inside `__ZEFO__.invoke`.

#include "desktop/relay.hpp"

namespace zefo::desktop::detail {

namespace {

constexpr std::string_view kWorldScript = R"JS((function () {
  var post = window.fetch.bind(window);
  function reply(id, ok, text) {
    var value = null;
    if (text) { try { value = JSON.parse(text); } catch (e) { value = text; } }
    window.dispatchEvent(new CustomEvent('zefo-relay-reply',
      { detail: JSON.stringify({ id: id, ok: ok, value: value }) }));
  }
  window.addEventListener('zefo-relay-call', function (event) {
    var call;
    try { call = JSON.parse(event.detail); } catch (e) { return; }
    if (!call || typeof call.cmd !== 'string' || typeof call.body !== 'string') return;
    post('ipc://localhost/' + encodeURIComponent(call.cmd), { method: 'POST', body: call.body }).then(
      function (answer) { return answer.text().then(function (text) { reply(call.id, answer.ok, text); }); },
      function (error) { reply(call.id, false, JSON.stringify(String(error))); });
  });
})();)JS";

// The event methods, CustomEvent, Promise and JSON are captured when the bridge loads, so later
// replacements by page scripts do not affect it. Pending calls wait in a prototype-less map under
// increasing ids; each entry is deleted when its reply settles it, and replies with unknown ids
// are ignored. Binary arguments are refused because only JSON strings cross to the relay.
constexpr std::string_view kClientCode = R"JS(
  var relayInvoke = location.protocol === APP_SCHEME ? null : (function () {
    var send = EventTarget.prototype.dispatchEvent, listen = EventTarget.prototype.addEventListener;
    var Custom = CustomEvent, P = Promise, stringify = JSON.stringify, parse = JSON.parse;
    var waiting = Object.create(null), last = 0;
    listen.call(window, 'zefo-relay-reply', function (event) {
      var answer;
      try { answer = parse(event.detail); } catch (e) { return; }
      var call = answer && waiting[answer.id];
      if (!call) return;
      delete waiting[answer.id];
      if (answer.ok) call.resolve(answer.value); else call.reject(answer.value);
    });
    return function (cmd, args) {
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args))
        return P.reject('binary arguments are not carried from this page');
      var body;
      try { body = stringify(args === undefined ? {} : args); } catch (e) { return P.reject(String(e)); }
      return new P(function (resolve, reject) {
        var id = ++last;
        waiting[id] = { resolve: resolve, reject: reject };
        send.call(window, new Custom('zefo-relay-call', { detail: stringify({ id: id, cmd: String(cmd), body: body }) }));
      });
    };
  })();
)JS";

}  // namespace

std::string relay_world_script() { return std::string(kWorldScript); }

std::string relay_client_code(std::string_view app_scheme) {
    std::string code(kClientCode);
    constexpr std::string_view mark = "APP_SCHEME";
    // The scheme is the app's own configuration: letters, digits, + - . only.
    code.replace(code.find(mark), mark.size(), "'" + std::string(app_scheme) + ":'");
    return code;
}

void add_relay_script(WebKitUserContentManager* manager) {
    const std::string source = relay_world_script();
    // Injecting at document start in every frame puts the relay's listener in place before page
    // scripts can send a call.
    WebKitUserScript* script =
        webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kRelayWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    // The content manager holds its own reference to the script, so this reference is released
    // right after adding it.
    webkit_user_script_unref(script);
}

}  // namespace zefo::desktop::detail
