// The desktop widget's page: its half of the protocol with the shell.
//
// From the shell: window.__ZEFO_WIDGET_BOOT__ (accent, apiKey, clean,
// messages, port, portrait, size) before this script runs, then calls on
// window.zefoWidget (setServer, setAccent, setClean, onShow, supportSent,
// setDimmed). To the shell: one string per message through the command
// `widget_message`.
(function () {
  "use strict";

  var MAX_MESSAGES = 20;
  var HEALTH_EVERY_MS = 15000;
  var SUPPORT_LIMIT_MS = 20000;
  var BOOT_LIMIT_MS = 90000;
  var SERVER_KEY = "zefo-widget-server";

  var boot = window.__ZEFO_WIDGET_BOOT__ || {};
  var root = document.documentElement;
  function $(id) { return document.getElementById(id); }

  function send(msg) {
    if (!window.__ZEFO__ || typeof window.__ZEFO__.invoke !== "function") return Promise.resolve(null);
    return window.__ZEFO__.invoke("widget_message", { msg: msg }).catch(function () { return null; });
  }

  // ---- port and key, kept across reloads of the page ----
  // Session storage lives as long as the window and is never shared with
  // another origin (unlike window.name), so the key stays with this page.
  function storedServer() {
    try {
      var s = JSON.parse(window.sessionStorage.getItem(SERVER_KEY) || "null");
      if (s && typeof s.port === "number" && typeof s.key === "string") return s;
    } catch (e) { /* no storage: the shell's push after the load gives them */ }
    return null;
  }
  function keepServer(s) {
    try { window.sessionStorage.setItem(SERVER_KEY, JSON.stringify(s)); } catch (e) { /* ignored */ }
  }
  var server = storedServer() || { port: Number(boot.port) || 8000, key: String(boot.apiKey || "") };

  // ---- look ----
  function setAccent(name) {
    root.dataset.accent = ["esmeralda", "violeta", "ambar"].indexOf(name) >= 0 ? name : "ciano";
  }
  function setClean(on) { root.classList.toggle("clean", on === true); }
  function setSize(size) { root.classList.toggle("size-m", size === "m"); }
  function setDimmed(on) { root.classList.toggle("dimmed", on === true); }

  // ---- the portrait breathes when something happens, then rests ----
  function pulse() {
    var p = $("portrait");
    p.classList.remove("pulse");
    void p.offsetWidth;  // restart an animation still running
    p.classList.add("pulse");
  }

  // ---- conversation ----
  var messages = [];
  function render() {
    var list = $("messages");
    list.textContent = "";
    messages.forEach(function (m) {
      var li = document.createElement("li");
      li.className = m.role;
      li.textContent = m.content;
      list.appendChild(li);
    });
    list.scrollTop = list.scrollHeight;
  }
  function save() {
    messages = messages.slice(-MAX_MESSAGES);
    send("save:" + JSON.stringify(messages));
  }
  function addMessage(role, content) {
    messages.push({ role: role, content: content, ts: Date.now() });
    messages = messages.slice(-MAX_MESSAGES);
    render();
    save();
    pulse();
  }

  // ---- health check and its notice ----
  var notice = { kind: null, supportTimer: null, bootTimer: null };
  function healthUrl() { return "http://127.0.0.1:" + server.port + "/health"; }
  function showState(text, ok) {
    $("state").textContent = text;
    $("state").classList.toggle("ok", !!ok);
  }
  function showNotice(kind) {
    notice.kind = kind;
    var box = $("notice");
    if (!kind) {
      box.hidden = true;
      return;
    }
    box.hidden = false;
    $("notice-text").textContent = kind === "error"
      ? "O servidor do Zefo respondeu com um erro."
      : "O servidor do Zefo não está respondendo.";
    $("notice-open").hidden = kind !== "error";
    $("notice-boot").hidden = kind !== "down";
  }
  function noticeStatus(text) {
    $("notice-status").hidden = !text;
    $("notice-status").textContent = text || "";
  }
  // "ok" (a success status, 200 to 299, that the page could read), "error"
  // (it answered otherwise) or "down" (no answer at all), for the address of
  // the moment it starts.
  function probe() {
    var url = healthUrl();
    return fetch(url, { cache: "no-store" }).then(function (res) {
      return res.ok ? "ok" : "error";
    }, function () {
      // An answer the cross-origin rules keep from the page proves that
      // something listens, not that it is healthy.
      return fetch(url, { mode: "no-cors", cache: "no-store" }).then(function () { return "error"; },
        function () { return "down"; });
    });
  }
  // Checks overlap (a new port or "ready" arrives while one waits): only the
  // newest one's answer is shown, so a late answer from an older address or
  // moment never replaces it.
  var checks = 0;
  function checkHealth() {
    var mine = ++checks;
    return probe().then(function (state) {
      if (mine !== checks) return state;
      if (root.dataset.health !== state) pulse();
      root.dataset.health = state;
      if (state === "ok") {
        showState("Pronto", true);
        showNotice(null);
        if (notice.bootTimer) { clearTimeout(notice.bootTimer); notice.bootTimer = null; noticeStatus(""); }
      } else {
        showState(state === "error" ? "Com erro" : "Desligado", false);
        showNotice(state);
      }
      return state;
    });
  }

  function supportText() {
    return (notice.kind === "error" ? "O servidor respondeu com erro em " : "Sem resposta do servidor em ") +
      healthUrl() + " (widget)";
  }
  function sendSupport() {
    if (notice.supportTimer) return;
    noticeStatus("Enviando ao suporte...");
    $("notice-support").disabled = true;
    notice.supportTimer = setTimeout(function () { supportDone(false); }, SUPPORT_LIMIT_MS);
    send("support:" + supportText());
  }
  function supportDone(ok) {
    if (!notice.supportTimer) return;
    clearTimeout(notice.supportTimer);
    notice.supportTimer = null;
    $("notice-support").disabled = false;
    root.dataset.support = ok ? "sent" : "failed";
    noticeStatus(ok ? "Enviado ao suporte. Obrigado!" : "Não foi possível enviar ao suporte.");
  }
  function startBoot() {
    if (notice.bootTimer) return;
    noticeStatus("Iniciando o Zefo...");
    notice.bootTimer = setTimeout(function () {
      notice.bootTimer = null;
      noticeStatus("");
    }, BOOT_LIMIT_MS);
    send("boot");
  }

  // ---- drag: pointer deltas at most once per animation frame ----
  var drag = null;
  function flushDrag() {
    if (!drag) return;
    drag.frame = 0;
    var dx = Math.round(drag.dx), dy = Math.round(drag.dy);
    if (dx === 0 && dy === 0) return;
    drag.dx -= dx;
    drag.dy -= dy;
    drag.moved = true;
    send("drag:" + dx + "," + dy);
  }
  function onPointerDown(e) {
    if (e.button !== 0 || e.target.closest("button")) return;
    drag = { id: e.pointerId, x: e.screenX, y: e.screenY, dx: 0, dy: 0, moved: false, frame: 0 };
    try { $("bar").setPointerCapture(e.pointerId); } catch (err) { /* a pointer the engine does not track */ }
    $("bar").classList.add("dragging");
    e.preventDefault();
  }
  function onPointerMove(e) {
    if (!drag || e.pointerId !== drag.id) return;
    drag.dx += e.screenX - drag.x;
    drag.dy += e.screenY - drag.y;
    drag.x = e.screenX;
    drag.y = e.screenY;
    if (!drag.frame) drag.frame = window.requestAnimationFrame(flushDrag);
  }
  function onPointerUp(e) {
    if (!drag || e.pointerId !== drag.id) return;
    if (drag.frame) window.cancelAnimationFrame(drag.frame);
    flushDrag();
    var moved = drag.moved;
    drag = null;
    $("bar").classList.remove("dragging");
    if (moved) send("dragend");
  }

  // ---- menu ----
  function toggleMenu(open) {
    $("menu").hidden = open === undefined ? !$("menu").hidden : !open;
  }
  function onMenu(action) {
    toggleMenu(false);
    if (action === "open") send("open");
    else if (action === "hide") send("hide");
    else if (action === "size-m" || action === "size-l") {
      var size = action === "size-m" ? "m" : "l";
      setSize(size);
      send("size:" + size);
    } else if (action === "clear") {
      messages = [];
      render();
      save();
    }
  }

  // ---- what the shell calls ----
  window.zefoWidget = {
    setServer: function (port, key) {
      server = { port: Number(port) || server.port, key: String(key === undefined || key === null ? "" : key) };
      keepServer(server);
      checkHealth();
    },
    setAccent: setAccent,
    setClean: setClean,
    onShow: function () { checkHealth(); render(); },
    supportSent: function (ok) { supportDone(ok === true); },
    setDimmed: setDimmed,
    // For the shell's tests: what the page holds.
    state: function () {
      return { server: server, messages: messages, accent: root.dataset.accent, clean: root.classList.contains("clean"),
               size: root.classList.contains("size-m") ? "m" : "l", health: root.dataset.health || "",
               support: root.dataset.support || "" };
    }
  };

  function start() {
    if (typeof boot.portrait === "string") $("portrait").src = boot.portrait;
    setAccent(boot.accent);
    setClean(boot.clean === true);
    setSize(boot.size);
    messages = Array.isArray(boot.messages) ? boot.messages.filter(function (m) {
      return m && (m.role === "user" || m.role === "assistant") && typeof m.content === "string";
    }).slice(-MAX_MESSAGES) : [];
    render();

    $("composer").addEventListener("submit", function (e) {
      e.preventDefault();
      var text = $("text").value.trim();
      if (!text) return;
      $("text").value = "";
      addMessage("user", text);
    });
    $("text").addEventListener("focus", function () { send("key"); });
    document.addEventListener("keydown", function (e) {
      if (e.key !== "Escape") return;
      if (!$("menu").hidden) toggleMenu(false);
      else send("unkey");
    });
    $("menu-button").addEventListener("click", function () { toggleMenu(); });
    $("menu").addEventListener("click", function (e) {
      var b = e.target.closest("button[data-action]");
      if (b) onMenu(b.dataset.action);
    });
    $("notice-open").addEventListener("click", function () { send("open"); });
    $("notice-boot").addEventListener("click", startBoot);
    $("notice-support").addEventListener("click", sendSupport);
    var bar = $("bar");
    bar.addEventListener("pointerdown", onPointerDown);
    bar.addEventListener("pointermove", onPointerMove);
    bar.addEventListener("pointerup", onPointerUp);
    bar.addEventListener("pointercancel", onPointerUp);
    $("portrait").addEventListener("animationend", function () { $("portrait").classList.remove("pulse"); });

    send("approvals:0");
    checkHealth();
    setInterval(checkHealth, HEALTH_EVERY_MS);
  }

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start);
  else start();
})();
