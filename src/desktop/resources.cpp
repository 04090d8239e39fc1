// Per-window resource tables.

#include "desktop/resources.hpp"

#include <atomic>

#include "desktop/internal.hpp"

namespace zefo::desktop {
namespace detail {

// Swaps the entries out and bumps page under one lock, so every Resources view taken before this
// call fails its page check from then on, and bytes restarts at zero together with the empty map.
void ResourceTable::clear() {
    std::map<std::uint32_t, Entry> dropped;
    {
        std::lock_guard lk(mu);
        ++page;
        dropped.swap(entries);
        bytes = 0;
    }
    // `dropped` releases its objects here, outside the lock: a released
    // menu may release the items it holds, which are not in the table.
}

// Ids start at 1 and grow by one per call across all windows; fetch_add gives concurrent callers
// distinct ids without taking any table's lock.
std::uint32_t next_resource_id() {
    static std::atomic<std::uint32_t> next{1};
    return next.fetch_add(1);
}

}  // namespace detail

namespace {

std::string not_open(std::uint32_t rid) { return "the resource " + std::to_string(rid) + " is not open"; }

}  // namespace

Resources::Resources(const Invoke& call) : Resources(call.window()) {}

// Records the table's page under its lock; add, get and close each compare this value with the
// table's current page before touching entries.
Resources::Resources(const Window& window) : table_(window.state()->resources), label_(window.label()) {
    std::lock_guard lk(table_->mu);
    page_ = table_->page;
}

Expected<std::uint32_t> Resources::add_any(std::shared_ptr<void> value, std::type_index type, std::string kind,
                                           std::size_t bytes) const {
    std::lock_guard lk(table_->mu);
    if (table_->page != page_) return fail("the page of the window `" + label_ + "` that asked for it is gone");
    // Linear scan by pointer: an object already in the table returns its existing id, and its
    // bytes are not charged again even when kind or bytes differ this time.
    for (const auto& [rid, entry] : table_->entries)
        if (entry.value == value) return rid;
    if (table_->entries.size() >= kMaxResourcesPerWindow)
        return fail("the window `" + label_ + "` holds " + std::to_string(kMaxResourcesPerWindow) +
                    " resources, its limit: close some (resources|close) first");
    // Tested as a subtraction from the limit so the sum never overflows; adds only pass this
    // check, so table_->bytes stays at most the limit. E.g. 200 MiB held and 60 MiB asked: 60 MiB
    // exceeds the 56 MiB left, so the add fails.
    if (bytes > kMaxResourceBytesPerWindow - table_->bytes)
        return fail("the window `" + label_ + "` holds " + std::to_string(table_->bytes >> 20) +
                    " MiB of resources; " + kind + " of " + std::to_string(bytes) + " bytes would pass its limit of " +
                    std::to_string(kMaxResourceBytesPerWindow >> 20) + " MiB");
    const std::uint32_t rid = detail::next_resource_id();
    table_->entries.emplace(rid, detail::ResourceTable::Entry{std::move(value), type, std::move(kind), bytes});
    table_->bytes += bytes;
    return rid;
}

Expected<std::shared_ptr<void>> Resources::get_any(std::uint32_t rid, std::type_index type,
                                                   std::string_view wanted) const {
    std::lock_guard lk(table_->mu);
    if (table_->page != page_) return fail("the page of the window `" + label_ + "` that asked for it is gone");
    auto it = table_->entries.find(rid);
    if (it == table_->entries.end()) return fail(not_open(rid));
    // The type_index stored by add must equal the one asked for; the error text takes the stored
    // kind and the caller's wanted name.
    if (it->second.type != type)
        return fail("the resource " + std::to_string(rid) + " is " + it->second.kind + ", not " + std::string(wanted));
    return it->second.value;
}

Expected<void> Resources::close(std::uint32_t rid) const {
    detail::ResourceTable::Entry dropped;
    {
        std::lock_guard lk(table_->mu);
        if (table_->page != page_) return fail("the page of the window `" + label_ + "` that asked for it is gone");
        auto it = table_->entries.find(rid);
        if (it == table_->entries.end()) return fail(not_open(rid));
        // Moving the entry out keeps the object alive past erase, so its destructor runs only once
        // the lock is released.
        dropped = std::move(it->second);
        table_->bytes -= dropped.bytes;
        table_->entries.erase(it);
    }
    return {};  // `dropped` is released here, outside the lock
}

}  // namespace zefo::desktop
