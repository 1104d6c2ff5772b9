// dropwell's Node module: startDrag, startDragText and cancel for the product client's front end.
#include <napi.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "Logging.h"
#include <cstdlib>

#include "dropwell/Cancel.h"
#include "dropwell/Desktops.h"
#include "dropwell/DragFlow.h"

namespace {

using dropwell::DragFileSpec;
using dropwell::DragOptions;

// What one host environment (the main thread, or each worker) keeps of the module: the desktops
// its drags run on. It goes with the environment, after the drags still running were cancelled.
struct ModuleState {
    dropwell::Desktops desktops;
};

void dropModuleState(napi_env, void* data, void*) {
    auto* state = static_cast<ModuleState*>(data);
    // Drags of this environment still being read stop at once, so the drop target's threads end
    // before they are joined. (The cancel reaches every drag running in the process: with none
    // running here, none is made.)
    if (!state->desktops.waitIdle(std::chrono::milliseconds(0))) dropwell::requestCancel();
    delete state;
}

ModuleState* moduleState(napi_env env) {
    void* data = nullptr;
    if (napi_get_instance_data(env, &data) != napi_ok) return nullptr;
    return static_cast<ModuleState*>(data);
}

// A failed Node-API call becomes the host's error, as node-addon-api makes it: a TypeError when
// an object, string, number or boolean was expected, an Error otherwise, or the pending exception.
napi_value throwLastError(napi_env env) {
    Napi::Error::New(env).ThrowAsJavaScriptException();
    return nullptr;
}

napi_value throwError(napi_env env, const std::string& message) {
    Napi::Error::New(env, message).ThrowAsJavaScriptException();
    return nullptr;
}

napi_value boolean(napi_env env, bool value) {
    napi_value result = nullptr;
    napi_get_boolean(env, value, &result);
    return result;
}

bool readString(napi_env env, napi_value value, std::string& out) {
    std::size_t length = 0;
    if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) return false;
    std::string text(length + 1, '\0');
    if (napi_get_value_string_utf8(env, value, text.data(), text.size(), &length) != napi_ok) return false;
    text.resize(length);
    out = std::move(text);
    return true;
}

// An optional key of the options: read with the given reader when present, else left as it is.
template <typename Reader>
bool readOptional(napi_env env, napi_value object, const char* key, Reader read) {
    bool has = false;
    if (napi_has_named_property(env, object, key, &has) != napi_ok) return false;
    if (!has) return true;
    napi_value value = nullptr;
    if (napi_get_named_property(env, object, key, &value) != napi_ok) return false;
    return read(value);
}

bool readFile(napi_env env, napi_value element, DragFileSpec& file) {
    napi_value name = nullptr;
    napi_value size = nullptr;
    napi_value date = nullptr;
    return napi_get_named_property(env, element, "fileName", &name) == napi_ok && readString(env, name, file.fileName) &&
           napi_get_named_property(env, element, "fileSize", &size) == napi_ok &&
           napi_get_value_int64(env, size, &file.fileSize) == napi_ok &&
           napi_get_named_property(env, element, "date", &date) == napi_ok &&
           napi_get_value_int64(env, date, &file.date) == napi_ok;
}

// The start of both drag calls: their two arguments, and the log set up with the second. An
// answer means the call ends with it (false for too few arguments, nothing after a thrown error).
std::optional<napi_value> beginDragCall(napi_env env, napi_callback_info info, napi_value (&args)[2]) {
    std::size_t argc = 2;
    if (napi_get_cb_info(env, info, &argc, args, nullptr, nullptr) != napi_ok) return throwLastError(env);
    if (argc < 2) return boolean(env, false);
    std::string logDir;
    if (!readString(env, args[1], logDir)) return throwLastError(env);
    dropwell::initLogging(logDir);
    return std::nullopt;
}

// Runs a drag on this environment's desktop of the moment (see Desktops); a standard exception
// becomes a JavaScript Error.
template <typename Drag>
napi_value runDrag(napi_env env, const char* name, Drag drag) {
    ModuleState* state = moduleState(env);
    if (state == nullptr) return throwError(env, std::string(name) + ": the module is not initialised");
    try {
        platform::com::IDesktop& desktop = state->desktops.forDrag(std::getenv("HARBO_DROP_TARGET"), std::getenv("DISPLAY"));
        dropwell::DragEnvironment environment{desktop, {}};
        return boolean(env, drag(environment));
    } catch (const std::exception& e) {
        return throwError(env, e.what());
    }
}

