#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "WirelessLinks.h"

namespace platform::networkmanager {

// The interface a backend added to a radio, recorded in the service's state folder, in
// "private/<file>" (the folder the service's account alone may enter; no link is followed at
// either name): its name, the index the kernel gave it and the boot it was made in, from its add
// to its removal. The interface a run killed in between left is so known at the next start as the
// service's own and removed; no other interface is: not one of that name made since (another
// index, another boot), not another service's on another state folder, not another program's, not
// a user's.
class AddedLinkRecord {
public:
    // stateFolder empty: nothing is recorded and nothing is found left (a program that is not the
    // service removes only what it added itself, while it runs). netClass: where the kernel lists
    // its interfaces (their index).
    AddedLinkRecord(std::filesystem::path stateFolder, std::string file, std::filesystem::path netClass);

    // After the add: records the interface as the kernel numbers it now. False with why (the
    // interface stays all the same).
    bool keep(const std::string& name, std::string& why);
    // After a removal: the record goes where the interface it names is gone.
    void forgetGone();
    // The interface the record names, where it is still there; empty otherwise (and a record that
    // names none any more goes).
    std::string leftover();

private:
    struct Entry {
        std::string name;
        std::string index;
        std::string boot;
    };
    bool read(Entry& out);
    void drop();
    std::string indexOf(const std::string& name) const;

    const std::filesystem::path stateFolder_;
    const std::string file_;
    const std::filesystem::path netClass_;
    std::mutex mutex_;
};

// The links with the record kept: an interface added is recorded (a line to the log when it cannot
// be; `who` names the backend there), one removed is forgotten.
RadioLinks recordedLinks(RadioLinks links, std::shared_ptr<AddedLinkRecord> record, const std::string& who);

// Removes the interface a killed run of the service left (the record's) with the links, and says so
// in the log.
void removeLeftover(const RadioLinks& links, AddedLinkRecord& record, const std::string& who);

}  // namespace platform::networkmanager
