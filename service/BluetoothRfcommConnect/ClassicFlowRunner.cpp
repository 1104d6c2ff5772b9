/*
 * Keeps each running flow together with its thread in a list guarded by m_mutex. A thread body
 * sets its done flag last, and the next run() uses that flag to reap the entry. Both stopping
 * calls set m_stopping under the same lock, so no flow joins the list afterwards.
 */
#include "BluetoothRfcommConnect/ClassicFlowRunner.h"

#include <exception>
#include <system_error>
#include <vector>

#include "BluetoothRfcommConnect/BluetoothClassicConnectFlow.h"
#include "Utils/LogMacros.h"

bool ClassicFlowRunner::run(std::shared_ptr<BluetoothClassicConnectFlow> flow) {
    std::vector<std::thread> finished;
    bool started = false;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_runs.begin(); it != m_runs.end();) {
            if (it->done->load()) {
                finished.push_back(std::move(it->thread));
                it = m_runs.erase(it);
            } else {
                ++it;
            }
        }
        // Counted after the reaping above, so ended flows take no place: with 16 entries of which
        // two are done, 14 remain and the new flow is accepted.
        if (m_runs.size() >= kMaxRunning) {
            OSKO_LOG(3, "classic bluetooth connection refused: %zu connections are under way", m_runs.size());
        } else if (!m_stopping) {
            auto done = std::make_shared<std::atomic<bool>>(false);
            try {
                std::thread thread([flow, done] {
                    try {
                        flow->start();
                        flow->releaseLink();
                    } catch (const std::exception& e) {
                        // The steps report their own errors; this only keeps the process alive.
                        OSKO_LOG(4, "classic bluetooth flow ended by an error: %s", e.what());
                    } catch (...) {
                        OSKO_LOG(4, "classic bluetooth flow ended by an error");
                    }
                    // Placed after the handlers so that it also runs when start() threw; done
                    // follows it, since a set flag lets run() join this thread.
                    flow->giveBackClaim();
                    done->store(true);
                });
                m_runs.push_back(Run{std::move(flow), std::move(done), std::move(thread)});
                started = true;
            } catch (const std::system_error& e) {
                OSKO_LOG(3, "classic bluetooth flow thread not started: %s", e.what());
            }
        }
    }
    // Their bodies have returned: these joins do not wait.
    for (auto& t : finished) t.join();
    if (!started) OSKO_LOG(2, "classic bluetooth connection refused: the service is stopping or out of threads");
    return started;
}

void ClassicFlowRunner::cancelAll() {
    std::vector<std::shared_ptr<BluetoothClassicConnectFlow>> flows;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        // The copied pointers keep the flows alive while cancel() runs outside the lock, even if
        // run() reaps their entries meanwhile.
        for (auto& r : m_runs) flows.push_back(r.flow);
    }
    for (auto& flow : flows) flow->cancel();
}

void ClassicFlowRunner::stopAll() {
    std::list<Run> runs;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        runs.swap(m_runs);
    }
    // Cancel all before joining any, so the flows wind down side by side.
    for (auto& r : runs) r.flow->cancel();
    for (auto& r : runs) {
        if (r.thread.joinable()) r.thread.join();
    }
}