// startDrag(options, logDir)
napi_value StartDrag(napi_env env, napi_callback_info info) {
    napi_value args[2] = {nullptr, nullptr};
    if (const auto answer = beginDragCall(env, info, args)) return *answer;

    const napi_value options = args[0];
    DragOptions o;
    napi_value files = nullptr;
    napi_get_undefined(env, &files);
    auto string = [env](std::string& out) { return [env, &out](napi_value v) { return readString(env, v, out); }; };
    std::int32_t port = static_cast<std::int32_t>(o.port);
    const bool read =
        readOptional(env, options, "files", [&files](napi_value v) { return (files = v), true; }) &&
        readOptional(env, options, "dragImage", string(o.dragImage)) &&
        readOptional(env, options, "tempRoot", string(o.tempRoot)) &&
        readOptional(env, options, "hostname", string(o.hostname)) &&
        readOptional(env, options, "postBody", string(o.postBody)) &&
        readOptional(env, options, "cuid", string(o.cuid)) && readOptional(env, options, "type", string(o.type)) &&
        readOptional(env, options, "port",
                     [env, &port](napi_value v) { return napi_get_value_int32(env, v, &port) == napi_ok; }) &&
        readOptional(env, options, "pinnedPublicKey", string(o.pinnedPublicKey));
    if (!read) return throwLastError(env);
    o.port = port;

    std::uint32_t count = 0;
    if (napi_get_array_length(env, files, &count) != napi_ok) return throwLastError(env);
    if (count == 0) return boolean(env, false);
    for (std::uint32_t i = 0;; ++i) {
        // The length is asked again before each element: the array may change under a getter.
        if (napi_get_array_length(env, files, &count) != napi_ok) return throwLastError(env);
        if (i >= count) break;
        napi_value element = nullptr;
        DragFileSpec file;
        if (napi_get_element(env, files, i, &element) != napi_ok || !readFile(env, element, file)) {
            return throwLastError(env);
        }
        o.files.push_back(std::move(file));
    }
    if (o.files.empty()) return boolean(env, false);
    if (const auto problem = dropwell::checkDragOptions(o)) return throwError(env, "startDrag: " + *problem);

    return runDrag(env, "startDrag", [&o](dropwell::DragEnvironment& environment) {
        return dropwell::runFileDrag(o, environment);
    });
}

// startDragText(text, logDir)
napi_value StartDragText(napi_env env, napi_callback_info info) {
    napi_value args[2] = {nullptr, nullptr};
    if (const auto answer = beginDragCall(env, info, args)) return *answer;
    std::string text;
    if (!readString(env, args[0], text)) return throwLastError(env);
    return runDrag(env, "startDragText", [&text](dropwell::DragEnvironment& environment) {
        return dropwell::runTextDrag(text, environment);
    });
}

// cancel(): the drags running now stop; extra arguments are ignored.
napi_value Cancel(napi_env env, napi_callback_info) {
    dropwell::requestCancel();
    return boolean(env, true);
}

napi_value Init(napi_env env, napi_value exports) {
    auto* state = new ModuleState();
    if (napi_set_instance_data(env, state, dropModuleState, nullptr) != napi_ok) {
        delete state;
        return throwLastError(env);
    }
    const struct {
        const char* name;
        napi_callback callback;
    } functions[] = {{"startDrag", StartDrag}, {"startDragText", StartDragText}, {"cancel", Cancel}};
    for (const auto& f : functions) {
        napi_value fn = nullptr;
        napi_value key = nullptr;
        if (napi_create_function(env, f.name, NAPI_AUTO_LENGTH, f.callback, nullptr, &fn) != napi_ok ||
            napi_create_string_utf8(env, f.name, NAPI_AUTO_LENGTH, &key) != napi_ok ||
            napi_set_property(env, exports, key, fn) != napi_ok) {
            return throwLastError(env);
        }
    }
    return exports;
}

napi_module dropwellModule = {1, 0, __FILE__, Init, "dropwell", nullptr, {nullptr, nullptr, nullptr, nullptr}};

}  // namespace

extern "C" {

// Registers the module while the library loads.
__attribute__((constructor, visibility("default"))) void _register_dropwell_(void) {
    napi_module_register(&dropwellModule);
}

// The host's entry for a library it loads again (a second environment, such as a worker thread),
// where the load-time registration does not run a second time.
NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) { return Init(env, exports); }

}  // extern "C"
