// The "image" facility: images a page makes, kept in its window's resource
// table, and the "resources" facility that closes any resource by id.

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/invoke.hpp"
#include "desktop/plugins/builtins.hpp"
#include "desktop/plugins/common.hpp"
#include "desktop/plugins/images.hpp"
#include "desktop/resources.hpp"

namespace zefo::desktop::plugins {
namespace {

// Adds a made image to the caller's table and answers its id.
void answer_new(const Invoke& call, std::string_view key, Expected<Image> image) {
    if (!image) return call.reject(invalid_arg(call, key, image.error().message));
    const std::size_t bytes = image->rgba.size();
    auto rid = Resources(call).add(std::make_shared<const Image>(std::move(*image)), std::string(kImageKind), bytes);
    if (!rid) return call.reject(rid.error());
    call.resolve(*rid);
}

}  // namespace

Expected<std::shared_ptr<const Image>> icon_arg(const Invoke& call, const Resources& table) {
    const auto& args = call.args();
    if (!args.contains("icon") || args["icon"].is_null()) return std::shared_ptr<const Image>();
    const auto& v = args["icon"];
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > UINT32_MAX)
        return fail(invalid_arg(call, "icon", "expected the id of an image"));
    auto image = table.get<const Image>(v.get<std::uint32_t>(), kImageKind);
    if (!image) return fail(invalid_arg(call, "icon", image.error().message));
    return *image;
}

Plugin make_image_plugin() {
    Plugin plugin;
    plugin.name = "image";
    plugin.invoke = [](const Invoke& call) -> bool {
        const std::string& cmd = call.command();
        Args args(call);
        if (cmd == "new") {
            auto width = args.u32("width");
            if (!width) return call.reject(width.error()), true;
            auto height = args.u32("height");
            if (!height) return call.reject(height.error()), true;
            auto rgba = args.bytes("rgba");
            if (!rgba) return call.reject(rgba.error()), true;
            return answer_new(call, "rgba", image_from_rgba(std::move(*rgba), *width, *height)), true;
        }
        if (cmd == "from_bytes") {
            auto bytes = args.bytes("bytes");
            if (!bytes) return call.reject(bytes.error()), true;
            const std::string_view encoded(reinterpret_cast<const char*>(bytes->data()), bytes->size());
            return answer_new(call, "bytes", decode_image(encoded)), true;
        }
        if (cmd == "from_path") {
            auto path = args.text("path");
            if (!path) return call.reject(path.error()), true;
            if (path->empty() || path->front() != '/')
                return call.reject(invalid_arg(call, "path", "expected an absolute path")), true;
            return answer_new(call, "path", read_image_file(*path)), true;
        }
        if (cmd == "rgba" || cmd == "size") {
            auto rid = args.u32("rid");
            if (!rid) return call.reject(rid.error()), true;
            auto image = Resources(call).get<const Image>(*rid, kImageKind);
            if (!image) return call.reject(image.error()), true;
            if (cmd == "size") return call.resolve(size_json((*image)->width, (*image)->height)), true;
            return call.resolve(nlohmann::ordered_json((*image)->rgba)), true;
        }
        return false;
    };
    return plugin;
}

Plugin make_resources_plugin() {
    Plugin plugin;
    plugin.name = "resources";
    plugin.invoke = [](const Invoke& call) -> bool {
        if (call.command() != "close") return false;
        auto rid = Args(call).u32("rid");
        if (!rid) return call.reject(rid.error()), true;
        auto closed = Resources(call).close(*rid);
        if (!closed) return call.reject(closed.error()), true;
        return call.resolve(nullptr), true;
    };
    return plugin;
}

}  // namespace zefo::desktop::plugins
