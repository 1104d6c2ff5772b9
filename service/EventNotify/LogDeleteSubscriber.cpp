/*
 * Runs the clean-up of old log files on its own thread when a logon event comes in.
 */
#include "EventNotify/LogDeleteSubscriber.h"

#include "Utils/Utils.h"

LogDeleteSubscriber::LogDeleteSubscriber() : thread_([this](const std::string& e) { eventNotify(e); }) {}

LogDeleteSubscriber::~LogDeleteSubscriber() { thread_.stop(); }

void LogDeleteSubscriber::notify(const std::string& event) {
    // Only a running pass causes a drop; events posted before busy_ is set still queue up.
    if (busy_.load()) return;
    thread_.post(event);
}

void LogDeleteSubscriber::eventNotify(const std::string& event) {
    std::lock_guard lock(mutex_);
    busy_ = true;
    if (event == "LogOnEvent") {
        osko::Utils::deleteOldLogFile();
        osko::Utils::deleteOldBleLogFile();
        osko::Utils::deleteOldPingLogFile();
    }
    busy_ = false;
}
