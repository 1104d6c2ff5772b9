// The options the product client's front end gives a drag (startDrag): the phone's host name and
// port, the transfer id, the key pin, the POST body and the file names, through the checks a drag
// makes before it starts (checkDragOptions, the phone's URLs, the names of the drag's files) and
// the pipe events built from a JSON text of arguments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// FUZZ_CHECK only: this target runs on no platform of its own.
#include "FuzzPlatform.h"
#include "dropwell/DragFlow.h"
#include "dropwell/DragInfo.h"
#include "dropwell/DragTempFolder.h"
#include "ipc/PipeEventQueue.h"
#include "platform/usb.h"
#include "platform/utf.h"

namespace {

bool isUnreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

}  // namespace

// The input: fields separated by NUL bytes: host name, port (decimal), transfer id, key pin, POST
// body (also taken as the JSON arguments of a pipe event), then the files' names.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto fields = platform::usb::split(text, '\0');
    const auto field = [&fields](std::size_t i) { return i < fields.size() ? std::string(fields[i]) : std::string(); };

    dropwell::DragOptions o;
    o.hostname = field(0);
    o.port = std::strtoll(field(1).c_str(), nullptr, 10);
    o.cuid = field(2);
    o.pinnedPublicKey = field(3);
    o.postBody = field(4);
    for (std::size_t i = 5; i < fields.size(); ++i) o.files.push_back({std::string(fields[i]), 0, 0});

    if (!dropwell::checkDragOptions(o)) {
        // Options that pass give URLs that nothing in them can bend: the host as given, the port
        // in range, the id encoded.
        const auto urls = dropwell::makeDragUrls(o.hostname, o.port, o.cuid);
        FUZZ_CHECK(urls);
        FUZZ_CHECK(o.port >= 1 && o.port <= 65535);
        const std::string head = "https://" + o.hostname + ":" + std::to_string(o.port) + "/pc_file_manager/";
        FUZZ_CHECK(urls->infoUrl.rfind(head + "download_info?id=", 0) == 0);
        FUZZ_CHECK(urls->downloadUrlPrefix.rfind(head + "download?id=", 0) == 0);
        const std::string encoded = urls->infoUrl.substr(head.size() + 17);
        for (const char c : encoded) FUZZ_CHECK(isUnreserved(c) || c == '%');
        FUZZ_CHECK(encoded == dropwell::urlEncode(o.cuid));
    }

    // A file's name as the drag's folder takes it: never a path, never empty, valid UTF-8 of at
    // most 255 bytes, whatever the phone sent.
    for (const auto& f : o.files) {
        const std::string name = dropwell::DragTempFolder::safeBaseName(f.fileName);
        FUZZ_CHECK(!name.empty() && name != "." && name != "..");
        FUZZ_CHECK(name.find_first_of("/\\") == std::string::npos);
        for (const char c : name) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
        FUZZ_CHECK(name.size() <= 255 && platform::utf::isUtf8(name));
    }

    // A pipe event from JSON arguments: an array, or one value made an array; nothing for a text
    // that is no JSON (or nests too deep).
    const std::string event = dropwell::makeIpcMessage("drag_transfer_start", o.postBody);
    if (!event.empty()) {
        const auto hash = event.find('#');
        FUZZ_CHECK(hash != std::string::npos);
        FUZZ_CHECK(std::to_string(event.size() - hash - 1) == event.substr(0, hash));
        const auto message = nlohmann::json::parse(event.substr(hash + 1), nullptr, false);
        FUZZ_CHECK(message.is_object() && message["args"].is_array());
    }
    return 0;
}
