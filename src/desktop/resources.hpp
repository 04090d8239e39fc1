#pragma once
// What a page made and names by number: images, menus and their items, tray
// icons, the updater's found updates and downloads. Each window keeps one
// table for the page it shows; the facilities put their objects in it and
// hand the page the numeric id ("rid").
//
// - Ids are unique within the process and never reused, so an id of a page
//   that was reloaded or closed names nothing afterwards.
// - The table is emptied when the window's page is replaced (reload,
//   navigation) and when the window is destroyed: every object is released
//   then, unless something else still holds it (a tray still shows a menu
//   whose id the page closed).
// - At most `kMaxResourcesPerWindow` entries and `kMaxResourceBytesPerWindow`
//   bytes (as the adder counts them, e.g. an image's pixels) per window; an
//   add past either fails with a clear text.
// - Usable from any thread. Objects that belong to the toolkit are added,
//   closed and released on the event-loop thread only (their facilities
//   run there, and the table is emptied there).
//
// Example:
//   Resources table(call);
//   auto rid = table.add(std::make_shared<Image>(std::move(image)), "an image", image.rgba.size());
//   auto image = table.get<Image>(rid, "an image");  // "the resource 7 is a menu, not an image"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>

#include "base/expected.hpp"
#include "desktop/invoke.hpp"
#include "desktop/window.hpp"

namespace zefo::desktop {

inline constexpr std::size_t kMaxResourcesPerWindow = 4096;
inline constexpr std::size_t kMaxResourceBytesPerWindow = std::size_t(256) << 20;

namespace detail {
class ResourceTable;
}

// A view of one window's table as it is for one page: operations through a
// view taken before the page was replaced fail ("the page … is gone").
class Resources {
public:
    explicit Resources(const Invoke& call);  // the calling window's table
    explicit Resources(const Window& window);

    // Adds `value` under a new id. `kind` names it in error texts ("an
    // image"); `bytes` counts against the window's byte budget. The same
    // object added again keeps its one id.
    template <class T>
    Expected<std::uint32_t> add(std::shared_ptr<T> value, std::string kind, std::size_t bytes = 0) const {
        auto erased = std::static_pointer_cast<void>(std::const_pointer_cast<std::remove_const_t<T>>(std::move(value)));
        return add_any(std::move(erased), std::type_index(typeid(T)), std::move(kind), bytes);
    }

    // The object under `rid` when it is a T: "the resource 7 is not open",
    // "the resource 7 is a menu, not an image".
    template <class T>
    Expected<std::shared_ptr<T>> get(std::uint32_t rid, std::string_view wanted) const {
        ZEFO_TRY(auto found, get_any(rid, std::type_index(typeid(T)), wanted));
        return std::static_pointer_cast<T>(std::move(found));
    }

    // Releases one id ("the resource 7 is not open" when it names nothing).
    Expected<void> close(std::uint32_t rid) const;

private:
    Expected<std::uint32_t> add_any(std::shared_ptr<void> value, std::type_index type, std::string kind,
                                    std::size_t bytes) const;
    Expected<std::shared_ptr<void>> get_any(std::uint32_t rid, std::type_index type, std::string_view wanted) const;

    std::shared_ptr<detail::ResourceTable> table_;
    std::uint64_t page_ = 0;  // the page the view was taken for
    std::string label_;
};

}  // namespace zefo::desktop
