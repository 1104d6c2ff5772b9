#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/named_pipe.h"

namespace dropwell {

// The front end's pipe for transfer events.
inline constexpr std::string_view kRendererPipeName = "\\\\.\\pipe\\harbo_win_renderer";

// The event's frame: the byte length of the JSON text, "#", the JSON text
// {"args":[...],"event":name} written compactly with sorted keys and non-ASCII left as UTF-8.
// argsJson is wrapped in a one-element array unless it already is an array. Empty when name or
// argsJson is empty or argsJson is not JSON.
std::string makeIpcMessage(std::string_view name, std::string_view argsJson);

struct PipeOptions {
    std::string pipeName = std::string(kRendererPipeName);
    std::filesystem::path socketPath;                   // empty: the pipe name's place
    std::chrono::milliseconds connectWait{2000};        // for a server whose queue is full
    std::chrono::milliseconds writeTimeout{5000};       // one event's write
    std::chrono::milliseconds drainWait{2000};          // writing what is queued at stop
    std::size_t maxQueued = 1024;                       // events waiting; later ones are dropped
};

// One drag's pipe client: connects once, then one writer thread sends the queued events in order.
// Events are only ever written, never read back. The writer ends on the first failed write; the
// drag goes on without events.
class PipeEventQueue {
public:
    explicit PipeEventQueue(PipeOptions options = {});
    ~PipeEventQueue();
    PipeEventQueue(const PipeEventQueue&) = delete;
    PipeEventQueue& operator=(const PipeEventQueue&) = delete;

    // Connects (bounded by connectWait). The server must run as this user. False: no events
    // will reach anyone; logged.
    bool pipeclient_init();
    // Starts the writer thread (also without a connection: its first write then fails).
    void pipeclient_start();
    // Queues the event; callable from any thread. False when nothing was queued (no message, the
    // queue full, the client stopped or its writer ended).
    bool pushIpcEvent(std::string_view name, std::string_view argsJson);
    // Writes what is still queued (for at most drainWait), then ends the writer and closes the
    // pipe. Idempotent.
    void pipeclient_stop();

    bool connected() const;

private:
    void run_pipeclient();
    bool process_ipc_event(const std::string& message);

    PipeOptions options_;
    platform::pipe::PipeClient pipe_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;  // the writer took the last event or ended
    std::deque<std::string> queue_;
    bool stop_ = false;
    bool writerEnded_ = false;
    bool writing_ = false;
    bool started_ = false;
    std::thread writer_;
};

}  // namespace dropwell
