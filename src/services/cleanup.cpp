/*
 * Finds and kills leftover service processes of this installation, then waits for the ports they
 * held. select_stale_processes narrows a process list to "ours": the executable lies under the
 * folder prefix, its file name is listed and its id is not kept. From those it takes the processes
 * listening on a query port, then adds the ones whose parent is such a holder.
 * kill_stale_service_processes snapshots only our processes and kills the selection through that
 * snapshot. run_cleanup_script runs that scan on a blocking thread under scan_limit, then waits
 * for each freed port within one shared deadline.
 */
#include "services/cleanup.hpp"

#include <algorithm>
#include <memory>
#include <set>

#include "platform/guard.hpp"
#include "services/health.hpp"
#include "state/backend_port.hpp"
#include "state/private_mode.hpp"

namespace fs = std::filesystem;

namespace zefo::services {

std::vector<std::string> cleanup_process_names() {
    // Linux executables carry no suffix.
    return {"zefo-backend", "zefo-voice", "ollama", "llama-server"};
}

std::vector<std::uint16_t> cleanup_ports() {
    std::vector<std::uint16_t> ports = {11434};
    // Counting in unsigned keeps the loop finite even if the last port were 65535; 11434 comes
    // first, then every backend port inclusive.
    for (unsigned p = state::kFirstBackendPort; p <= state::kLastBackendPort; ++p) ports.push_back(static_cast<std::uint16_t>(p));
    return ports;
}

namespace {

// The prefix ends in '/', so "/opt/zefo/" matches "/opt/zefo/backend/x" but not "/opt/zefoX/x";
// the strict size check excludes the folder itself.
bool lies_below(const fs::path& exe, const std::string& dir_with_slash) {
    const std::string& s = exe.native();
    return s.size() > dir_with_slash.size() && s.compare(0, dir_with_slash.size(), dir_with_slash) == 0;
}

// Link and dot segments are resolved where possible, falling back to the path as given; trailing
// slashes collapse to one, so "/opt/zefo//" gives "/opt/zefo/" while "/" stays "/".
std::string folder_prefix(const fs::path& install_dir) {
    std::error_code ec;
    fs::path dir = fs::weakly_canonical(install_dir, ec);
    if (ec) dir = install_dir;
    std::string prefix = dir.native();
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    if (prefix != "/") prefix += '/';
    return prefix;
}

// A pid listed in keep is never ours, whatever its path or name.
bool is_ours(const fs::path& exe, int pid, const std::string& prefix, const StaleProcessQuery& query) {
    if (!lies_below(exe, prefix)) return false;
    if (std::find(query.names.begin(), query.names.end(), exe.filename().string()) == query.names.end()) return false;
    return std::find(query.keep.begin(), query.keep.end(), static_cast<std::uint32_t>(pid)) == query.keep.end();
}

}  // namespace

StaleSelection select_stale_processes(const std::vector<ProcessEntry>& processes, const StaleProcessQuery& query) {
    StaleSelection sel;
    if (query.install_dir.empty()) return sel;
    const std::string prefix = folder_prefix(query.install_dir);
    std::vector<const ProcessEntry*> ours;
    for (const ProcessEntry& p : processes)
        if (is_ours(p.exe, p.pid, prefix, query)) ours.push_back(&p);

    // Holders are remembered by id so the second pass can test each parent.
    std::set<int> holders;
    for (const ProcessEntry* p : ours) {
        bool holds = false;
        for (std::uint16_t port : p->listen_ports) {
            if (std::find(query.ports.begin(), query.ports.end(), port) == query.ports.end()) continue;
            holds = true;
            sel.freed.push_back(port);
        }
        if (holds) {
            holders.insert(p->pid);
            sel.victims.push_back(p->pid);
        }
    }
    // Only direct children of holders are added, and a child that is itself a holder is skipped so
    // no id appears twice.
    for (const ProcessEntry* p : ours)
        if (holders.count(p->ppid) && !holders.count(p->pid)) sel.victims.push_back(p->pid);
    // Several holders can report the same port, hence sort then unique.
    std::sort(sel.freed.begin(), sel.freed.end());
    sel.freed.erase(std::unique(sel.freed.begin(), sel.freed.end()), sel.freed.end());
    return sel;
}

std::vector<std::uint16_t> kill_stale_service_processes(const StaleProcessQuery& query) {
    if (query.install_dir.empty()) return {};
    const std::string prefix = folder_prefix(query.install_dir);
    // Only processes of ours are held (and examined further): the snapshot's
    // pidfds make sure the kill reaches the process that was examined.
    const platform::ProcessSnapshot snapshot = platform::ProcessSnapshot::take(
        [&](const platform::ProcessInfo& p) { return is_ours(p.exe, p.pid, prefix, query); });
    const StaleSelection sel = select_stale_processes(snapshot.processes(), query);
    // The freed ports are returned whatever each kill reports.
    for (int pid : sel.victims) snapshot.kill(pid);
    return sel.freed;
}

std::size_t kill_processes_of_ended_runs() {
    const platform::ProcessSnapshot snapshot =
        platform::ProcessSnapshot::take([](const platform::ProcessInfo& p) { return platform::left_by_ended_run(p.pid); });
    std::size_t killed = 0;
    // Only kills the snapshot reports as done are counted.
    for (const platform::ProcessInfo& p : snapshot.processes()) killed += snapshot.kill(p.pid) ? 1 : 0;
    return killed;
}

fs::path default_cleanup_folder() { return state::resource_dir_cell().get().value_or(fs::path()); }

namespace {

// Built outside the coroutine (see the compiler trap in runtime/runtime.hpp).
std::shared_ptr<const StaleProcessQuery> make_query(fs::path install_dir, std::vector<std::uint32_t> keep,
                                                    const CleanupOptions& options) {
    auto query = std::make_shared<StaleProcessQuery>();
    query->install_dir = std::move(install_dir);
    // A given list replaces the default entirely; the two are not merged.
    query->names = options.names ? *options.names : cleanup_process_names();
    query->keep = std::move(keep);
    query->ports = options.ports ? *options.ports : cleanup_ports();
    return query;
}

}  // namespace

rt::Task<std::vector<std::uint16_t>> run_cleanup_script(std::vector<std::uint32_t> keep, CleanupOptions options) {
    fs::path install_dir = options.install_dir ? *options.install_dir : default_cleanup_folder();
    if (install_dir.empty()) co_return std::vector<std::uint16_t>{};

    const std::shared_ptr<const StaleProcessQuery> query = make_query(std::move(install_dir), std::move(keep), options);
    std::vector<std::uint16_t> freed;
    // A thrown scan leaves freed empty, so no port is waited for.
    try {
        // Named steps: see the compiler trap in runtime/runtime.hpp.
        auto job = [query] { return kill_stale_service_processes(*query); };
        rt::Task<std::vector<std::uint16_t>> scan = rt::run_blocking(std::move(job));
        rt::Task<std::optional<std::vector<std::uint16_t>>> limited =
            rt::with_deadline(std::move(scan), options.scan_limit);
        std::optional<std::vector<std::uint16_t>> found = co_await std::move(limited);
        // An empty optional means scan_limit passed; nothing is freed then.
        if (found) freed = std::move(*found);
    } catch (const std::exception&) {
        freed.clear();
    }

    // Each port gets only what remains: with 10 s in all, if the first wait takes 7 s the second
    // gets at most 3 s, and 0 once the deadline has passed.
    const auto deadline = std::chrono::steady_clock::now() + options.port_wait_limit;
    for (std::uint16_t port : freed) {
        const auto now = std::chrono::steady_clock::now();
        const auto left = now < deadline ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                                         : std::chrono::milliseconds(0);
        co_await wait_port_free(port, left);
    }
    // The freed ports are returned even when a wait ran out, since wait_port_free's result is not
    // checked.
    co_return freed;
}

}  // namespace zefo::services
