/*
 * Sends named events with JSON arguments to a local pipe server without making callers wait for
 * the write. A push frames the event and queues it under mutex_, one writer thread takes the
 * frames out in order and writes them, and a stop drains the queue for a bounded time before
 * joining that thread. Connecting has to come before starting, because the writer uses the pipe
 * without holding mutex_.
 */
#include "PipeEventQueue.h"

#include <nlohmann/json.hpp>

#include "Logging.h"
#include "platform/outside_json.h"

namespace dropwell {
namespace {

constexpr std::size_t kMaxWriteBytes = 1048576;

const char* statusText(platform::pipe::ConnectStatus s) {
    switch (s) {
        case platform::pipe::ConnectStatus::Ok: return "connected";
        case platform::pipe::ConnectStatus::NoServer: return "no server";
        case platform::pipe::ConnectStatus::TimedOut: return "every instance busy";
        case platform::pipe::ConnectStatus::WrongOwner: return "server runs as another user";
        case platform::pipe::ConnectStatus::Failed: return "failed";
    }
    return "failed";
}

}  // namespace

std::string makeIpcMessage(std::string_view name, std::string_view argsJson) {
    if (name.empty() || argsJson.empty()) return std::string();
    nlohmann::json args = platform::outsidejson::parseOrDiscard(argsJson);
    if (args.is_discarded()) return std::string();
    // The argument 5 becomes [5], so with the name x the whole frame is
    // 24#{"args":[5],"event":"x"}.
    if (!args.is_array()) args = nlohmann::json::array({std::move(args)});
    nlohmann::json message = nlohmann::json::object();
    message["args"] = std::move(args);
    message["event"] = std::string(name);
    // The name is taken as raw bytes, and dump would throw on invalid UTF-8 without the replace
    // handler. The length is measured after the replacement, so it matches the text that follows.
    const std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return std::to_string(text.size()) + "#" + text;
}

PipeEventQueue::PipeEventQueue(PipeOptions options) : options_(std::move(options)) {}

PipeEventQueue::~PipeEventQueue() { pipeclient_stop(); }

bool PipeEventQueue::pipeclient_init() {
    std::filesystem::path path = options_.socketPath;
    if (path.empty()) {
        const auto derived = platform::pipe::socketPathForPipe(options_.pipeName);
        if (!derived) {
            DW_ERROR("WaitNamedPipe failed with error : %d\n", ENAMETOOLONG);
            return false;
        }
        path = *derived;
    }
    const auto status = pipe_.connect(path, options_.connectWait, options_.writeTimeout);
    if (status != platform::pipe::ConnectStatus::Ok) {
        DW_ERROR("WaitNamedPipe failed with error : %d\n", pipe_.error());
        DW_ERROR("pipe %s: %s", path.c_str(), statusText(status));
        return false;
    }
    return true;
}

void PipeEventQueue::pipeclient_start() {
    std::lock_guard lock(mutex_);
    // Assigning to writer_ while it holds a joinable thread would terminate the process, so a
    // second start does nothing.
    if (started_ || stop_) return;
    DW_DEBUG("Starting drag pipe thread");
    started_ = true;
    writer_ = std::thread([this] { run_pipeclient(); });
}

bool PipeEventQueue::pushIpcEvent(std::string_view name, std::string_view argsJson) {
    std::string message = makeIpcMessage(name, argsJson);
    if (message.empty()) return false;
    std::lock_guard lock(mutex_);
    // Once the writer has ended nothing takes events out, so later ones are refused instead of
    // piling up.
    if (stop_ || writerEnded_) return false;
    if (queue_.size() >= options_.maxQueued) {
        DW_WARN("pipe queue full, event %.*s dropped", static_cast<int>(name.size()), name.data());
        return false;
    }
    const bool wasEmpty = queue_.empty();
    queue_.push_back(std::move(message));
    // The writer sleeps only while the queue is empty, so an event added behind others needs no
    // wake-up.
    if (wasEmpty) wake_.notify_all();
    return true;
}

void PipeEventQueue::run_pipeclient() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) break;  // stopping, and everything was written
        std::string message = std::move(queue_.front());
        queue_.pop_front();
        // Marks an event that has left the queue but is not yet written; without it a stop would
        // take the empty queue for finished work.
        writing_ = true;
        // Pushes go on during a slow write, and a stop can get the lock to time the drain.
        lock.unlock();
        const bool ok = process_ipc_event(message);
        lock.lock();
        writing_ = false;
        if (!ok) {
            DW_ERROR("process_ipc_event error %d", pipe_.error());
            break;
        }
        if (queue_.empty()) idle_.notify_all();
    }
    writerEnded_ = true;
    queue_.clear();
    // Lets a waiting stop go on at once after a failed write instead of sitting out drainWait.
    idle_.notify_all();
    lock.unlock();
    DW_INFO("PIPE BREAK!");
}

bool PipeEventQueue::process_ipc_event(const std::string& message) {
    const std::size_t n = std::min(message.size(), kMaxWriteBytes);
    if (!pipe_.writeAll(message.data(), n)) {
        DW_DEBUG("WriteFile failed with error %d\n", pipe_.error());
        return false;
    }
    return true;
}

void PipeEventQueue::pipeclient_stop() {
    std::unique_lock lock(mutex_);
    if (stop_) return;
    stop_ = true;
    DW_INFO("STOP PIPE");
    wake_.notify_all();
    if (started_) {
        // The last events (the end of the transfer) are still written, for a bounded time; a
        // server that stops reading has its pipe shut so that the blocked write gives up.
        const bool drained = idle_.wait_for(lock, options_.drainWait,
                                            [this] { return writerEnded_ || (queue_.empty() && !writing_); });
        if (!drained) pipe_.shutdown();
    }
    // The writer needs mutex_ to leave its loop, so joining with the lock held would deadlock.
    lock.unlock();
    if (writer_.joinable()) writer_.join();
    std::lock_guard again(mutex_);
    // Events queued on a client that was never started are dropped here unsent.
    queue_.clear();
    pipe_.close();
}

bool PipeEventQueue::connected() const {
    std::lock_guard lock(mutex_);
    return pipe_.isOpen();
}

}  // namespace dropwell
