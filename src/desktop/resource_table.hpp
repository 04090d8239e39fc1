#pragma once
// The per-window table behind `Resources` (resources.hpp). Private to this
// directory: a window owns one and empties it when its page is replaced or
// it is destroyed.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>

namespace zefo::desktop::detail {

class ResourceTable {
public:
    struct Entry {
        std::shared_ptr<void> value;
        std::type_index type = std::type_index(typeid(void));
        std::string kind;
        std::size_t bytes = 0;
    };

    // Empties the table for a new page (or for good, when the window is
    // destroyed). The objects are released after the lock is let go, on the
    // calling thread.
    void clear();

    mutable std::mutex mu;
    std::uint64_t page = 0;                    // bumped by clear()
    std::map<std::uint32_t, Entry> entries;    // by id
    std::size_t bytes = 0;                     // sum of the entries' bytes
};

// The next id, unique in the process.
std::uint32_t next_resource_id();

}  // namespace zefo::desktop::detail
