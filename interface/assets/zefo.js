// Start-up progress: asks the shell for `get_setup_status` every 500 ms and
// shows phase, detail, error, model download and memory.
(function () {
  "use strict";

  var PHASES = {
    starting: "Iniciando...",
    ollama: "Preparando o motor de modelos",
    model: "Verificando o modelo de conversa",
    server: "Iniciando o servidor do assistente",
    ready: "Pronto"
  };

  function $(id) { return document.getElementById(id); }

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

  function show(el, text) {
    el.hidden = !text;
    el.textContent = text || "";
  }

  function render(st) {
    var failed = st.error !== null && st.error !== undefined;
    $("phase").textContent = failed ? "Falha na inicialização" : (PHASES[st.phase] || st.phase);
    $("phase-dot").className = "dot" + (st.phase === "ready" ? " ready" : "") + (failed ? " failed" : "");
    $("detail").textContent = st.detail || "";
    show($("error"), failed ? st.error : "");

    $("step-ollama").classList.toggle("done", !!st.ollama_ready);
    $("step-model").classList.toggle("done", !!st.model_ready);
    $("step-server").classList.toggle("done", !!st.server_ready);

    var downloading = st.download_total > 0;
    $("download").hidden = !downloading && !st.download_error;
    $("download-model").textContent = st.model || "";
    var pct = downloading ? Math.min(100, (100 * st.download_done) / st.download_total) : 0;
    $("download-bar").style.width = pct.toFixed(1) + "%";
    $("download-bytes").textContent = downloading
      ? formatBytes(st.download_done) + " de " + formatBytes(st.download_total)
      : "";
    $("download-eta").textContent = downloading ? formatEta(st.download_eta_secs) : "";
    show($("download-error"), st.download_error || "");

    $("model").textContent = st.model || "—";
    $("source").textContent = st.source === "custom" ? "Servidor próprio" : "Ollama (local)";
    $("memory").textContent = st.ram_gb ? st.ram_gb.toFixed(1).replace(".", ",") + " GB" : "—";
  }

  function poll() {
    window.zefoInvoke("get_setup_status")
      .then(function (st) {
        if (typeof st === "string") st = JSON.parse(st);
        show($("bridge-error"), "");
        render(st);
      })
      .catch(function (err) {
        show($("bridge-error"), "Não foi possível consultar o estado: " + err);
      })
      .then(function () { setTimeout(poll, 500); });
  }

  poll();
})();
