#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace dropwell {

class DragTempFolder;

// The files of drags' file lists that stay after their drag. A desktop drop target (a file
// manager above all) finishes the drop first and copies the files it was told of afterwards, in
// a job of its own that may take a while to reach each file; so the files of a list handed to a
// target stay in their drag's private folder for keepFor after the drag's end. They are removed
// then (by a timer thread of the store, and at each drag's start for those due), and at the
// process's normal end whatever their age.
class KeptFolders {
public:
    struct Options {
        std::chrono::milliseconds keepFor{std::chrono::minutes(10)};
        // At most this many drags' files wait; the oldest go early when more come.
        std::size_t maxDrags = 64;
        // The clock the files' time is counted on: the steady clock, or one of a test's own, which
        // calls clockMoved whenever it moves it.
        std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    };

    explicit KeptFolders(Options options);
    KeptFolders() : KeptFolders(Options{}) {}
    // Removes every file still kept.
    ~KeptFolders();
    KeptFolders(const KeptFolders&) = delete;
    KeptFolders& operator=(const KeptFolders&) = delete;

    // The process's own store: never destroyed (a drag may end on another thread while the
    // process exits); at the process's normal end its files are removed and its timer stopped.
    static KeptFolders& process();

    // Keeps files (made by folder) for keepFor from now. After the end (stop), removes them at once.
    void keep(std::shared_ptr<DragTempFolder> folder, std::vector<std::filesystem::path> files);
    // Removes the files whose time is up; returns how many drags' files went.
    std::size_t removeDue();
    // Removes every file kept now.
    void removeAll();
    // Removes every kept file and stops the timer; later files are not kept but removed at once.
    void stop();
    std::size_t size() const;
    // The options' clock moved other than with time: the timer looks again at what is due.
    void clockMoved();

private:
    struct Entry {
        std::chrono::steady_clock::time_point due;
        std::shared_ptr<DragTempFolder> folder;
        std::vector<std::filesystem::path> files;
    };
    static void removeFiles(std::vector<Entry>& entries);
    // Takes the entries due by now (or all); caller holds mutex_.
    std::vector<Entry> takeDue(bool all);
    void runTimer();

    const Options options_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Entry> entries_;  // in order of due time
    bool stopped_ = false;
    bool timerRunning_ = false;
    std::thread timer_;
};

}  // namespace dropwell
