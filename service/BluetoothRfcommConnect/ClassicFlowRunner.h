#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

class BluetoothClassicConnectFlow;

// The threads of the classic Bluetooth flows: each accepted RFCOMM connection's flow runs its
// dialogue on a thread of its own, which this object owns. Finished threads are joined when the
// next flow starts; stopAll() (service stop, or the owner going away) cancels the flows under way
// and joins every thread, so no flow outlives what it uses.
class ClassicFlowRunner {
public:
    // Far more links than one Bluetooth radio holds at once; a peer that opens more only gets
    // them closed.
    static constexpr std::size_t kMaxRunning = 16;

    ClassicFlowRunner() = default;
    ~ClassicFlowRunner() { stopAll(); }
    ClassicFlowRunner(const ClassicFlowRunner&) = delete;
    ClassicFlowRunner& operator=(const ClassicFlowRunner&) = delete;

    // Starts flow->start() and then flow->releaseLink() on a new thread. False when the runner is
    // stopping, kMaxRunning flows are under way or the thread could not be made; the flow is then dropped, which closes its link.
    bool run(std::shared_ptr<BluetoothClassicConnectFlow> flow);
    // Cancels every flow under way (their waits end at once, their prompts close) and refuses
    // later run() calls, without waiting for the threads: the stop's first step.
    void cancelAll();
    // Cancels every flow under way and joins every thread; later run() calls are refused.
    void stopAll();

private:
    struct Run {
        std::shared_ptr<BluetoothClassicConnectFlow> flow;
        std::shared_ptr<std::atomic<bool>> done;
        std::thread thread;
    };

    std::mutex m_mutex;
    std::list<Run> m_runs;
    bool m_stopping = false;
};
