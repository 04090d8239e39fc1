/*
 * Builds the page-side script for the WhatsApp window from one fixed source text, changing only
 * the host. Inside the script every outgoing address meets route: http, https and mailto go to the
 * open_link command, blob and data are fetched in the page and clicked through a temporary
 * download link, and any other scheme is dropped. window.open returns a fake tab whose location
 * setters, assign, replace and document.write (the url= of a refresh tag) all feed route, so a
 * page that opens a blank tab and points it somewhere later still reaches the shell. The click
 * listener takes only left clicks not already prevented, on _blank links without a download
 * attribute. Notification permission always reads as granted. The extension keeps the type's
 * subtype with non-alphanumerics removed, only at one to five characters: "application/pdf;
 * charset=binary" gives ".pdf", "vnd.ms-excel" becomes "vndmsexcel" and is dropped.
 */
#include "whatsapp/bridge_script.hpp"

#include "base/text.hpp"

namespace zefo::whatsapp {

namespace {

// The host goes in where HOST_LITERAL stands, as a JSON string literal.
constexpr std::string_view kScript = R"JS(
(function () {
  'use strict';
  if (location.hostname !== HOST_LITERAL) return;
  var shell = window.__ZEFO__;
  if (!shell) return;
  var invoke = shell.invoke;
  var pageFetch = window.fetch.bind(window);
  var later = Promise.resolve();

  // Plugin calls run in a later microtask; the page never sees them fail.
  function call(cmd, makeArgs) {
    later.then(function () { return invoke('plugin:whatsapp|' + cmd, makeArgs()); }).catch(function () {});
  }

  function send(title, options) {
    call('notify', function () {
      return { title: title ? String(title) : '', body: options && options.body ? String(options.body) : '' };
    });
  }

  class ZefoNotification extends EventTarget {
    constructor(title, options) {
      super();
      this.title = title;
      this.body = (options && options.body) || '';
      this.onclick = null;
      this.onclose = null;
      this.onerror = null;
      this.onshow = null;
      send(title, options);
    }
    close() {}
    static get permission() { return 'granted'; }
    static requestPermission(callback) {
      if (typeof callback === 'function') callback('granted');
      return Promise.resolve('granted');
    }
  }
  Object.defineProperty(window, 'Notification', { value: ZefoNotification, writable: true, configurable: true });

  function openLink(url) {
    call('open_link', function () { return { url: String(url) }; });
  }

  // A document that lives only in the page becomes a download.
  function openDocument(url) {
    pageFetch(url).then(function (answer) { return answer.blob(); }).then(function (blob) {
      var type = String(blob.type || '');
      var slash = type.indexOf('/');
      var ext = slash < 0 ? '' : type.slice(slash + 1).split(';')[0].replace(/[^A-Za-z0-9]/g, '');
      var link = document.createElement('a');
      link.href = url;
      link.download = 'Documento do WhatsApp' + (ext.length >= 1 && ext.length <= 5 ? '.' + ext : '');
      document.body.appendChild(link);
      link.click();
      link.remove();
    }).catch(function () {});
  }

  function route(url) {
    var text;
    try { text = url == null ? '' : String(url); } catch (e) { return; }
    if (/^(https?|mailto):/i.test(text)) openLink(text);
    else if (/^(blob|data):/i.test(text)) openDocument(text);
  }

  // Stands in for the window of a new tab; catches where the page sends it.
  function fakeWindow() {
    var where = {
      assign: function (value) { route(value); },
      replace: function (value) { route(value); },
      toString: function () { return 'about:blank'; }
    };
    Object.defineProperty(where, 'href', {
      get: function () { return 'about:blank'; },
      set: function (value) { route(value); }
    });
    function write(html) {
      var found = /url=([^"'>\s]+)/i.exec(String(html));
      if (found) route(found[1].replace(/&amp;/g, '&'));
    }
    var doc = { location: where, write: write, writeln: write, open: function () {}, close: function () {} };
    var tab = {
      closed: false,
      opener: null,
      document: doc,
      close: function () { tab.closed = true; },
      focus: function () {},
      blur: function () {},
      postMessage: function () {}
    };
    Object.defineProperty(tab, 'location', {
      get: function () { return where; },
      set: function (value) { route(value); }
    });
    return tab;
  }

  window.open = function (url) {
    if (url) {
      var text = String(url);
      if (text !== 'about:blank') route(text);
    }
    return fakeWindow();
  };

  // Capture phase, before any link handler of the page or the framework.
  window.addEventListener('click', function (event) {
    if (event.defaultPrevented || event.button !== 0) return;
    var start = event.target;
    var link = start && start.closest ? start.closest('a[href], area[href]') : null;
    if (!link || link.hasAttribute('download') || link.target !== '_blank') return;
    if (!/^(https?|mailto|blob|data):/i.test(link.href)) return;
    event.preventDefault();
    event.stopPropagation();
    route(link.href);
  }, true);

  if (navigator.permissions && navigator.permissions.query) {
    var query = navigator.permissions.query.bind(navigator.permissions);
    navigator.permissions.query = function (descriptor) {
      if (descriptor && descriptor.name === 'notifications') {
        var status = new EventTarget();
        status.name = 'notifications';
        status.state = 'granted';
        status.onchange = null;
        return Promise.resolve(status);
      }
      return query(descriptor);
    };
  }

  if (window.ServiceWorkerRegistration) {
    ServiceWorkerRegistration.prototype.showNotification = function (title, options) {
      send(title, options);
      return Promise.resolve();
    };
  }
})();
)JS";

}  // namespace

// Each call returns a fresh copy of the fixed script, with its one placeholder swapped for the
// quoted host.
std::string whatsapp_bridge_script(std::string_view host) {
    // kScript is a read-only view, so the text is copied into a string before it can be edited.
    std::string script(kScript);
    constexpr std::string_view mark = "HOST_LITERAL";
    // find takes the first occurrence, and the script text holds the placeholder once, in the
    // hostname comparison. Quoting turns web.whatsapp.com into "web.whatsapp.com", so
    // location.hostname is compared with a string literal rather than a bare name.
    script.replace(script.find(mark), mark.size(), json_quote(host));
    return script;
}

}  // namespace zefo::whatsapp
