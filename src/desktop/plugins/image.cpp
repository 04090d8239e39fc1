// The "image" facility: images a page makes, kept in its window's resource
// table, and the "resources" facility that closes any resource by id.
//
// Decoding and the RGBA answer run on workers (image_work.hpp): those
// commands answer later, when the work is done.

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/invoke.hpp"
#include "desktop/plugins/builtins.hpp"
#include "desktop/plugins/common.hpp"
#include "desktop/plugins/image_work.hpp"
#include "desktop/plugins/images.hpp"
#include "desktop/resources.hpp"

namespace zefo::desktop::plugins {
namespace {

// Adds a made image to the caller's table; its id is the answer.
Answer add_image(const Resources& table, Expected<Image> image) {
    if (!image) return fail(image.error());
    const std::size_t bytes = image->rgba.size();
    ZEFO_TRY(const std::uint32_t rid,
             table.add(std::make_shared<const Image>(std::move(*image)), std::string(kImageKind), bytes));
    return rid;
}

// A failure to make an image reads as an error of the argument whose text
// starts `arg_error`.
Expected<Image> as_arg_error(const std::string& arg_error, Expected<Image> image) {
    if (!image) return fail(arg_error + image.error().message);
    return image;
}

// The rest of a decoding command: decodes on a worker and answers with the
// new image's id.
Later decoded(const Invoke& call, Decode decode) {
    return [table = Resources(call), decode = std::move(decode)](Responder responder) {
        auto finish = [responder, table](Expected<Image> image) {
            responder.answer(add_image(table, std::move(image)));
        };
        decode_off_loop(responder, decode, std::move(finish));
    };
}

Expected<std::shared_ptr<const Image>> image_of_call(const Invoke& call) {
    ZEFO_TRY(const std::uint32_t rid, Args(call).u32("rid"));
    return Resources(call).get<const Image>(rid, kImageKind);
}

// The bytes come as a JSON array that may hold millions of numbers: they
// are read on the worker, not on the event loop.
Expected<Later> from_bytes(const Invoke& call) {
    return decoded(call, [args = call.shared_args(), command = call.command(), raw = call.has_raw_body(),
                          arg_error = invalid_args(call, "bytes", "")](auto deadline) mutable -> Expected<Image> {
        auto bytes = Args(command, *args, raw).bytes("bytes");
        args.reset();
        if (!bytes) return fail(bytes.error());
        const std::string_view encoded(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        return as_arg_error(arg_error, decode_image(encoded, deadline));
    });
}

Expected<Later> from_path(const Invoke& call) {
    ZEFO_TRY(const std::string& path, Args(call).text("path"));
    if (!path.starts_with('/')) return fail(invalid_args(call, "path", "expected an absolute path"));
    return decoded(call, [path, arg_error = invalid_args(call, "path", "")](auto deadline) {
        return as_arg_error(arg_error, read_image_file(path, deadline));
    });
}

Expected<Later> rgba(const Invoke& call) {
    ZEFO_TRY(std::shared_ptr<const Image> image, image_of_call(call));
    return [image](Responder responder) { answer_rgba_off_loop(responder, image); };
}

}  // namespace

Expected<std::shared_ptr<const Image>> icon_arg(const Invoke& call, const Resources& table) {
    const auto& args = call.args();
    if (!args.contains("icon") || args["icon"].is_null()) return std::shared_ptr<const Image>();
    const auto& v = args["icon"];
    if (!v.is_number_unsigned() || v.get<std::uint64_t>() > UINT32_MAX)
        return fail(invalid_args(call, "icon", "expected the id of an image"));
    auto image = table.get<const Image>(v.get<std::uint32_t>(), kImageKind);
    if (!image) return fail(invalid_args(call, "icon", image.error().message));
    return *image;
}

Plugin make_image_plugin() {
    PluginCommands now;
    now["new"] = [](const Invoke& call) -> Answer {
        Args args(call);
        ZEFO_TRY(const std::uint32_t width, args.u32("width"));
        ZEFO_TRY(const std::uint32_t height, args.u32("height"));
        ZEFO_TRY(std::vector<std::uint8_t> pixels, args.bytes("rgba"));
        return add_image(Resources(call),
                         as_arg_error(invalid_args(call, "rgba", ""), image_from_rgba(std::move(pixels), width, height)));
    };
    now["size"] = [](const Invoke& call) -> Answer {
        ZEFO_TRY(const auto image, image_of_call(call));
        return size_json(image->width, image->height);
    };
    LaterCommands later = {{"from_bytes", from_bytes}, {"from_path", from_path}, {"rgba", rgba}};
    return command_plugin("image", std::move(now), std::move(later));
}

Plugin make_resources_plugin() {
    PluginCommands commands;
    commands["close"] = [](const Invoke& call) -> Answer {
        ZEFO_TRY(const std::uint32_t rid, Args(call).u32("rid"));
        ZEFO_TRY(Resources(call).close(rid));
        return nullptr;
    };
    return command_plugin("resources", std::move(commands));
}

}  // namespace zefo::desktop::plugins
