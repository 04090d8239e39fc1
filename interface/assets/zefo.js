// Start-up progress: asks the shell for `get_setup_status` every 500 ms and
// shows phase, detail, error, model download and memory. Once the record has
// settled (the services are up and the chat model is there or its download
// has failed, or the start-up has failed) only a new start-up run changes it,
// so the page asks every 5 s: each call wakes the shell and the web engine,
// and at rest those wake-ups were most of the app's idle CPU.
//
// The page is idle most of its life, so a poll that brings the same record
// touches nothing: the answer is compared with the last one rendered, and
// every field is written only when its own value changed (a DOM write, even
// of the same text, makes the engine lay out and repaint).
(function () {
  "use strict";

  var PHASES = {
    starting: "Iniciando...",
    ollama: "Preparando o motor de modelos",
    model: "Verificando o modelo de conversa",
    server: "Iniciando o servidor do assistente",
    ready: "Pronto"
  };

  var nodes = {};
  function $(id) { return nodes[id] || (nodes[id] = document.getElementById(id)); }

  // Last value written per element and property; a write happens only when
  // the new value differs.
  var written = {};
  function put(id, prop, value) {
    var key = id + "." + prop;
    if (written[key] === value) return;
    written[key] = value;
    var el = $(id);
    if (prop === "text") el.textContent = value;
    else if (prop === "hidden") el.hidden = value;
    else if (prop === "class") el.className = value;
    else if (prop === "width") el.style.width = value;
  }
  function toggleClass(id, name, on) {
    var key = id + ".class:" + name;
    if (written[key] === on) return;
    written[key] = on;
    $(id).classList.toggle(name, on);
  }
  function show(id, text) {
    put(id, "hidden", !text);
    put(id, "text", text || "");
  }

  function formatBytes(n) {
    if (!n) return "0 B";
    var units = ["B", "KB", "MB", "GB", "TB"];
    var i = 0;
    while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
    return n.toFixed(i === 0 ? 0 : 1).replace(".", ",") + " " + units[i];
  }

  function formatEta(secs) {
    if (secs === null || secs === undefined) return "";
    if (secs < 60) return "faltam " + secs + " s";
    var m = Math.floor(secs / 60), s = secs % 60;
    if (m < 60) return "faltam " + m + " min " + s + " s";
    return "faltam " + Math.floor(m / 60) + " h " + (m % 60) + " min";
  }

  // Headline and detail. The services can be ready while the chat model is
  // still downloading, or after its download failed: then the headline says
  // so instead of "Pronto".
  function headline(st, failed) {
    if (failed) return { phase: "Falha na inicialização", detail: st.detail || "", state: "failed" };
    if (st.phase === "ready" && st.download_error) {
      return { phase: "O modelo não foi baixado", state: "failed",
               detail: "O assistente está no ar, mas sem o modelo de conversa. Veja o erro abaixo." };
    }
    if (st.phase === "ready" && !st.model_ready && st.download_total > 0) {
      return { phase: "Baixando o modelo", state: "",
               detail: "O assistente está no ar; o modelo de conversa ainda está sendo baixado." };
    }
    return { phase: PHASES[st.phase] || st.phase, detail: st.detail || "", state: st.phase === "ready" ? "ready" : "" };
  }

  // The dot pulses a few times (zefo.css); a new phase under way starts its
  // pulse again.
  function pulseAgain() {
    var dot = $("phase-dot");
    dot.style.animation = "none";
    void dot.offsetWidth;  // the engine sees the animation removed before it returns
    dot.style.animation = "";
  }

  function render(st) {
    var failed = st.error !== null && st.error !== undefined;
    var head = headline(st, failed);
    var newPhase = written["phase.text"] !== undefined && written["phase.text"] !== head.phase;
    put("phase", "text", head.phase);
    put("phase-dot", "class", "dot" + (head.state ? " " + head.state : ""));
    if (newPhase && !head.state) pulseAgain();
    put("detail", "text", head.detail);
    show("error", failed ? st.error : "");

    toggleClass("step-ollama", "done", !!st.ollama_ready);
    toggleClass("step-model", "done", !!st.model_ready);
    toggleClass("step-server", "done", !!st.server_ready);

    var downloading = st.download_total > 0;
    put("download", "hidden", !downloading && !st.download_error);
    put("download-model", "text", st.model || "");
    var pct = downloading ? Math.min(100, (100 * st.download_done) / st.download_total) : 0;
    put("download-bar", "width", pct.toFixed(1) + "%");
    put("download-bytes", "text", downloading
      ? formatBytes(st.download_done) + " de " + formatBytes(st.download_total)
      : "");
    put("download-eta", "text", downloading ? formatEta(st.download_eta_secs) : "");
    show("download-error", st.download_error || "");

    put("model", "text", st.model || "—");
    put("source", "text", st.source === "custom" ? "Servidor próprio" : "Ollama (local)");
    put("memory", "text", st.ram_gb ? st.ram_gb.toFixed(1).replace(".", ",") + " GB" : "—");
  }

  var POLL_MS = 500;
  var SETTLED_POLL_MS = 5000;

  function settled(st) {
    if (st.error !== null && st.error !== undefined) return true;
    return st.phase === "ready" && (!!st.model_ready || !!st.download_error);
  }

  var lastText = null;
  var delay = POLL_MS;
  function poll() {
    window.zefoInvoke("get_setup_status")
      .then(function (st) {
        // The same record as last time: nothing to do at all.
        var text = typeof st === "string" ? st : JSON.stringify(st);
        show("bridge-error", "");
        if (text === lastText) return;
        lastText = text;
        var record = typeof st === "string" ? JSON.parse(st) : st;
        delay = settled(record) ? SETTLED_POLL_MS : POLL_MS;
        render(record);
      })
      .catch(function (err) {
        lastText = null;
        delay = POLL_MS;
        show("bridge-error", "Não foi possível consultar o estado: " + err);
      })
      .then(function () { setTimeout(poll, delay); });
  }

  poll();
})();
