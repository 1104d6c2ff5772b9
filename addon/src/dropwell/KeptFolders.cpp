/*
 * Holds the files of finished drags in a queue and deletes them when their time is up, when too
 * many drags wait, or at stop. mutex_ guards the queue, the flags and the timer's handle; entries
 * are moved out under it and their files deleted after it is released, so slow disk work blocks no
 * caller. The timer thread ends once the queue is empty, and the next keep starts another.
 */
#include "KeptFolders.h"

#include <cstdlib>

#include "Logging.h"
#include "dropwell/DragTempFolder.h"

namespace dropwell {

KeptFolders::KeptFolders(Options options) : options_(options) {}

KeptFolders::~KeptFolders() { stop(); }

KeptFolders& KeptFolders::process() {
    static KeptFolders* const store = [] {
        auto* s = new KeptFolders();
        std::atexit([] { KeptFolders::process().stop(); });
        return s;
    }();
    return *store;
}

void KeptFolders::removeFiles(std::vector<Entry>& entries) {
    for (Entry& e : entries) {
        // Files go before the folder reference, since the folder's destructor can only rmdir an
        // empty directory.
        for (const auto& f : e.files) e.folder->remove(f);
        e.folder.reset();  // the folder itself goes with its last holder, once empty
    }
}

// Stops at the first entry not yet due, which relies on keepFor being the same for each entry.
std::vector<KeptFolders::Entry> KeptFolders::takeDue(bool all) {
    std::vector<Entry> due;
    const auto now = options_.now();
    while (!entries_.empty() && (all || entries_.front().due <= now)) {
        due.push_back(std::move(entries_.front()));
        entries_.pop_front();
    }
    return due;
}

void KeptFolders::keep(std::shared_ptr<DragTempFolder> folder, std::vector<std::filesystem::path> files) {
    if (!folder || files.empty()) return;
    std::vector<Entry> early;
    int tooMany = 0;
    std::thread finished;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) {
            early.push_back(Entry{{}, std::move(folder), std::move(files)});
        } else {
            // Makes room before adding: with maxDrags 64 and 64 waiting, one goes and the new one
            // makes 64 again.
            while (entries_.size() >= options_.maxDrags) {
                early.push_back(std::move(entries_.front()));
                entries_.pop_front();
                ++tooMany;
            }
            entries_.push_back(Entry{options_.now() + options_.keepFor, std::move(folder), std::move(files)});
            if (!timerRunning_) {
                // The last timer ended when the store was empty; it is joined outside the lock.
                finished = std::move(timer_);
                timerRunning_ = true;
                // The new thread blocks on mutex_ until this block ends, so it finds the entry
                // just queued.
                timer_ = std::thread([this] { runTimer(); });
            }
            changed_.notify_all();
        }
    }
    if (finished.joinable()) finished.join();
    if (tooMany > 0) DW_WARN("the files of %d earlier drags removed early: too many kept", tooMany);
    removeFiles(early);
}

std::size_t KeptFolders::removeDue() {
    std::vector<Entry> due;
    {
        std::lock_guard lock(mutex_);
        due = takeDue(false);
    }
    removeFiles(due);
    return due.size();
}

void KeptFolders::removeAll() {
    std::vector<Entry> all;
    {
        std::lock_guard lock(mutex_);
        all = takeDue(true);
    }
    removeFiles(all);
}

void KeptFolders::runTimer() {
    std::unique_lock lock(mutex_);
    while (!stopped_ && !entries_.empty()) {
        // Waited for as a length (not a point of the steady clock): the options' clock may be another.
        const auto left = entries_.front().due - options_.now();
        if (left > std::chrono::steady_clock::duration::zero()) {
            changed_.wait_for(lock, left);
            continue;
        }
        std::vector<Entry> taken = takeDue(false);
        lock.unlock();
        removeFiles(taken);
        lock.lock();
    }
    // Cleared under the same lock that saw the queue empty, so a keep cannot mistake an ending
    // timer for a running one.
    timerRunning_ = false;
}

void KeptFolders::stop() {
    std::vector<Entry> all;
    std::thread timer;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        all = takeDue(true);
        timer = std::move(timer_);
        changed_.notify_all();
    }
    // Joined without the lock, because runTimer needs mutex_ to see stopped_ and return.
    if (timer.joinable()) timer.join();
    removeFiles(all);
}

void KeptFolders::clockMoved() {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
}

std::size_t KeptFolders::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

}  // namespace dropwell
